#pragma once

#include <QByteArray>
#include <QString>

// The stored form of a scenario: UTF-8 with CR LF line ends on disk, read
// back as the text up to the first zero byte with every CR dropped (the way
// a file opened in text mode reads here).
class ScenarioFile {
public:
    static QString decode(const QByteArray &bytes);
    static QByteArray encode(const QString &text);
};
