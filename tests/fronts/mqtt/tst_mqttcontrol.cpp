// What the MQTT front writes on its topics and what it reads from the
// control topics: the topics themselves, the payloads, and the commands
// taken from broker messages, malformed ones included.
#include "fronts/mqtt/MqttControl.h"
#include "fronts/mqtt/MqttPayload.h"
#include "fronts/mqtt/MqttTopics.h"

#include <QtTest>

using Kind = MqttTopics::Kind;
using Target = MqttControl::Target;

// Registered so an optional command can be a data column. QTEST then compares it with
// std::optional's ==, which needs MqttControl's own ==.
Q_DECLARE_METATYPE(std::optional<MqttControl>)

namespace {

std::optional<MqttControl> zone(quint16 nSh, quint8 code)
{
    return MqttControl{Target::Zone, nSh, code};
}

std::optional<MqttControl> part(quint16 nPart, quint8 code)
{
    return MqttControl{Target::Partition, nPart, code};
}

std::optional<MqttControl> relay(quint16 nRl, bool on)
{
    // A relay command carries its state as code 1 for on and 0 for off.
    return MqttControl{Target::Relay, nRl, quint8(on ? 1 : 0)};
}

// The expected value for every row that parse() must reject.
const std::optional<MqttControl> none;

} // namespace

class TestMqttControl : public QObject {
    Q_OBJECT

private slots:
    void topics_data();
    void topics();
    void storedBase_data();
    void storedBase();
    void payloads_data();
    void payloads();
    void commands_data();
    void commands();
};

void TestMqttControl::topics_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<int>("kind");
    QTest::addColumn<uint>("number");
    QTest::addColumn<QString>("topic");

    // Topics are built as base, object kind, "state" or "control", then the number in decimal
    // without padding.
    QTest::newRow("zone state") << "pp" << int(Kind::ZoneState) << 5u << "pp/zone/state/5";
    QTest::newRow("partition state") << "pp" << int(Kind::PartState) << 64u << "pp/part/state/64";
    QTest::newRow("relay state") << "pp" << int(Kind::RelayState) << 255u << "pp/relay/state/255";
    QTest::newRow("ADC") << "pp" << int(Kind::ZoneAdc) << 12u << "pp/zone/adc/12";
    QTest::newRow("counter") << "pp" << int(Kind::ZoneCounter) << 7u << "pp/zone/counter/7";
    QTest::newRow("zone control") << "obj/1" << int(Kind::ZoneControl) << 512u
                                  << "obj/1/zone/control/512";
    QTest::newRow("partition control")
        << "obj" << int(Kind::PartControl) << 2u << "obj/part/control/2";
    QTest::newRow("relay control")
        << "obj" << int(Kind::RelayControl) << 3u << "obj/relay/control/3";
    QTest::newRow("everything cleared") << "pp" << int(Kind::ZoneState) << 0u << "pp/zone/state/0";
    // Taken as stored: only the configuration command simplifies.
    QTest::newRow("blanks kept") << " pp " << int(Kind::ZoneState) << 1u << " pp /zone/state/1";
    // An empty base is used as it is, which leaves the topic starting with a slash.
    QTest::newRow("empty base") << "" << int(Kind::ZoneState) << 1u << "/zone/state/1";
    // A base holding a wildcard or a NUL cannot appear in a topic, and falls back to "pp"; the
    // three rows below show this.
    QTest::newRow("single-level wildcard")
        << "p+" << int(Kind::ZoneState) << 1u << "pp/zone/state/1";
    QTest::newRow("multi-level wildcard")
        << "site/#" << int(Kind::ZoneControl) << 1u << "pp/zone/control/1";
    QTest::newRow("NUL") << QString("a") + QChar(0) << int(Kind::ZoneState) << 1u
                         << "pp/zone/state/1";
}

void TestMqttControl::topics()
{
    QFETCH(QString, base);
    QFETCH(int, kind);
    QFETCH(uint, number);
    // The base goes to the constructor, and each topic is derived from it with the kind and
    // number.
    QTEST(MqttTopics(base).topic(Kind(kind), number), "topic");
}

void TestMqttControl::storedBase_data()
{
    QTest::addColumn<QString>("received");
    QTest::addColumn<QString>("stored");

    // storedBase() trims the received base and folds inner runs of whitespace into one space. An
    // empty or blank result, or one holding a wildcard, becomes "pp".
    QTest::newRow("plain") << "site"
                           << "site";
    QTest::newRow("blanks") << "   "
                            << "pp";
    QTest::newRow("empty") << ""
                           << "pp";
    QTest::newRow("trimmed and folded") << " \tmy \n  site "
                                        << "my site";
    QTest::newRow("wildcard") << " a/+/b "
                              << "pp";
    QTest::newRow("Cyrillic") << QString::fromUtf8(" объект ") << QString::fromUtf8("объект");
}

void TestMqttControl::storedBase()
{
    QFETCH(QString, received);
    QTEST(MqttTopics::storedBase(received), "stored");
}

