/*
 * Runs socat to join two raw pseudo-terminals without echo, named by symlinks in the test's
 * directory, and stops it on destruction: politely first, then by kill.
 */
#include "tests/support/PtyPair.h"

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
    return QTest::qWaitFor([this] { return QFile::exists(panelSide) && QFile::exists(hostSide); },
                           5000);
}
