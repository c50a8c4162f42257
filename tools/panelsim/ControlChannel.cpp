/*
 * Parses text control lines and applies them to a PanelSimulator and its model, returning one
 * answer string per line. readInput() gathers bytes from the descriptor given to listen(), cuts
 * them at newlines and passes each line to execute(). execute() lowercases the first word, and
 * run() dispatches it to a handler; anything not matched there falls to panelSetting()'s table or
 * to an unknown-command error. Handlers check their arguments against fixed ranges before touching
 * the simulator, so a refused command changes nothing. takeLog() remembers the last request serial
 * it printed, so each "log" prints only newer finished entries.
 */
#include "tools/panelsim/ControlChannel.h"

#include "tools/panelsim/PanelSimulator.h"

#include <QSocketNotifier>

#include <functional>

#include <cstdio>
#include <unistd.h>

namespace {

// A line longer than this is no command; it is dropped.
constexpr int maxLine = 65536;

// Base 0 follows C rules: "0x10" and "16" both give 16, a leading "-" is allowed, and empty or
// non-numeric text gives nullopt.
std::optional<qint64> number(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 0);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Takes the numbers of `args` in order, each within [low, high].
bool numbers(const QStringList &args, int count, qint64 low, qint64 high, QList<qint64> &out)
{
    // Appends to `out` without clearing it, so callers chain calls and index the combined list.
    // Arguments beyond `count` are not checked.
    if (args.size() < count)
        return false;
    for (int i = 0; i < count; ++i) {
        const std::optional<qint64> value = number(args[i]);
        if (!value || *value < low || *value > high)
            return false;
        out << *value;
    }
    return true;
}

// ok("3") gives "ok 3"; with no detail, just "ok".
QString ok(const QString &detail = QString())
{
    return detail.isEmpty() ? QStringLiteral("ok") : QStringLiteral("ok ") + detail;
}

QString error(const QString &why)
{
    return QStringLiteral("error: ") + why;
}

// "key=value" arguments; false when one has no "=" or an unknown key.
bool keyValues(const QStringList &args, const QStringList &keys, QMap<QString, QString> &out)
{
    for (const QString &arg : args) {
        // eq <= 0 also refuses a missing key such as "=5". A repeated key keeps its last value.
        const int eq = arg.indexOf('=');
        if (eq <= 0 || !keys.contains(arg.left(eq)))
            return false;
        out.insert(arg.left(eq), arg.mid(eq + 1));
    }
    return true;
}

bool setEventField(PanelEvent &event, const QString &key, const QString &value)
{
    if (key == QLatin1String("time")) {
        // An unparsable time yields an invalid QDateTime, which refuses the field.
        event.time = QDateTime::fromString(value, Qt::ISODate);
        return event.time.isValid();
    }
    const std::optional<qint64> n = number(value);
    if (key == QLatin1String("flags")) {
        if (!n || *n < 0 || *n > 3)
            return false;
        event.timeFlags = quint8(*n);
        return true;
    }
    // Zone and user fields are 16-bit in the record, the others one byte.
    const QMap<QString, int *> fields = {{"zone", &event.zone},
                                         {"part", &event.part},
                                         {"user", &event.user},
                                         {"relay", &event.relay},
                                         {"state", &event.relayState}};
    // Example: zone=70000 and part=256 are refused, while zone=300 is taken. Only keys that
    // appendEvent allows reach this point, so the map lookup below always finds a pointer.
    const qint64 limit =
        key == QLatin1String("zone") || key == QLatin1String("user") ? 0xFFFF : 0xFF;
    if (!n || *n < 0 || *n > limit)
        return false;
    *fields.value(key) = int(*n);
    return true;
}

bool setFaultOption(FaultPlan::Fault &fault, const QString &word)
{
    // The key is everything before the first '=', lowercased. "once" and "always" need no value;
    // the others need a number in range, such as "times=3" or "fn=0x03".
    const QString key = word.section('=', 0, 0).toLower();
    const std::optional<qint64> value = number(word.section('=', 1));
    if (key == QLatin1String("once") || key == QLatin1String("always"))
        fault.times = key == QLatin1String("once") ? 1 : 0;
    else if (key == QLatin1String("times") && value && *value >= 1 && *value <= 1000000)
        fault.times = int(*value);
    else if (key == QLatin1String("at") && value && *value >= 0 && *value <= 0xFFFF)
        fault.address = int(*value);
    else if (key == QLatin1String("after") && value && *value >= 0 && *value <= 0xFFFF)
        fault.after = int(*value);
    else if (key == QLatin1String("fn") && value && *value >= 1 && *value <= 0x7F)
        fault.function = quint8(*value);
    else
        return false;
    return true;
}

} // namespace

