#pragma once

#include "service/canal/CanalSession.h"
#include "service/canal/LoginLimiter.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

class Clock;

// The login of the TCP channel on the control canal: a Login names the login
// and gets a challenge sealed under its first key, and an Answer must bring
// the SHA3-512 digest of the challenge sealed under its second key.
//
// The wire form is fixed by the configuration tool; what it leaves open is
// spent on keeping the pass phrases out of reach: answers are paced with a
// LoginLimiter and refused late, a connection has three failed steps and a
// deadline to log in, a challenge is answered once, and only keys in force
// open a session. The state of each connection lives in its session record;
// the server carries out what this class decides.
class CanalLogin {
public:
    static constexpr int maxFailedLogins = 3;
    static constexpr int failedAnswersPerSecond = 5;
    static constexpr int maxLoggedLoginLength = 64;

    struct Timings {
        // From accept (or from losing the login) to the drop of a connection
        // that has not logged in.
        int loginDeadlineMs = 60000;
        // A wrong answer is refused this late; the first step of the growing
        // delay of its source.
        int refusalDelayMs = 1000;
        int maxAnswerDelayMs = 60000;
    };

    // The server around the login. Any call may reach the server's owners,
    // so a session looked up before it may be gone after it.
    class Host {
    public:
        // Null once the connection is gone.
        virtual CanalSession *loginSession(qintptr socketDescriptor) = 0;
        virtual void sendControl(qintptr socketDescriptor, const QByteArray &message) = 0;
        virtual void loggedIn(qintptr socketDescriptor) = 0;
        virtual void loggedOut(qintptr socketDescriptor) = 0;
        // Removes the connection once what was sent to it is on its way.
        virtual void drop(qintptr socketDescriptor) = 0;
        // Reads none of the connection's frames for ms, then runs then.
        virtual void hold(qintptr socketDescriptor, qint64 ms,
                          const std::function<void()> &then) = 0;
        // Runs then after ms while it is the same connection.
        virtual void later(qintptr socketDescriptor, qint64 ms,
                           const std::function<void()> &then) = 0;
        virtual void log(const QString &line) = 0;

    protected:
        ~Host() = default;
    };

    CanalLogin(Host &host, Clock &clock);

    // The pacing starts afresh.
    void setTimings(const Timings &timings);
    // True when a known login got other keys: sessions opened with the old
    // ones should end.
    bool addLogin(const QString &login, const QString &pwd1, const QString &pwd2);

    // A connection accepted: its time to log in runs.
    void begin(qintptr socketDescriptor);
    void login(qintptr socketDescriptor, const QString &name);
    void answer(qintptr socketDescriptor, const QByteArray &sealed);

    // The login as the journal shows it: whatever a peer sends, it can
    // neither forge journal lines nor make them unreadable.
    static QString loggedLogin(const QString &login);

private:
    struct Keys {
        QByteArray a;
        QByteArray b;
    };

    void checkAnswer(qintptr socketDescriptor, const QByteArray &sealed);
    bool isRightAnswer(const CanalSession &session, const QByteArray &sealed) const;
    void acceptAnswer(qintptr socketDescriptor);
    void refuseAnswer(qintptr socketDescriptor);
    void logOut(qintptr socketDescriptor);
    bool countFailure(qintptr socketDescriptor);
    void dropAfterFailures(qintptr socketDescriptor);
    void armDeadline(qintptr socketDescriptor);
    void scheduleDeadlineCheck(qintptr socketDescriptor, qint64 ms);
    void checkDeadline(qintptr socketDescriptor);

    Host &host;
    Clock &clock;
    QHash<QString, Keys> keys;
    Timings timing;
    LoginLimiter limiter;
};
