#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QTcpServer>
#include <QUrl>

// A static file server for tests, on 127.0.0.1 at a free port: GET of a path answers with the
// file's bytes, single and multiple Range requests (multipart/byteranges) included, with an
// ETag and Last-Modified validator honoured in If-Range and If-Match, on kept-alive
// connections. It can misbehave on purpose: ignore Range, serve only the first of several
// ranges, send no validator, replace the file after a number of requests, fail a request or
// drop its connection. It counts the body bytes it writes. It lives on the thread that
// created it, so that thread must run its event loop while a client talks to it.
class RangeFileServer : public QTcpServer
{
    Q_OBJECT

public:
    enum class Validator { ETag, WeakETag, LastModified, None };

    struct Fault
    {
        int status = 0;        // > 0: answer with this status and an empty body instead
        qint64 dropAfter = -1;  // >= 0: close the connection after this many body bytes
        qint64 stallAfter = -1; // >= 0: send nothing more after this many body bytes
        bool withoutLength = false; // no Content-Length: the body ends where the connection closes
    };

    struct Request
    {
        QString path;
        QByteArray range;
        QByteArray ifRange;
        int status = 0;
        int parts = 0; // ranges served
    };

    explicit RangeFileServer(QObject *parent = nullptr);

    void setFile(const QString &path, const QByteArray &content);
    // From the request after the first `count` requests on, the file at path has new content
    // and a new validator.
    void replaceFileAfter(int count, const QString &path, const QByteArray &content);

    void setRangeSupport(bool supported) { rangeSupport = supported; }
    void setMultipartSupport(bool supported) { multipartSupport = supported; }
    void setValidator(Validator kind) { validator = kind; }
    // The request with this number (counting from 1) fails as the fault says.
    void setFault(int request, const Fault &fault) { faults.insert(request, fault); }

    QUrl url(const QString &path) const;

    QList<Request> requests() const { return log; }
    // Body bytes written: everything after the response headers, delimiters included ...
    qint64 bodyBytesSent() const { return bodyBytes; }
    // ... and those of them that were bytes of a file.
    qint64 fileBytesSent() const { return fileBytes; }
    void resetCounters();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    friend class RangeFileConnection;

    struct File
    {
        QByteArray content;
        int version = 0;
    };
    struct Replacement
    {
        int after = 0;
        QString path;
        QByteArray content;
    };

    QByteArray respond(const QByteArray &method, const QString &path,
                       const QHash<QByteArray, QByteArray> &headers, QList<QByteArray> *body,
                       QList<bool> *bodyIsFile, Fault *fault);
    QByteArray etagOf(const File &file) const;
    QByteArray lastModifiedOf(const File &file) const;
    QByteArray validatorHeaders(const File &file) const;

    QHash<QString, File> files;
    QList<Replacement> replacements;
    QHash<int, Fault> faults;
    QList<Request> log;
    bool rangeSupport = true;
    bool multipartSupport = true;
    Validator validator = Validator::ETag;
    qint64 bodyBytes = 0;
    qint64 fileBytes = 0;
    int nextVersion = 1;
};
