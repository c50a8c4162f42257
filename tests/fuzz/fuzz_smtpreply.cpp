// Replies of an SMTP server as they arrive over TLS: whatever the bytes and
// however they are cut, the reader gives the same replies, each a prefix of
// what is left, never longer than its limit, and a reply with a code ends
// with its only non-continuation line.
#include "notify/mail/SmtpReplyReader.h"

#include <QList>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

using Replies = QList<SmtpReplyReader::Reply>;

Replies readInPieces(const QByteArray &bytes, int pieceSize)
{
    SmtpReplyReader reader;
    Replies replies;
    for (int at = 0; at < bytes.size(); at += pieceSize) {
        reader.append(bytes.mid(at, pieceSize));
        while (std::optional<SmtpReplyReader::Reply> reply = reader.next())
            replies.append(*reply);
    }
    return replies;
}

bool isContinuation(const QByteArray &line)
{
    return line.size() > 3 && std::isdigit(uchar(line[0])) && std::isdigit(uchar(line[1])) &&
           std::isdigit(uchar(line[2])) && line[3] == '-';
}

void check(const QByteArray &bytes, const Replies &replies)
{
    int at = 0;
    for (const SmtpReplyReader::Reply &reply : replies) {
        if (reply.text.isEmpty() || reply.text.size() > SmtpReplyReader::maxReplySize ||
            bytes.mid(at, reply.text.size()) != reply.text || reply.code < 0 || reply.code > 999)
            abort();
        at += reply.text.size();
        if (reply.code == 0)
            continue;
        QList<QByteArray> lines = reply.text.split('\n');
        if (!lines.takeLast().isEmpty() || lines.last().left(3).toInt() != reply.code)
            abort();
        lines.removeLast();
        for (const QByteArray &line : lines) {
            if (!isContinuation(line))
                abort();
        }
    }
}

bool same(const Replies &a, const Replies &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].code != b[i].code || a[i].text != b[i].text)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int pieceSize = 1 + data[0] % 16;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const Replies whole = readInPieces(bytes, qMax(1, bytes.size()));
    check(bytes, whole);
    if (!same(whole, readInPieces(bytes, pieceSize)))
        abort();
    return 0;
}
