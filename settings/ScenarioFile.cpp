#include "settings/ScenarioFile.h"

// CR LF first, so that a CR ending a line is not taken for a line of its own.
QString ScenarioFile::plainLineEnds(const QString &text)
{
    return QString(text)
        .replace(QLatin1String("\r\n"), QLatin1String("\n"))
        .replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

QString ScenarioFile::decode(const QByteArray &bytes)
{
    const int end = bytes.indexOf('\0');
    return plainLineEnds(QString::fromUtf8(end < 0 ? bytes : bytes.left(end)));
}

QByteArray ScenarioFile::encode(const QString &text)
{
    return plainLineEnds(text).toUtf8().replace("\n", "\r\n");
}
