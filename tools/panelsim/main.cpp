// The panel simulator as a tool: a simulated panel interface on Modbus TCP,
// RTU in UDP datagrams and/or RTU on a serial line, steered from standard
// input. The chosen ports are printed on standard output before "ready".
#include "panel/model/ConfigC2000PP.h"
#include "tools/panelsim/ControlChannel.h"
#include "tools/panelsim/PanelSimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <optional>

namespace {

struct Endpoint {
    QHostAddress address;
    quint16 port = 0;
};

// "PORT" or "ADDRESS:PORT"; the address defaults to the loopback.
std::optional<Endpoint> endpoint(const QString &text)
{
    const int colon = text.lastIndexOf(':');
    Endpoint result;
    result.address = QHostAddress(QHostAddress::LocalHost);
    if (colon >= 0 && !result.address.setAddress(text.left(colon)))
        return std::nullopt;
    bool ok = false;
    // An empty port such as "host:" fails toUInt and is rejected.
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 0xFFFF)
        return std::nullopt;
    result.port = quint16(port);
    return result;
}

void say(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Flushing after each line lets a process reading through a pipe see the line at once, rather
    // than after stdout's buffer fills.
    fflush(stdout);
}

int fail(const QString &why)
{
    fprintf(stderr, "zelvan-panelsim: %s\n", qPrintable(why));
    // Every setup failure ends the process with exit code 2.
    return 2;
}

std::optional<QSerialPort::Parity> parity(const QString &name)
{
    if (name == QLatin1String("none"))
        return QSerialPort::NoParity;
    if (name == QLatin1String("even"))
        return QSerialPort::EvenParity;
    if (name == QLatin1String("odd"))
        return QSerialPort::OddParity;
    return std::nullopt;
}

// Numeric options, each within its range; false names the bad one in `bad`.
bool applyNumbers(const QCommandLineParser &parser, PanelSimulator &sim, QString &bad)
{
    // Each entry pairs an option with its upper bound and the setter that applies it; options not
    // given keep the simulator's own values.
    struct Setting {
        const char *name;
        uint high;
        std::function<void(uint)> apply;
    };
    PanelModel &model = sim.model();
    const Setting settings[] = {
        {"unit", 247, [&](uint v) { sim.setUnit(quint8(v)); }},
        {"firmware", 0xFFFF, [&](uint v) { model.setFirmware(quint16(v)); }},
        {"type", 0xFFFF, [&](uint v) { model.setDeviceType(quint16(v)); }},
        {"reply-delay", 600000, [&](uint v) { sim.setReplyDelay(int(v)); }},
        {"onezone-delay", 600000, [&](uint v) { model.setOneZoneDelay(int(v)); }},
    };
    for (const Setting &s : settings) {
        if (!parser.isSet(s.name))
            continue;
        bool ok = false;
        // Base 0 accepts C-style prefixes, so "0x1F" gives 31; a value above the bound, such as
        // unit 248, fails.
        const uint value = parser.value(s.name).toUInt(&ok, 0);
        if (!ok || value > s.high) {
            bad = s.name;
            return false;
        }
        s.apply(value);
    }
    return true;
}

bool loadImage(const QString &path, PanelModel &model, QString &why)
{
    ConfigC2000PP config;
    if (!config.load(path)) {
        why = config.errorText;
        return false;
    }
    if (!model.setImage(config.image)) {
        // A false return from setImage is reported as an image that is too short.
        why = QStringLiteral("the image is shorter than 4224 bytes");
        return false;
    }
    return true;
}

std::optional<SerialFront::Settings> serialSettings(const QCommandLineParser &parser)
{
    SerialFront::Settings settings;
    bool ok = false;
    settings.baudRate = parser.value("baud").toInt(&ok);
    const std::optional<QSerialPort::Parity> p = parity(parser.value("parity"));
    const QString stop = parser.value("stop-bits");
    // Only "1" or "2" is accepted for --stop-bits, and the baud rate must be a positive integer.
    if (!ok || settings.baudRate <= 0 || !p || (stop != "1" && stop != "2"))
        return std::nullopt;
    settings.parity = *p;
    settings.stopBits = stop == "2" ? QSerialPort::TwoStop : QSerialPort::OneStop;
    return settings;
}

QString startTcp(const QString &where, PanelSimulator &sim)
{
    const std::optional<Endpoint> at = endpoint(where);
    if (!at || !sim.listenTcp(at->address, at->port))
        return QStringLiteral("cannot listen on TCP %1: %2").arg(where, sim.errorString());
    say(QStringLiteral("tcp %1 %2").arg(at->address.toString()).arg(sim.tcpPort()));
    return QString();
}

QString startUdp(const QString &where, PanelSimulator &sim)
{
    const std::optional<Endpoint> at = endpoint(where);
    if (!at || !sim.listenUdp(at->address, at->port))
        return QStringLiteral("cannot bind UDP %1: %2").arg(where, sim.errorString());
    say(QStringLiteral("udp %1 %2").arg(at->address.toString()).arg(sim.udpPort()));
    return QString();
}