void TestMqttControl::payloads_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("expected");

    // State and relay payloads are plain decimal text, with relays as 1 or 0.
    QTest::newRow("state") << MqttPayload::state(24) << "24";
    QTest::newRow("state 0") << MqttPayload::state(0) << "0";
    QTest::newRow("relay on") << MqttPayload::relay(true) << "1";
    QTest::newRow("relay off") << MqttPayload::relay(false) << "0";
    QTest::newRow("ADC, a half") << MqttPayload::adc(12.5) << "12.5";
    QTest::newRow("ADC, whole") << MqttPayload::adc(-3) << "-3";
    // ADC values keep six significant digits and switch to exponent form for large or small
    // magnitudes, so 1234567 becomes 1.23457e+06.
    QTest::newRow("ADC, six digits") << MqttPayload::adc(1234567) << "1.23457e+06";
    QTest::newRow("ADC, small") << MqttPayload::adc(0.00001234) << "1.234e-05";
    // Counters cover the whole unsigned 64-bit range, up to 2^64−1.
    QTest::newRow("counter, 64 bits")
        << MqttPayload::counter(18446744073709551615ull) << "18446744073709551615";
}

void TestMqttControl::payloads()
{
    QFETCH(QString, payload);
    QTEST(payload, "expected");
}

void TestMqttControl::commands_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<std::optional<MqttControl>>("expected");

    // For zones only the codes 24, 109, 111 and 112 are taken. Every other code, anything that is
    // not a plain decimal integer, and any value above a byte give no command.
    QTest::newRow("arm zone") << "pp/zone/control/5"
                              << "24" << zone(5, 24);
    QTest::newRow("leading zero") << "pp/zone/control/5"
                                  << "024" << zone(5, 24);
    QTest::newRow("disarm") << "pp/zone/control/5"
                            << "109" << zone(5, 109);
    QTest::newRow("monitoring on") << "pp/zone/control/5"
                                   << "111" << zone(5, 111);
    QTest::newRow("monitoring off") << "pp/zone/control/512"
                                    << "112" << zone(512, 112);
    // Leading zeros are accepted in the object number as well as in the payload.
    QTest::newRow("zone number with zeros") << "pp/zone/control/007"
                                            << "24" << zone(7, 24);
    QTest::newRow("other code") << "pp/zone/control/5"
                                << "25" << none;
    QTest::newRow("code beyond a byte") << "pp/zone/control/5"
                                        << "280" << none;
    QTest::newRow("word") << "pp/zone/control/5"
                          << "arm" << none;
    QTest::newRow("empty payload") << "pp/zone/control/5"
                                   << "" << none;
    QTest::newRow("fraction") << "pp/zone/control/5"
                              << "24.0" << none;
    QTest::newRow("hexadecimal") << "pp/zone/control/5"
                                 << "0x18" << none;
    // Zone numbers are limited to 16 bits, so 65536 is rejected while 512 is taken.
    QTest::newRow("zone beyond 16 bits") << "pp/zone/control/65536"
                                         << "24" << none;
    QTest::newRow("no zone number") << "pp/zone/control/"
                                    << "24" << none;
    QTest::newRow("zone word") << "pp/zone/control/five"
                               << "24" << none;
    // Topic matching is case-sensitive, so "PP" does not match the "pp" base.
    QTest::newRow("letter case") << "PP/zone/control/5"
                                 << "24" << none;
    QTest::newRow("state topic") << "pp/zone/state/5"
                                 << "24" << none;
    // Partition numbers must fit a byte (255 is taken, 258 is not), and codes 109 and 24 are taken
    // while 1 is not.
    QTest::newRow("partition") << "pp/part/control/2"
                               << "109" << part(2, 109);
    QTest::newRow("partition 255") << "pp/part/control/255"
                                   << "24" << part(255, 24);
    QTest::newRow("partition beyond a byte") << "pp/part/control/258"
                                             << "24" << none;
    QTest::newRow("partition, bad code") << "pp/part/control/2"
                                         << "1" << none;
    // A relay payload must be exactly "1" or "0". Unlike zone codes, a leading zero or blank is
    // refused.
    QTest::newRow("relay on") << "pp/relay/control/3"
                              << "1" << relay(3, true);
    QTest::newRow("relay off") << "pp/relay/control/3"
                               << "0" << relay(3, false);
    QTest::newRow("relay, word") << "pp/relay/control/3"
                                 << "true" << none;
    QTest::newRow("relay, leading zero") << "pp/relay/control/3"
                                         << "01" << none;
    QTest::newRow("relay, blank") << "pp/relay/control/3"
                                  << " 1" << none;
    QTest::newRow("relay, arm code") << "pp/relay/control/3"
                                     << "24" << none;
    QTest::newRow("relay beyond a byte") << "pp/relay/control/259"
                                         << "1" << none;
    // A control topic under any base other than the parser's own gives no command.
    QTest::newRow("other base") << "qq/zone/control/5"
                                << "24" << none;
}

void TestMqttControl::commands()
{
    QFETCH(QString, topic);
    QFETCH(QString, payload);
    // A default-constructed MqttTopics is the base these rows match, so their "pp" topics are
    // taken and "qq" is not.
    QTEST(MqttControl::parse(MqttTopics(), topic, payload), "expected");
}

QTEST_GUILESS_MAIN(TestMqttControl)
#include "tst_mqttcontrol.moc"
