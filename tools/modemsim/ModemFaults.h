#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// Faults for the simulated modem's answers. A fault matches a command line
// by its start ("AT+CMGS" matches "AT+CMGS=15"); the PDU of an SMS is
// matched as the line "PDU". Faults are tried in the order they were added;
// the first that matches is used up by one.
class ModemFaults {
public:
    static constexpr const char *pduLine = "PDU";

    enum class Kind {
        // No answer at all.
        Silence,
        // `answer` goes out in place of the modem's own, as it stands
        // (for example "\r\n+CMS ERROR: 38\r\n").
        Answer,
    };

    struct Fault {
        QByteArray command;
        Kind kind = Kind::Silence;
        QByteArray answer;
        // 0 or less: always.
        int times = 1;
    };

    void add(const Fault &fault) { faults.append(fault); }
    void clear() { faults.clear(); }

    std::optional<Fault> take(const QByteArray &command);

private:
    QList<Fault> faults;
};
