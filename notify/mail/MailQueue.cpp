/*
 * Keeps waiting mail in one list in hand-over order and picks from it by scanning: takeDue picks
 * by ahead among mails whose moment has come, victim picks what leaves when add passes the limit,
 * and nextDueMs finds the earliest moment. scheduleRetry only sets the failure and due times, so a
 * mail added back keeps its order.
 */
#include "notify/mail/MailQueue.h"

#include "core/Clock.h"

#include <algorithm>

void MailQueue::setLimit(int count)
{
    // With zero or less, add would push out every mail it is given.
    limit = qMax(1, count);
}

bool MailQueue::ahead(const OutgoingMail &a, const OutgoingMail &b)
{
    if (a.alarm != b.alarm)
        return a.alarm;
    return a.order < b.order;
}

std::optional<OutgoingMail> MailQueue::add(OutgoingMail mail)
{
    // Zero marks a mail never queued; one coming back from a retry keeps its number and so its
    // place.
    if (mail.order == 0)
        mail.order = ++lastOrder;
    mails.append(mail);
    if (mails.size() <= limit)
        return std::nullopt;
    return mails.takeAt(victim());
}

// The oldest mail that is not an alarm, else the oldest alarm.
int MailQueue::victim() const
{
    int chosen = 0;
    for (int i = 1; i < mails.size(); ++i) {
        const OutgoingMail &candidate = mails.at(i);
        const OutgoingMail &current = mails.at(chosen);
        // Same kind: the lower order wins. Different kinds: the candidate wins only when the
        // current choice is the alarm. Orders 3 (alarm), 5, 4 pick index 2.
        if (candidate.alarm == current.alarm ? candidate.order < current.order : current.alarm)
            chosen = i;
    }
    return chosen;
}

bool MailQueue::scheduleRetry(OutgoingMail &mail) const
{
    const qint64 nowMs = clock.monotonicMs();
    if (mail.firstFailureMs < 0)
        mail.firstFailureMs = nowMs;
    else if (nowMs - mail.firstFailureMs >= timing.giveUpAfterMs)
        return false;
    qint64 pause = timing.firstPauseMs;
    // With the defaults, tries 1 waits 10 s and tries 3 waits 40 s; doubling stops once the pause
    // reaches the longest, and qMin caps it there.
    for (int failed = 1; failed < mail.tries && pause < timing.longestPauseMs; ++failed)
        pause *= 2;
    mail.dueMs = nowMs + qMin<qint64>(pause, timing.longestPauseMs);
    return true;
}

std::optional<OutgoingMail> MailQueue::takeDue()
{
    const qint64 nowMs = clock.monotonicMs();
    int chosen = -1;
    for (int i = 0; i < mails.size(); ++i) {
        if (mails.at(i).dueMs <= nowMs && (chosen < 0 || ahead(mails.at(i), mails.at(chosen))))
            chosen = i;
    }
    if (chosen < 0)
        return std::nullopt;
    return mails.takeAt(chosen);
}

std::optional<qint64> MailQueue::nextDueMs() const
{
    const auto earliest = std::min_element(
        mails.cbegin(), mails.cend(),
        [](const OutgoingMail &a, const OutgoingMail &b) { return a.dueMs < b.dueMs; });
    if (earliest == mails.cend())
        return std::nullopt;
    return earliest->dueMs;
}