QString startSerial(const QCommandLineParser &parser, PanelSimulator &sim)
{
    const std::optional<SerialFront::Settings> settings = serialSettings(parser);
    const QString device = parser.value("serial");
    if (!settings)
        return QStringLiteral("bad --baud, --parity or --stop-bits");
    if (!sim.openSerial(device, *settings))
        return QStringLiteral("cannot open %1: %2").arg(device, sim.errorString());
    say(QStringLiteral("serial %1").arg(device));
    return QString();
}

QString startTransports(const QCommandLineParser &parser, PanelSimulator &sim)
{
    // Transports start in the order TCP, UDP, serial, and the first failure stops the rest; main
    // then exits with that message.
    QString failure;
    if (parser.isSet("tcp"))
        failure = startTcp(parser.value("tcp"), sim);
    if (failure.isEmpty() && parser.isSet("udp"))
        failure = startUdp(parser.value("udp"), sim);
    if (failure.isEmpty() && parser.isSet("serial"))
        failure = startSerial(parser, sim);
    return failure;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelvan-panelsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated panel interface (Modbus slave) for tests and trial runs.\n"
                       "Prints \"tcp ADDRESS PORT\", \"udp ADDRESS PORT\", \"serial DEVICE\" for "
                       "what it opened, then \"ready\".\n\n") +
        ControlChannel::help());
    parser.addHelpOption();
    parser.addOptions({
        {"tcp", "Modbus TCP on [ADDRESS:]PORT (port 0: a free one).", "endpoint"},
        {"udp", "RTU in UDP datagrams, as behind a serial-to-UDP converter, on [ADDRESS:]PORT.",
         "endpoint"},
        {"serial", "RTU on a serial device (e.g. one end of a socat pty pair).", "device"},
        {"baud", "Serial baud rate.", "rate", "9600"},
        {"parity", "Serial parity: none, even or odd.", "parity", "none"},
        {"stop-bits", "Serial stop bits: 1 or 2.", "bits", "1"},
        {"unit",
         "Modbus unit address of the panel. Unless it is 0, requests to unit 0 are "
         "broadcasts: carried out, never answered.",
         "address", "1"},
        {"firmware", "Firmware version reported at 46153.", "version", "201"},
        {"type", "Device type reported at 46152.", "type", "36"},
        {"image",
         "Configuration image to serve (configPP.cnu text form); default: the "
         "built-in fixture.",
         "file"},
        {"reply-delay", "Delay before every reply.", "ms", "0"},
        {"wire-baud", "Add the wire time of a serial line at this baud rate to every reply.",
         "rate"},
        {"onezone-delay", "Time a one-zone ADC or counter reading takes.", "ms", "300"},
        {"verbose", "Write every finished request to standard error."},
        {"no-control", "Ignore standard input (run until killed)."},
    });
    parser.process(app);

    PanelSimulator sim;
    QString why;
    if (!applyNumbers(parser, sim, why))
        return fail(QStringLiteral("bad value for --") + why);
    if (parser.isSet("image") && !loadImage(parser.value("image"), sim.model(), why))
        return fail(QStringLiteral("cannot use %1: %2").arg(parser.value("image"), why));
    if (parser.isSet("wire-baud")) {
        // Text that is not a number also yields 0, so it is rejected along with an explicit 0.
        const uint baud = parser.value("wire-baud").toUInt();
        if (baud == 0)
            return fail(QStringLiteral("bad value for --wire-baud"));
        // A start bit, 8 data bits and a stop bit make 10 bits per character; a parity bit or a
        // second stop bit raises this to 11.
        const bool extraBit = parser.value("parity") != "none" || parser.value("stop-bits") == "2";
        sim.setWireTiming(WireTiming(baud, extraBit ? 11 : 10));
    }
    // This is checked before any port is opened, so a run with no transport prints nothing to
    // standard output.
    if (!parser.isSet("tcp") && !parser.isSet("udp") && !parser.isSet("serial"))
        return fail(QStringLiteral("give at least one of --tcp, --udp, --serial"));
    const QString failure = startTransports(parser, sim);
    if (!failure.isEmpty())
        return fail(failure);

    if (parser.isSet("verbose")) {
        QObject::connect(&sim.log(), &RequestLog::requestFinished, &app,
                         [](const RequestLog::Entry &entry) {
                             fprintf(stderr, "%s\n", qPrintable(RequestLog::describe(entry)));
                         });
    }
    ControlChannel control(sim);
    // The connection is queued, so quit runs from the event loop rather than inside the control
    // channel's own handler.
    QObject::connect(&control, &ControlChannel::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // With --no-control, standard input is left unread and the process runs until it is killed.
    if (!parser.isSet("no-control"))
        control.listen(0);
    // "ready" follows every transport line, so a reader can treat the lines before it as the
    // complete list of endpoints.
    say(QStringLiteral("ready"));
    return app.exec();
}
