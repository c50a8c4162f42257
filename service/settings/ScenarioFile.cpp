#include "service/settings/ScenarioFile.h"

QString ScenarioFile::decode(const QByteArray &bytes)
{
    const int end = bytes.indexOf('\0');
    QByteArray text = end < 0 ? bytes : bytes.left(end);
    text.replace('\r', QByteArray());
    return QString::fromUtf8(text);
}

// Line ends already in CR LF are not doubled.
QByteArray ScenarioFile::encode(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace("\r\n", "\n");
    bytes.replace("\n", "\r\n");
    return bytes;
}
