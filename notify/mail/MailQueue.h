#pragma once

#include "notify/mail/OutgoingMail.h"

#include <QList>

#include <optional>

class Clock;

// The mail waiting for a conversation: alarm mail first, then the rest, each
// in the order it was handed over; a mail tried again keeps its place but
// waits for its moment. The queue holds at most its limit: past it, the
// oldest mail that is not an alarm goes, and only when every mail is an
// alarm, the oldest alarm.
//
// Times are the clock's monotonic milliseconds.
class MailQueue {
public:
    static constexpr int defaultLimit = 100;

    explicit MailQueue(const Clock &clock) : clock(clock) {}

    struct Timing {
        // The pause after the first failure; it doubles after each further
        // one, up to the longest pause.
        int firstPauseMs = 10 * 1000;
        int longestPauseMs = 5 * 60 * 1000;
        // A failure this long after the first ends the tries.
        int giveUpAfterMs = 10 * 60 * 1000;
    };

    void setLimit(int count);
    void setTiming(const Timing &timing) { this->timing = timing; }

    // The mail that had to leave the queue to keep it within its limit (it
    // may be the one just added).
    std::optional<OutgoingMail> add(OutgoingMail mail);
    // After a failure that may pass, now: sets when the mail is due again;
    // false when it has been tried long enough.
    bool scheduleRetry(OutgoingMail &mail) const;
    // The first mail due now, taken out of the queue.
    std::optional<OutgoingMail> takeDue();
    // When the next mail falls due; nothing when the queue is empty.
    std::optional<qint64> nextDueMs() const;
    int size() const { return mails.size(); }

private:
    // Whether a goes out before b when both are due.
    static bool ahead(const OutgoingMail &a, const OutgoingMail &b);
    int victim() const;

    const Clock &clock;
    QList<OutgoingMail> mails;
    int limit = defaultLimit;
    Timing timing;
    quint64 lastOrder = 0;
};
