#pragma once

#include <QByteArray>

#include <optional>

// Cuts the bytes an SMTP server sends into whole replies, however the
// network splits them: a reply ends with its first line that is not a
// continuation line ("ddd-"), so a multi-line reply is only ever taken whole.
// A reply that does not end within maxReplySize bytes is cut there and taken
// with code 0, which keeps a server that never ends its line from growing the
// buffer.
class SmtpReplyReader {
public:
    static constexpr int maxReplySize = 8192;

    struct Reply {
        // The three digits of the last line; 0 when they are not digits.
        int code = 0;
        // Every line as received, line ends included.
        QByteArray text;
    };

    void append(const QByteArray &bytes) { buffer += bytes; }
    // The oldest whole reply, taken out of the buffer.
    std::optional<Reply> next();

private:
    static int codeOf(const QByteArray &line);
    static bool hasCode(const QByteArray &line);
    static bool isContinuation(const QByteArray &line);
    Reply take(int size, int lastLineStart);

    QByteArray buffer;
};
