#include "tests/support/PtyPair.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

PtyPair::PtyPair(const QString &dir) : panelSide(dir + "/ttyPanel"), hostSide(dir + "/ttyHost") {}

PtyPair::~PtyPair()
{
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

bool PtyPair::start()
{
    process.start(QStringLiteral("socat"), {"-d", "-d", "pty,raw,echo=0,link=" + panelSide,
                                            "pty,raw,echo=0,link=" + hostSide});
    if (!process.waitForStarted(3000))
        return false;
    QElapsedTimer elapsed;
    elapsed.start();
    while (!(QFile::exists(panelSide) && QFile::exists(hostSide))) {
        if (elapsed.hasExpired(5000))
            return false;
        QTest::qWait(20);
    }
    return true;
}
