/*
 * Splits a multipart/form-data body on the boundary taken from its content type: parse walks from
 * delimiter to delimiter, reads each part's headers with readHeaders and keeps the bytes up to the
 * next CRLF plus delimiter as the body. parameter pulls name, filename and boundary out of header
 * values separated by ';'.
 */
#include "tools/fakebotapi/FakeMultipart.h"

namespace {

QByteArray unquoted(QByteArray value)
{
    value = value.trimmed();
    // Only a value quoted at both ends loses its quotes; any escapes inside are kept as they are.
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
        return value.mid(1, value.size() - 2);
    return value;
}

} // namespace

QByteArray FakeMultipart::parameter(const QByteArray &header, const QByteArray &name, bool &found)
{
    const QList<QByteArray> items = header.split(';');
    for (const QByteArray &item : items) {
        const int equals = item.indexOf('=');
        // Parameter names match without regard to case, and the first match wins; "filename" is
        // compared whole, so asking for "name" does not pick it up.
        if (equals > 0 && item.left(equals).trimmed().toLower() == name) {
            found = true;
            return unquoted(item.mid(equals + 1));
        }
    }
    found = false;
    return QByteArray();
}

QByteArray FakeMultipart::boundaryOf(const QByteArray &contentType)
{
    if (!contentType.trimmed().toLower().startsWith("multipart/form-data"))
        return QByteArray();
    bool found = false;
    return parameter(contentType, "boundary", found);
}

bool FakeMultipart::readHeaders(const QByteArray &head, FakeBotApiPart &part)
{
    const QList<QByteArray> lines = head.split('\n');
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-type") {
            part.contentType = value;
        } else if (name == "content-disposition") {
            bool found = false;
            part.disposition = value;
            part.name = parameter(value, "name", found);
            part.fileName = parameter(value, "filename", part.hasFileName);
        }
    }
    return true;
}

bool FakeMultipart::parse(const QByteArray &contentType, const QByteArray &body,
                          QList<FakeBotApiPart> &parts)
{
    const QByteArray boundary = boundaryOf(contentType);
    if (boundary.isEmpty())
        return false;
    const QByteArray delimiter = "--" + boundary;
    int position = body.indexOf(delimiter);
    if (position < 0)
        return false;
    position += delimiter.size();
    for (;;) {
        // After a delimiter, "--" ends the body and anything after it is ignored; a CRLF starts
        // another part; anything else fails.
        if (body.mid(position, 2) == "--")
            return true;
        if (body.mid(position, 2) != "\r\n")
            return false;
        position += 2;
        // A part may have no headers: then the blank line follows the delimiter directly, and the
        // part keeps an empty name.
        const bool noHeaders = body.mid(position, 2) == "\r\n";
        const int headEnd = noHeaders ? position : body.indexOf("\r\n\r\n", position);
        if (headEnd < 0)
            return false;
        FakeBotApiPart part;
        if (!noHeaders && !readHeaders(body.mid(position, headEnd - position), part))
            return false;
        const int start = headEnd + (noHeaders ? 2 : 4);
        // The CRLF before the next delimiter belongs to that delimiter, not to the body; for
        // example "a\r\n--B" gives the body "a".
        const int end = body.indexOf("\r\n" + delimiter, start);
        if (end < 0)
            return false;
        part.body = body.mid(start, end - start);
        parts.append(part);
        position = end + 2 + delimiter.size();
    }
}