ControlChannel::ControlChannel(PanelSimulator &simulator, QObject *parent)
    : QObject(parent), sim(simulator)
{
}

QString ControlChannel::help()
{
    return QStringLiteral(
        "Control commands (standard input, one per line; numbers decimal or 0x hex;\n"
        "each answered by one line \"ok ...\" or \"error: ...\"):\n"
        "  zone N STATE [LOW]      zone register: STATE in the high byte, LOW (default 0)\n"
        "                          in the low byte\n"
        "  relay N on|off          relay state\n"
        "  adc N VALUE             raw ADC value of zone N (signed 16-bit, 8.8)\n"
        "  counter N VALUE         48-bit counter of zone N\n"
        "  event CODE [zone=N] [part=N] [user=N] [relay=N] [state=0|1] [flags=0..3]\n"
        "        [time=YYYY-MM-DDTHH:MM:SS]\n"
        "                          append an event to the log; answers \"ok NUMBER\"\n"
        "  rawevent R0 R1 ...      append a record of raw registers (R0 is its number)\n"
        "  fault KIND [ARG] [at=ADDRESS] [after=ADDRESS] [fn=FUNCTION] [once|times=N|always]\n"
        "                          KIND: exception CODE | noreply | drop | late MS |\n"
        "                          short [KEEP] | duplicate | eventcode0 | eventshort;\n"
        "                          short keeps KEEP values (default: one fewer);\n"
        "                          at= hits requests whose range holds ADDRESS;\n"
        "                          after= only the request right after one whose\n"
        "                          range holds ADDRESS; once unless said otherwise\n"
        "  fault clear             forget every pending fault\n"
        "  delay MS                reply delay\n"
        "  wire BAUD [BITS] [GAP_US] | wire off\n"
        "                          wire-time model: bytes x BITS / BAUD + gap per reply\n"
        "  firmware N | type N | unit N | eventbytes N | nextevent N | onezone MS\n"
        "  counts RELAYS ZONES PARTITIONS\n"
        "  clockwritable 0|1       discrete input 8; clear refuses clock writes\n"
        "  drop                    close every TCP connection now\n"
        "  status                  unread events, requests, overlaps, ports\n"
        "  log                     request log lines since the last \"log\", then \"ok N\"\n"
        "  help                    this text\n"
        "  quit                    stop (so does the end of the input)\n");
}

void ControlChannel::listen(int fd)
{
    inputFd = fd;
    // The notifier is a child of this object and fires when the descriptor has data or reaches its
    // end.
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ControlChannel::readInput);
}

