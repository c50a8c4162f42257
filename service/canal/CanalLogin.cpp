/*
 * Carries out the two-step login. login looks up the keys for the name and stores them, with a
 * fresh sealed challenge, in the session; answer checks the sealed digest once the limiter's
 * pacing allows. Every step reaches the session through host.loginSession and acts through the
 * other Host calls. Each failed step counts toward maxFailedLogins, and the connection is dropped
 * when it reaches that number. A deadline armed at begin, and armed again whenever an
 * authenticated session loses its login, drops a connection that stays logged out; accepting an
 * answer disarms it.
 */
#include "service/canal/CanalLogin.h"

#include "core/Clock.h"
#include "service/canal/ControlMessage.h"
#include "service/sealed/MagmaCfb.h"
#include "service/sealed/SealedPayload.h"

#include <QCryptographicHash>

namespace {

QByteArray freshChallenge()
{
    // The challenge is the four raw bytes of a fresh seed, in host byte order.
    const qint32 value = SealedPayload::freshSeed();
    return QByteArray(reinterpret_cast<const char *>(&value), sizeof value);
}

} // namespace

CanalLogin::CanalLogin(Host &host, Clock &clock)
    : host(host), clock(clock),
      limiter(clock, timing.refusalDelayMs, timing.maxAnswerDelayMs, failedAnswersPerSecond)
{
}

void CanalLogin::setTimings(const Timings &timings)
{
    timing = timings;
    limiter.restart(timings.refusalDelayMs, timings.maxAnswerDelayMs, failedAnswersPerSecond);
}

bool CanalLogin::addLogin(const QString &login, const QString &pwd1, const QString &pwd2)
{
    const Keys fresh{cipherKey(pwd1.toUtf8()), cipherKey(pwd2.toUtf8())};
    const auto known = keys.constFind(login);
    // Only a login that already existed with different keys counts as changed; a new login returns
    // false.
    const bool changed = known != keys.cend() && (known->a != fresh.a || known->b != fresh.b);
    keys.insert(login, fresh);
    return changed;
}

QString CanalLogin::loggedLogin(const QString &login)
{
    // For example, a 70-character login shows its first 64 characters followed by an ellipsis,
    // with any control, format, surrogate or line-separator character among them shown as '?'.
    QString text = login.left(maxLoggedLoginLength);
    for (QChar &c : text) {
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            c = QLatin1Char('?');
            break;
        default:
            break;
        }
    }
    if (login.size() > text.size())
        text += QChar(0x2026);
    return text;
}

void CanalLogin::begin(qintptr d)
{
    armDeadline(d);
}

void CanalLogin::login(qintptr d, const QString &name)
{
    // A connection already gone is ignored.
    CanalSession *session = host.loginSession(d);
    if (!session)
        return;
    const auto known = keys.constFind(name);
    // An empty name, which is also what a Login that failed to decode arrives as, is treated as
    // unknown.
    if (name.isEmpty() || known == keys.cend()) {
        host.log(
            QStringLiteral("Неверный логин:      %1 [%2].").arg(session->label, loggedLogin(name)));
        // Wipes whatever earlier login the session held; an authenticated session also loses its
        // login and gets a fresh deadline.
        logOut(d);
        host.sendControl(d, ControlMessage::make(ControlCommand::Login, false));
        if (countFailure(d))
            dropAfterFailures(d);
        return;
    }
    host.log(
        QStringLiteral("Верный логин:        %1 [%2].").arg(session->label, loggedLogin(name)));
    // A challenge dropped for a new one counts as a failed attempt: one
    // connection must not draw challenges, and journal lines, without end.
    if (!session->login.challenge.isEmpty() && countFailure(d)) {
        dropAfterFailures(d);
        return;
    }
    LoginState &state = session->login;
    state.keyA = known->a;
    state.keyB = known->b;
    state.login = name;
    state.challenge = freshChallenge();
    // Sealed with keyA first and without a checksum; the answer is opened with the keys in the
    // other order.
    const QByteArray sealed = SealedPayload::seal(state.challenge, state.keyA, state.keyB, false);
    host.sendControl(d, ControlMessage::make(ControlCommand::Login, true, sealed));
}

// Answers are looked at no faster than the limiter allows; meanwhile the
// connection's later frames wait behind this one. The time is read after the
// limiter has read it: a clock that ticked in between must not hold back, for
// its millisecond, an answer that nothing paces.
void CanalLogin::answer(qintptr d, const QByteArray &sealed)
{
    const CanalSession *session = host.loginSession(d);
    if (!session)
        return;
    // due is compared with the monotonic clock in milliseconds: for example, a due of 1500 at a
    // time of 1000 means a 500 ms wait.
    const qint64 due = limiter.checkTime(session->source);
    const qint64 wait = due - clock.monotonicMs();
    if (wait > 0)
        host.hold(d, wait, [this, d, sealed] { answer(d, sealed); });
    else
        checkAnswer(d, sealed);
}

