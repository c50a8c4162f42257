#include "notify/mail/MailMessage.h"

#include <algorithm>

namespace {

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

QByteArray header(const char *name, const QByteArray &value)
{
    return QByteArray(name) + ": " + value + "\r\n";
}

} // namespace

bool MailMessage::isSafeAddress(const QString &address)
{
    return std::none_of(address.cbegin(), address.cend(), isControl);
}

bool MailMessage::isSafe() const
{
    return isSafeAddress(to) && isSafeAddress(from) && !hasLineBreak(subject);
}

QByteArray MailMessage::prepareBody(const QString &body)
{
    QByteArray text = body.toUtf8();
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    text.replace("\n", "\r\n");
    if (text.startsWith('.'))
        text.prepend('.');
    text.replace("\r\n.", "\r\n..");
    return text;
}

QByteArray MailMessage::encode() const
{
    return header("To", to.toUtf8()) + header("From", from.toUtf8()) +
           header("Subject", "=?utf-8?B?" + subject.toUtf8().toBase64() + "?=") +
           header("Date", date.toString(Qt::RFC2822Date).toLatin1()) +
           header("MIME-Version", "1.0") + header("Content-Type", "text/plain; charset=UTF-8") +
           header("Content-Transfer-Encoding", "8bit") + "\r\n" + prepareBody(body);
}
