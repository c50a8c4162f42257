/*
 * Scans the buffer line by line from its start, skipping continuation lines, and takes the first
 * reply whose last line ends within maxReplySize bytes. Past that size, it takes the first
 * maxReplySize bytes as one reply with code 0.
 */
#include "notify/mail/SmtpReplyReader.h"

namespace {

constexpr int codeLength = 3;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

bool SmtpReplyReader::hasCode(const QByteArray &line)
{
    return line.size() >= codeLength && isDigit(line.at(0)) && isDigit(line.at(1)) &&
           isDigit(line.at(2));
}

int SmtpReplyReader::codeOf(const QByteArray &line)
{
    return hasCode(line) ? line.left(codeLength).toInt() : 0;
}

bool SmtpReplyReader::isContinuation(const QByteArray &line)
{
    return line.size() > codeLength && hasCode(line) && line.at(codeLength) == '-';
}

std::optional<SmtpReplyReader::Reply> SmtpReplyReader::next()
{
    int lineStart = 0;
    while (lineStart < maxReplySize) {
        const int lineEnd = buffer.indexOf('\n', lineStart);
        if (lineEnd < 0 || lineEnd >= maxReplySize)
            break;
        // A line like "250\r\n" has no dash at index 3 and so ends the reply. In "250-a\r\n250
        // b\r\n" the first line is skipped and all 14 bytes are taken, code 250 read at index 7.
        if (!isContinuation(buffer.mid(lineStart, codeLength + 1)))
            return take(lineEnd + 1, lineStart);
        lineStart = lineEnd + 1;
    }
    // Below the limit, a missing line end means more bytes are still to come.
    if (buffer.size() < maxReplySize)
        return std::nullopt;
    Reply cut = take(maxReplySize, 0);
    cut.code = 0;
    return cut;
}

SmtpReplyReader::Reply SmtpReplyReader::take(int size, int lastLineStart)
{
    Reply reply;
    reply.text = buffer.left(size);
    reply.code = codeOf(buffer.mid(lastLineStart, codeLength));
    buffer.remove(0, size);
    return reply;
}
