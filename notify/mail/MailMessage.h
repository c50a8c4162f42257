#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// One plain-text mail to one recipient, in the form it takes after DATA:
// bare addresses in the headers, the subject as one UTF-8 encoded word, the
// body as 8-bit UTF-8 with CR LF line ends and dot transparency.
class MailMessage {
public:
    QString to;
    QString from;
    QString subject;
    QString body;
    QDateTime date;

    // An address with a control character, or a subject with a line break,
    // would let the text add SMTP commands or headers of its own.
    bool isSafe() const;
    static bool isSafeAddress(const QString &address);

    // Headers and body without the final "." line.
    QByteArray encode() const;
    // Every line end (CR LF, a bare LF or a bare CR) becomes CR LF, and a
    // line that begins with "." gets a second one, so that no line of the
    // body can end the data early.
    static QByteArray prepareBody(const QString &body);
};