void ControlChannel::readInput()
{
    char chunk[4096];
    // Reads up to 4096 bytes per wakeup. A result of 0 (end of input) or an error stops listening
    // and asks to quit, and an unterminated last line is never executed.
    const ssize_t n = ::read(inputFd, chunk, sizeof chunk);
    if (n <= 0) {
        notifier->setEnabled(false);
        emit quitRequested();
        return;
    }
    pending.append(chunk, int(n));
    int end;
    // Each complete line is answered and flushed at once; a trailing CR is stripped later by
    // simplified(). Partial text waits in `pending` for the next read.
    while ((end = pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(pending.left(end));
        pending.remove(0, end + 1);
        const QByteArray answer = execute(line).toUtf8() + '\n';
        fwrite(answer.constData(), 1, size_t(answer.size()), stdout);
        fflush(stdout);
    }
    // Only an incomplete tail can remain here, so this drops an over-long line still being typed.
    if (pending.size() > maxLine)
        pending.clear();
}

QString ControlChannel::execute(const QString &line)
{
    // Runs of whitespace collapse, so "  zone\t3  1 " gives ["zone", "3", "1"]. Only the command
    // word is lowercased.
    QStringList words = line.simplified().split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return error(QStringLiteral("empty command"));
    const QString command = words.takeFirst().toLower();
    return run(command, words);
}

QString ControlChannel::run(const QString &command, const QStringList &args)
{
    if (command == QLatin1String("zone"))
        return zone(args);
    if (command == QLatin1String("relay"))
        return relay(args);
    if (command == QLatin1String("adc") || command == QLatin1String("counter"))
        return reading(command, args);
    if (command == QLatin1String("event"))
        return appendEvent(args);
    if (command == QLatin1String("rawevent"))
        return rawEvent(args);
    if (command == QLatin1String("fault"))
        return fault(args);
    if (command == QLatin1String("wire"))
        return wire(args);
    if (command == QLatin1String("drop")) {
        sim.dropTcpConnections();
        return ok();
    }
    if (command == QLatin1String("status"))
        return status();
    if (command == QLatin1String("log"))
        return takeLog();
    // help() ends in a newline, so the answer's last line is "ok".
    if (command == QLatin1String("help"))
        return help() + ok();
    if (command == QLatin1String("quit")) {
        emit quitRequested();
        return ok();
    }
    // Commands not listed above go to the settings table, which also produces the unknown-command
    // error.
    return panelSetting(command, args);
}

QString ControlChannel::zone(const QStringList &args)
{
    QList<qint64> n;
    // "zone 3 2 5" has two codes, so n = [3, 2, 5] and the register gets 0x0205. Too few or too
    // many arguments are refused.
    const int codes = args.size() - 1;
    if (codes < 1 || codes > 2 || !numbers(args, 1, 1, 512, n) ||
        !numbers(args.mid(1), codes, 0, 0xFF, n))
        return error(QStringLiteral("zone N STATE [LOW]"));
    const quint8 low = codes == 2 ? quint8(n[2]) : 0;
    sim.model().setZoneRegister(quint16(n[0]), quint16(n[1] << 8 | low));
    return ok();
}

QString ControlChannel::relay(const QStringList &args)
{
    QList<qint64> n;
    // value(1) is empty when the state is missing, which fails the on/off test.
    const QString state = args.value(1).toLower();
    if (!numbers(args, 1, 1, 255, n) || (state != "on" && state != "off"))
        return error(QStringLiteral("relay N on|off"));
    sim.model().setRelay(quint8(n[0]), state == "on");
    return ok();
}

QString ControlChannel::reading(const QString &command, const QStringList &args)
{
    QList<qint64> n;
    const bool adc = command == QLatin1String("adc");
    const qint64 low = adc ? -32768 : 0;
    // ADC values are signed 16-bit; counters go up to 2^48 - 1.
    const qint64 high = adc ? 32767 : 0xFFFFFFFFFFFFll;
    if (!numbers(args, 1, 1, 512, n) || !numbers(args.mid(1), 1, low, high, n))
        return error(command + QStringLiteral(" N VALUE"));
    if (adc)
        sim.model().setAdc(quint16(n[0]), qint16(n[1]));
    else
        sim.model().setCounter(quint16(n[0]), quint64(n[1]));
    return ok();
}

QString ControlChannel::appendEvent(const QStringList &args)
{
    QList<qint64> n;
    QMap<QString, QString> fields;
    const QStringList keys = {"zone", "part", "user", "relay", "state", "flags", "time"};
    // The code must be 0..255, and every further argument must be a known key=value.
    if (!numbers(args, 1, 0, 0xFF, n) || !keyValues(args.mid(1), keys, fields))
        return error(QStringLiteral("event CODE [key=value ...]"));
    PanelEvent record;
    record.code = quint8(n[0]);
    // Fields go into a local record, so a bad value rejects the event before anything is pushed.
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        if (!setEventField(record, it.key(), it.value()))
            return error(QStringLiteral("bad value for ") + it.key());
    // A negative result means the log had no room; otherwise the number comes back as "ok NUMBER".
    const int pushed = sim.model().pushEvent(record);
    return pushed < 0 ? error(QStringLiteral("event log full")) : ok(QString::number(pushed));
}

QString ControlChannel::rawEvent(const QStringList &args)
{
    QList<qint64> n;
    // Each argument becomes one 16-bit register, with 1 to 125 of them in order.
    if (args.isEmpty() || args.size() > 125 || !numbers(args, args.size(), 0, 0xFFFF, n))
        return error(QStringLiteral("rawevent R0 R1 ... (1 to 125 registers)"));
    PanelEvent record;
    for (qint64 value : n)
        record.raw << quint16(value);
    const int pushed = sim.model().pushEvent(record);
    return pushed < 0 ? error(QStringLiteral("event log full")) : ok(QString::number(pushed));
}

QString ControlChannel::fault(const QStringList &args)
{
    // "clear" is matched, ignoring case, before any kind lookup.
    if (args.value(0).toLower() == QLatin1String("clear")) {
        sim.faults().clear();
        return ok();
    }
    const std::optional<FaultPlan::Kind> kind = FaultPlan::kindFromName(args.value(0));
    if (!kind)
        return error(QStringLiteral("unknown fault kind"));
    FaultPlan::Fault f;
    f.kind = *kind;
    QStringList rest = args.mid(1);
    // Exception and late need a first number: 1..255 for the code, 1..600000 ms for the delay.
    // That number fills both fields, and qMin keeps a large delay from wrapping in the byte.
    if (f.kind == FaultPlan::Kind::Exception || f.kind == FaultPlan::Kind::Late) {
        const std::optional<qint64> arg = number(rest.value(0));
        const qint64 high = f.kind == FaultPlan::Kind::Exception ? 0xFF : 600000;
        if (!arg || *arg < 1 || *arg > high)
            return error(FaultPlan::kindName(f.kind) + QStringLiteral(" needs a number"));
        f.exceptionCode = quint8(qMin<qint64>(*arg, 0xFF));
        f.delayMs = int(*arg);
        rest.removeFirst();
    } else if (f.kind == FaultPlan::Kind::Short && number(rest.value(0))) {
        const qint64 keep = *number(rest.takeFirst());
        if (keep < 0 || keep > 2000)
            return error(QStringLiteral("short keeps 0 to 2000 values"));
        f.keep = int(keep);
    }
    // Options may come in any order, and a later one overrides an earlier: "once times=5" ends
    // with 5.
    for (const QString &word : qAsConst(rest))
        if (!setFaultOption(f, word))
            return error(QStringLiteral("bad fault option ") + word);
    sim.faults().add(f);
    return ok();
}

QString ControlChannel::wire(const QStringList &args)
{
    if (args.value(0).toLower() == QLatin1String("off")) {
        // "off" installs a default-constructed WireTiming.
        sim.setWireTiming(WireTiming());
        return ok();
    }
    QList<qint64> n;
    // BAUD must be 1..10000000, and every further argument a number 0..1000000, though only BITS
    // and GAP_US are used. "wire 9600" gives bits 10 and gap -1; "wire 9600 11 500" gives 11 and
    // 500.
    if (!numbers(args, 1, 1, 10000000, n) || !numbers(args.mid(1), args.size() - 1, 0, 1000000, n))
        return error(QStringLiteral("wire BAUD [BITS] [GAP_US] | wire off"));
    const int bits = n.size() > 1 ? int(n[1]) : 10;
    const int gap = n.size() > 2 ? int(n[2]) : -1;
    sim.setWireTiming(WireTiming(quint32(n[0]), bits, gap));
    return ok();
}

QString ControlChannel::panelSetting(const QString &command, const QStringList &args)
{
    PanelModel &model = sim.model();
    QList<qint64> n;
    if (command == QLatin1String("counts")) {
        // counts needs all three numbers, each 0..65535.
        if (!numbers(args, 3, 0, 0xFFFF, n))
            return error(QStringLiteral("counts RELAYS ZONES PARTITIONS"));
        model.setCounts(quint16(n[0]), quint16(n[1]), quint16(n[2]));
        return ok();
    }
    struct Setting {
        qint64 high;
        std::function<void(qint64)> apply;
    };
    // Each entry pairs the highest accepted value with its setter. The table is rebuilt on every
    // call and captures model and sim by reference, so it lives only for this call.
    const QMap<QString, Setting> settings = {
        {"firmware", {0xFFFF, [&](qint64 v) { model.setFirmware(quint16(v)); }}},
        {"type", {0xFFFF, [&](qint64 v) { model.setDeviceType(quint16(v)); }}},
        {"unit", {247, [&](qint64 v) { sim.setUnit(quint8(v)); }}},
        {"eventbytes", {0xFFFF, [&](qint64 v) { model.setEventRecordBytes(quint16(v)); }}},
        {"nextevent", {0xFFFF, [&](qint64 v) { model.setNextEventNumber(quint16(v)); }}},
        {"clockwritable", {1, [&](qint64 v) { model.setClockWritable(v != 0); }}},
        {"onezone", {600000, [&](qint64 v) { model.setOneZoneDelay(int(v)); }}},
        {"delay", {600000, [&](qint64 v) { sim.setReplyDelay(int(v)); }}},
    };
    const auto found = settings.find(command);
    if (found == settings.end())
        return error(QStringLiteral("unknown command ") + command + QStringLiteral(" (see help)"));
    // The lower bound is 0 for every setting, so "unit 248" and "unit -1" are both refused.
    if (!numbers(args, 1, 0, found->high, n))
        return error(command + QStringLiteral(" needs a number up to ") +
                     QString::number(found->high));
    found->apply(n[0]);
    return ok();
}

QString ControlChannel::status() const
{
    const RequestLog &log = sim.log();
    return ok(QStringLiteral("unread=%1 acknowledged=%2 requests=%3 overlaps=%4 maxinflight=%5 "
                             "rejected=%6 tcp=%7 udp=%8")
                  .arg(sim.model().unread())
                  .arg(sim.model().acknowledgedCount())
                  .arg(log.total())
                  .arg(log.overlapCount())
                  .arg(log.maxInFlight())
                  .arg(sim.rejectedFrames())
                  .arg(sim.tcpPort())
                  .arg(sim.udpPort()));
}

QString ControlChannel::takeLog()
{
    QStringList lines;
    const QList<RequestLog::Entry> entries = sim.log().entries();
    for (const RequestLog::Entry &entry : entries) {
        // Entries already printed are skipped by serial.
        if (entry.serial < logShown)
            continue;
        // Stops at the first entry still pending, so finished ones after it wait until it
        // completes and the printed lines stay in order.
        if (entry.outcome == RequestLog::Outcome::Pending)
            break;
        lines << RequestLog::describe(entry);
        logShown = entry.serial + 1;
    }
    // The last line counts the entries printed: two entries give three lines ending "ok 2".
    lines << ok(QString::number(lines.size()));
    return lines.join('\n');
}
