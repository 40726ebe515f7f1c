#pragma once

#include "package/byteranges.h"

#include <QByteArray>
#include <QString>

#include <functional>

// The body of a 206 response, taken apart as it arrives: one range named by the response's
// Content-Range, or several in a multipart/byteranges body, each with a Content-Range of its
// own. Every byte is handed on with its offset in the whole file; nothing is held back but
// the delimiters and part headers.
//
// Liberal in the framing servers are seen to use (lines ending in CRLF or a bare LF, padding
// after a delimiter, a quoted boundary, no line break after the closing delimiter, parts in
// any order), strict in the bytes: each part's range goes through the part check before any
// of its bytes is handed on.
class RangeResponseParser
{
public:
    // Delimiters and part headers are a few hundred bytes; more without finding one is garbage.
    static constexpr int MaximumBufferedBytes = 64 * 1024;

    using PieceHandler = std::function<void(qint64 offset, const QByteArray &bytes)>;
    // Returns why the part is refused, or an empty string when it is welcome.
    using PartCheck = std::function<QString(const ByteRange &part, qint64 total)>;

    // Before begin(): every range the body announces is shown to the check first.
    void setPartCheck(const PartCheck &check) { partCheck = check; }

    // From the response's Content-Type and Content-Range; false when they describe neither
    // a single range nor a multipart body.
    bool begin(const QByteArray &contentType, const QByteArray &contentRange);

    // Parses the next bytes of the body; false (for good) once the body is malformed or a
    // part names another total than the first.
    bool feed(const QByteArray &data, const PieceHandler &handler);

    // True when the body ended where it should: the last byte of the single range, or the
    // closing delimiter of the multipart body.
    bool isComplete() const;
    qint64 total() const { return fileTotal; }
    QString errorString() const { return error; }
    // Delimiter and header bytes held between calls to feed(); at most MaximumBufferedBytes.
    int bufferedBytes() const { return buffer.size(); }

private:
    enum class State { Preamble, PartHeaders, Body, Delimiter, Epilogue, Failed };

    bool fail(const QString &why);
    bool startBody(const QByteArray &contentRange);
    bool parsePreamble();
    bool parsePartHeaders();
    bool parseDelimiter();

    State state = State::Failed;
    bool multipart = false;
    QByteArray boundary;    // "--" and the boundary parameter
    QByteArray buffer;      // unparsed delimiter and header bytes
    int scanFrom = 0;       // where to go on searching the preamble for the first delimiter
    qint64 offset = 0;      // of the next body byte in the file
    qint64 remaining = 0;   // bytes left in the current range
    qint64 fileTotal = -1;
    QString error;
    PartCheck partCheck;
};
