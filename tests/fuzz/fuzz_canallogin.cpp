// The TCP login driven by any sequence of Login and Answer messages on two
// connections, raw or well formed, with the right answer now and then and
// pass phrases changed on the way. Whatever comes: every reply is one of the
// four forms the tool knows, a connection is logged in only by the right
// answer to its last challenge under the keys in force, and a connection is
// dropped only after its third failed step.
//
// Input: records of one op byte (low bits the step, bit 4 the connection),
// raw steps followed by a length byte and that many bytes.
#include "core/SystemClock.h"
#include "service/canal/CanalLogin.h"
#include "service/canal/ControlMessage.h"
#include "service/sealed/MagmaCfb.h"
#include "service/sealed/SealedPayload.h"

#include <QCryptographicHash>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

const QString login = QStringLiteral("C2000PP");

enum Step { Raw, KnownLogin, RightAnswer, NewPassPhrases, UnknownLogin, Release, StepCount };

// The channel server around the login, reduced to its session records. A
// held connection reads nothing until its hold is released.
class Host final : public CanalLogin::Host {
public:
    struct Hold {
        qintptr d;
        std::function<void()> then;
    };

    CanalSession *loginSession(qintptr d) override
    {
        const auto it = sessions.find(d);
        return it == sessions.end() ? nullptr : &it->second;
    }
    void sendControl(qintptr d, const QByteArray &message) override
    {
        if (!loginSession(d))
            abort();
        replies.push_back({d, message});
    }
    void loggedIn(qintptr d) override
    {
        if (!loginSession(d)->login.authenticated)
            abort();
    }
    void loggedOut(qintptr d) override
    {
        if (loginSession(d)->login.authenticated)
            abort();
    }
    void drop(qintptr d) override
    {
        if (loginSession(d)->login.failures < CanalLogin::maxFailedLogins)
            abort();
        sessions.erase(d);
    }
    void hold(qintptr d, qint64, const std::function<void()> &then) override
    {
        loginSession(d)->held = true;
        holds.push_back({d, then});
    }
    void later(qintptr, qint64, const std::function<void()> &) override {}
    void log(const QString &) override {}

    // Runs the holds due now; what they hold again waits for the next round.
    void release()
    {
        std::vector<Hold> due;
        due.swap(holds);
        for (const Hold &hold : due) {
            CanalSession *session = loginSession(hold.d);
            if (!session)
                continue;
            session->held = false;
            hold.then();
        }
    }

    std::map<qintptr, CanalSession> sessions;
    std::vector<Hold> holds;
    std::vector<std::pair<qintptr, QByteArray>> replies;
};

class Run {
public:
    Run() : gate(host, clock)
    {
        gate.setTimings({60000, 0, 0});
        gate.addLogin(login, pwd1, pwd2);
    }

    void step(quint8 op, const QByteArray &raw)
    {
        const qintptr d = (op & 0x10) ? 6 : 5;
        if (!host.sessions.count(d)) {
            host.sessions[d].source = QHostAddress(quint32(0x7f000000 + d));
            gate.begin(d);
        }
        const Step kind = Step((op & 0x0f) % StepCount);
        if (kind == NewPassPhrases) {
            pwd1 = QString::number(op) + raw.toHex();
            gate.addLogin(login, pwd1, pwd2);
            return;
        }
        if (kind == Release) {
            host.release();
            check();
            return;
        }
        if (host.sessions.at(d).held)
            return;
        if (kind == Raw)
            deliver(d, raw);
        else if (kind == KnownLogin)
            gate.login(d, login);
        else if (kind == UnknownLogin)
            gate.login(d, QString::fromUtf8(raw));
        else
            answerRightly(d);
        check();
    }

private:
    // As the TCP server reads a control message.
    void deliver(qintptr d, const QByteArray &payload)
    {
        ControlMessage message(payload);
        if (!message.isValid())
            return;
        if (message.command() == ControlCommand::Login) {
            QString name;
            message.fields() >> name;
            gate.login(d, message.fields().status() == QDataStream::Ok ? name : QString());
        } else if (message.command() == ControlCommand::Answer) {
            QByteArray sealed;
            message.fields() >> sealed;
            gate.answer(d, sealed);
        }
    }

    void answerRightly(qintptr d)
    {
        const auto challenge = challenges.find(d);
        if (challenge == challenges.end())
            return;
        const QByteArray digest =
            QCryptographicHash::hash(challenge->second, QCryptographicHash::RealSha3_512);
        answered.insert(d);
        gate.answer(d, SealedPayload::seal(digest, cipherKey(pwd2.toUtf8()),
                                           cipherKey(pwd1.toUtf8()), false));
    }

    void check()
    {
        for (const auto &[d, message] : host.replies)
            checkReply(d, message);
        host.replies.clear();
        for (const auto &[d, session] : host.sessions) {
            if (session.login.authenticated && !wasLoggedIn.contains(d) && !answered.contains(d))
                abort();
        }
        // A right answer still held back may log its connection in later.
        wasLoggedIn.clear();
        QSet<qintptr> waiting;
        for (const auto &[d, session] : host.sessions) {
            if (session.login.authenticated)
                wasLoggedIn.insert(d);
            else if (session.held && answered.contains(d))
                waiting.insert(d);
        }
        answered = waiting;
        for (auto it = challenges.begin(); it != challenges.end();) {
            it = host.sessions.count(it->first) ? std::next(it) : challenges.erase(it);
        }
    }

    void checkReply(qintptr d, const QByteArray &message)
    {
        static const QList<QByteArray> plain = {
            QByteArray::fromHex("0100"), QByteArray::fromHex("0200"), QByteArray::fromHex("0201")};
        if (plain.contains(message)) {
            if (message == QByteArray::fromHex("0201") &&
                !(host.sessions.count(d) && host.sessions.at(d).login.authenticated))
                abort();
            return;
        }
        // (1, true, the challenge sealed under key A without the check).
        if (message.size() != 14 || !message.startsWith(QByteArray::fromHex("010100000008")))
            abort();
        const QByteArray challenge = SealedPayload::unseal(message.mid(6), cipherKey(pwd1.toUtf8()),
                                                           cipherKey(pwd2.toUtf8()), false)
                                         .plain;
        const CanalSession *session = host.loginSession(d);
        if (challenge.size() != 4 || !session || session->login.challenge != challenge)
            abort();
        challenges[d] = challenge;
    }

    Host host;
    SystemClock clock;
    CanalLogin gate;
    QString pwd1 = QStringLiteral("first");
    QString pwd2 = QStringLiteral("second");
    std::map<qintptr, QByteArray> challenges;
    QSet<qintptr> answered;
    QSet<qintptr> wasLoggedIn;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Run run;
    size_t at = 0;
    while (at < size) {
        const quint8 op = data[at++];
        const Step kind = Step((op & 0x0f) % StepCount);
        QByteArray raw;
        if ((kind == Raw || kind == UnknownLogin || kind == NewPassPhrases) && at < size) {
            const size_t wanted = data[at++];
            const size_t length = std::min(wanted, size - at);
            raw = QByteArray(reinterpret_cast<const char *>(data + at), int(length));
            at += length;
        }
        run.step(op, raw);
    }
    return 0;
}
