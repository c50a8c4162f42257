#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <tuple>

class Clock;

// The parts of concatenated SMS under assembly. Modems list stored messages
// by storage index, so parts come in any order, and two senders may pick the
// same reference: a message is keyed by sender, reference and part count,
// and its parts by sequence number. A message whose parts stop coming is
// dropped after a day, and at most 32 messages are held (the oldest goes).
class SmsConcatenation {
public:
    static constexpr int maxMessages = 32;
    static constexpr qint64 maxAgeMs = 24 * 3600 * 1000;

    struct Part {
        QByteArray sender;
        quint16 reference = 0;
        quint8 total = 0;
        quint8 sequence = 0;
        QDateTime time;
        QString text;
    };

    explicit SmsConcatenation(const Clock &clock) : clock(clock) {}

    // True once every part of the message is in: `text` is then the parts
    // joined in sequence order and `time` the time stamp of the last part. A
    // part that came before replaces its earlier copy.
    bool add(const Part &part, QString &text, QDateTime &time);
    int size() const { return messages.size(); }

private:
    using Key = std::tuple<QByteArray, quint16, quint8>;
    struct Message {
        qint64 started = 0;
        QDateTime lastTime;
        QMap<quint8, QString> texts;
    };

    void dropStale(qint64 now);
    void dropOldest();

    const Clock &clock;
    QMap<Key, Message> messages;
};
