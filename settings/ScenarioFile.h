#pragma once

#include <QByteArray>
#include <QString>

// The stored form of a scenario: UTF-8 with CR LF line ends on disk, read
// back as the text up to the first zero byte with LF line ends. A scenario
// runs with its line ends made plain once, before it is stored, so that the
// text that runs and the one read back after a restart are the same.
class ScenarioFile {
public:
    // Every line end (CR LF, a lone CR, LF) as one LF: the lines stay the
    // lines the script engine sees.
    static QString plainLineEnds(const QString &text);
    static QString decode(const QByteArray &bytes);
    static QByteArray encode(const QString &text);
};