void CanalLogin::checkAnswer(qintptr d, const QByteArray &sealed)
{
    CanalSession *session = host.loginSession(d);
    // The session is not checked for null, because this is reached only from answer right after it
    // found the session.
    const bool right = isRightAnswer(*session, sealed);
    // One answer per challenge: an answer seen once is worth nothing again.
    session->login.challenge.clear();
    if (right)
        acceptAnswer(d);
    else
        refuseAnswer(d);
}

bool CanalLogin::isRightAnswer(const CanalSession &session, const QByteArray &sealed) const
{
    const LoginState &state = session.login;
    const auto known = keys.constFind(state.login);
    // Without a pending challenge, as for a second answer to the same challenge, or with the login
    // removed since, the answer is wrong.
    if (state.challenge.isEmpty() || known == keys.cend())
        return false;
    // Keys copied before the pass phrases changed open nothing any more.
    if (state.keyA != known->a || state.keyB != known->b)
        return false;
    const QByteArray expected =
        QCryptographicHash::hash(state.challenge, QCryptographicHash::RealSha3_512);
    const QByteArray opened = SealedPayload::unseal(sealed, state.keyB, state.keyA, false).plain;
    // Compared in constant time, so the time taken does not show how much of the digest matched.
    return SealedPayload::constantTimeEquals(opened, expected);
}

void CanalLogin::acceptAnswer(qintptr d)
{
    CanalSession *session = host.loginSession(d);
    host.log(QStringLiteral("Верный пароль:       %1.").arg(session->label));
    limiter.succeeded(session->source);
    session->login.authenticated = true;
    // A negative due time makes checkDeadline stop, so the logged-in connection is no longer
    // timed.
    session->login.dueMs = -1;
    host.sendControl(d, ControlMessage::make(ControlCommand::Answer, true));
    host.loggedIn(d);
}

void CanalLogin::refuseAnswer(qintptr d)
{
    const CanalSession *session = host.loginSession(d);
    host.log(QStringLiteral("Неверный пароль:     %1.").arg(session->label));
    // Copied before logOut, because logOut may call host.loggedOut, after which the session may be
    // gone.
    const QHostAddress source = session->source;
    logOut(d);
    limiter.failed(source);
    // The failure is counted now, but the refusal and any drop wait for refusalDelayMs; meanwhile
    // no frame of the connection is read.
    const bool last = countFailure(d);
    host.hold(d, timing.refusalDelayMs, [this, d, last] {
        host.sendControl(d, ControlMessage::make(ControlCommand::Answer, false));
        if (last)
            dropAfterFailures(d);
    });
}

void CanalLogin::logOut(qintptr d)
{
    CanalSession *session = host.loginSession(d);
    // Keys, challenge and name are cleared first, so nothing from the old login can open anything.
    LoginState &state = session->login;
    state.keyA.clear();
    state.keyB.clear();
    state.challenge.clear();
    state.login.clear();
    // Only an authenticated session reports loggedOut and gets a new deadline; a session that
    // never logged in keeps the deadline it got at begin.
    if (!state.authenticated)
        return;
    state.authenticated = false;
    host.loggedOut(d);
    armDeadline(d);
}

bool CanalLogin::countFailure(qintptr d)
{
    CanalSession *session = host.loginSession(d);
    // Failures add up over the connection's whole life and a success does not reset them: the
    // third failed step returns true.
    return ++session->login.failures >= maxFailedLogins;
}

void CanalLogin::dropAfterFailures(qintptr d)
{
    const CanalSession *session = host.loginSession(d);
    host.log(QStringLiteral("Превышено число попыток входа: %1.").arg(session->label));
    host.drop(d);
}

void CanalLogin::armDeadline(qintptr d)
{
    CanalSession *session = host.loginSession(d);
    // Stored as an absolute monotonic time, so that a check scheduled earlier can work out how
    // much time is left.
    session->login.dueMs = clock.monotonicMs() + timing.loginDeadlineMs;
    scheduleDeadlineCheck(d, timing.loginDeadlineMs);
}

void CanalLogin::scheduleDeadlineCheck(qintptr d, qint64 ms)
{
    host.later(d, ms, [this, d] { checkDeadline(d); });
}

// Whatever a connection sends, it may stay without a login only so long.
void CanalLogin::checkDeadline(qintptr d)
{
    const CanalSession *session = host.loginSession(d);
    // Checks stop once the connection is gone or has logged in.
    if (!session || session->login.dueMs < 0)
        return;
    const qint64 left = session->login.dueMs - clock.monotonicMs();
    // A deadline pushed back since this check was scheduled, by a logout for example, is checked
    // again when the time left has passed.
    if (left > 0) {
        scheduleDeadlineCheck(d, left);
        return;
    }
    host.log(QStringLiteral("Истекло время входа: %1.").arg(session->label));
    host.drop(d);
}
