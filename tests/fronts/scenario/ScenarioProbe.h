#pragma once

#include "core/AppGlobals.h"
#include "core/Logging.h"
#include "fronts/scenario/JSEngine.h"
#include "tests/support/FakeClock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A scenario host in an application directory of its own, and what its
// scenarios report: a script that begins with `prelude` calls say(x), which
// comes out of the host as a Telegram message with the text. Its timers and
// its watchdog keep the probe's clock, which the test moves.
class ScenarioProbe {
public:
    static constexpr int waitMs = 10000;

    ScenarioProbe() { AppGlobals::setBaseDir(dir.path()); }

    static QString prelude()
    {
        return QStringLiteral("function say(x) { orvik.telegramSendMessage(0, String(x)); }\n");
    }

    // The host is made once the application directory is in place.
    JSEngine &host()
    {
        if (!engine) {
            engine = std::make_unique<JSEngine>(clock);
            messages = std::make_unique<QSignalSpy>(engine.get(), &JSEngine::telegramSendMessage);
        }
        return *engine;
    }

    // Runs the text after the prelude as the default scenario.
    void run(const QString &text) { host().runScript(prelude() + text, QString()); }

    QStringList said() const
    {
        QStringList texts;
        for (const QList<QVariant> &message : *messages)
            texts.append(message.at(1).toString());
        return texts;
    }

    bool waitSaid(const QString &text)
    {
        QElapsedTimer clock;
        clock.start();
        while (!said().contains(text) && clock.elapsed() < waitMs)
            messages->wait(100);
        return said().contains(text);
    }

    void forget() { messages->clear(); }

    QString journal() const
    {
        QFile file(Logging::logDirectory() + "/scripts.log");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir dir;
    FakeClock clock;

private:
    std::unique_ptr<JSEngine> engine;
    std::unique_ptr<QSignalSpy> messages;
};
