#include "rangeresponseparser.h"

#include "download/httpfields.h"

#include <QList>

#include <algorithm>

namespace {

QByteArray boundaryParameter(const QByteArray &contentType)
{
    const QList<QByteArray> parameters = contentType.split(';');
    for (int i = 1; i < parameters.size(); ++i) {
        const QByteArray parameter = parameters.at(i).trimmed();
        const int equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "boundary")
            continue;
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

} // namespace

bool RangeResponseParser::begin(const QByteArray &contentType, const QByteArray &contentRange)
{
    error.clear();
    buffer.clear();
    scanFrom = 0;
    fileTotal = -1;
    if (contentType.trimmed().toLower().startsWith("multipart/byteranges")) {
        const QByteArray parameter = boundaryParameter(contentType);
        if (parameter.isEmpty())
            return fail(QStringLiteral("multipart response without a boundary"));
        multipart = true;
        boundary = "--" + parameter;
        state = State::Preamble;
        return true;
    }
    multipart = false;
    return startBody(contentRange);
}

bool RangeResponseParser::feed(const QByteArray &data, const PieceHandler &handler)
{
    if (state == State::Failed)
        return false;
    buffer.append(data);
    while (!buffer.isEmpty()) {
        switch (state) {
        case State::Body: {
            const int take = int(std::min<qint64>(remaining, buffer.size()));
            // Hand on without a copy when the whole buffer is body, the common case.
            handler(offset, take == buffer.size() ? buffer : buffer.left(take));
            buffer.remove(0, take);
            offset += take;
            remaining -= take;
            if (remaining == 0) {
                if (!multipart) {
                    if (!buffer.isEmpty())
                        return fail(QStringLiteral("more bytes than the range holds"));
                    state = State::Epilogue;
                    return true;
                }
                state = State::Delimiter;
            }
            break;
        }
        case State::Preamble:
            if (!parsePreamble())
                return state != State::Failed;
            break;
        case State::PartHeaders:
            if (!parsePartHeaders())
                return state != State::Failed;
            break;
        case State::Delimiter:
            if (!parseDelimiter())
                return state != State::Failed;
            break;
        case State::Epilogue:
            if (!multipart)
                return fail(QStringLiteral("more bytes than the range holds"));
            buffer.clear();
            return true;
        case State::Failed:
            return false;
        }
    }
    return true;
}

bool RangeResponseParser::isComplete() const
{
    return state == State::Epilogue;
}

bool RangeResponseParser::fail(const QString &why)
{
    state = State::Failed;
    error = why;
    buffer.clear();
    return false;
}

// A range of a known total is all that helps: the directory is found from the end.
bool RangeResponseParser::startBody(const QByteArray &contentRange)
{
    const HttpFields::ContentRange range = HttpFields::parseContentRange(contentRange);
    if (!range.isValid() || range.total < 0)
        return fail(QStringLiteral("a part without a usable Content-Range"));
    if (fileTotal >= 0 && range.total != fileTotal)
        return fail(QStringLiteral("parts name different file sizes"));
    if (partCheck) {
        const QString refused = partCheck({ range.first, range.last + 1 }, range.total);
        if (!refused.isEmpty())
            return fail(refused);
    }
    fileTotal = range.total;
    offset = range.first;
    remaining = range.last - range.first + 1;
    state = State::Body;
    return true;
}

// Each parse step consumes what it recognises and returns true, or returns false when it
// needs more bytes (state unchanged) or the bytes are wrong (state Failed).
bool RangeResponseParser::parsePreamble()
{
    // The first delimiter starts the body or a line; whatever precedes it is ignored.
    int at = buffer.startsWith(boundary) ? 0 : -1;
    if (at < 0) {
        const int found = buffer.indexOf("\n" + boundary, scanFrom);
        at = found < 0 ? -1 : found + 1;
    }
    if (at < 0) {
        if (buffer.size() > MaximumBufferedBytes)
            fail(QStringLiteral("no multipart delimiter"));
        // Next time, search only where a delimiter could still begin.
        scanFrom = std::max(0, buffer.size() - boundary.size() - 1);
        return false;
    }
    if (buffer.mid(at + boundary.size(), 2) == "--") {
        fail(QStringLiteral("multipart body without parts"));
        return false;
    }
    const int lineEnd = buffer.indexOf('\n', at);
    if (lineEnd < 0) {
        // The rest of the delimiter line is padding: it may not hold the body up for ever.
        if (buffer.size() > MaximumBufferedBytes)
            fail(QStringLiteral("delimiter line too long"));
        return false;
    }
    buffer.remove(0, lineEnd + 1);
    state = State::PartHeaders;
    return true;
}

bool RangeResponseParser::parsePartHeaders()
{
    QByteArray range;
    int at = 0;
    for (;;) {
        const int lineEnd = buffer.indexOf('\n', at);
        if (lineEnd < 0) {
            if (buffer.size() > MaximumBufferedBytes)
                fail(QStringLiteral("part headers too long"));
            return false;
        }
        QByteArray line = buffer.mid(at, lineEnd - at);
        if (line.endsWith('\r'))
            line.chop(1);
        at = lineEnd + 1;
        if (line.isEmpty())
            break;
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-range")
            range = line.mid(colon + 1).trimmed();
    }
    buffer.remove(0, at);
    return startBody(range);
}

bool RangeResponseParser::parseDelimiter()
{
    // A line break (CRLF, or a bare LF from some servers), the delimiter, then "--" for the
    // last one, or optional padding and the end of the line before the next part's headers.
    const int lineBreak = buffer.startsWith("\r\n") ? 2 : buffer.startsWith('\n') ? 1 : 0;
    if (lineBreak == 0) {
        if (buffer != "\r")
            fail(QStringLiteral("part not followed by a delimiter"));
        return false;
    }
    const QByteArray after = buffer.mid(lineBreak, boundary.size());
    if (!boundary.startsWith(after)) {
        fail(QStringLiteral("part not followed by a delimiter"));
        return false;
    }
    const int rest = lineBreak + boundary.size();
    if (buffer.size() < rest + 2)
        return false;
    if (buffer.mid(rest, 2) == "--") {
        buffer.clear();
        state = State::Epilogue;
        return true;
    }
    const int lineEnd = buffer.indexOf('\n', rest);
    if (lineEnd < 0) {
        if (buffer.size() > MaximumBufferedBytes)
            fail(QStringLiteral("delimiter line too long"));
        return false;
    }
    if (!buffer.mid(rest, lineEnd - rest).trimmed().isEmpty()) {
        fail(QStringLiteral("part not followed by a delimiter"));
        return false;
    }
    buffer.remove(0, lineEnd + 1);
    state = State::PartHeaders;
    return true;
}
