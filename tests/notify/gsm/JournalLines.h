#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// The lines the process logs keep (critical and info) written while it
// lives, or only the critical ones.
class JournalLines {
public:
    explicit JournalLines(bool withInfo = false)
        : previous(qInstallMessageHandler(&JournalLines::take))
    {
        lines().clear();
        infoToo() = withInfo;
    }
    ~JournalLines() { qInstallMessageHandler(previous); }
    JournalLines(const JournalLines &) = delete;
    JournalLines &operator=(const JournalLines &) = delete;

    static QStringList &lines()
    {
        static QStringList taken;
        return taken;
    }

private:
    static bool &infoToo()
    {
        static bool on = false;
        return on;
    }

    static void take(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtCriticalMsg || (type == QtInfoMsg && infoToo()))
            lines().append(text);
    }

    QtMessageHandler previous;
};
