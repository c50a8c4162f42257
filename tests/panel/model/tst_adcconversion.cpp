/*
 * Checks how ADC readings in 8.8 fixed-point form become a number and display text, first from a
 * selector byte alone and then from a zone looked up in a configuration. Each data row pairs a
 * selector and a raw 16-bit word with the expected value and text. The zone test builds a
 * configuration from registers, so that the zone's number on its device picks the selector. It
 * falls back to the signed reading when the zone is 0, lies outside the configuration or no
 * configuration is given.
 */
#include "panel/model/AdcConversion.h"
#include "panel/model/ConfigC2000PP.h"

#include <QtTest>

using namespace AdcConversion;

class TestAdcConversion : public QObject {
    Q_OBJECT

private slots:
    void conversion_data();
    void conversion();
    void zoneSelector_data();
    void zoneSelector();
};

void TestAdcConversion::conversion_data()
{
    QTest::addColumn<int>("selector");
    QTest::addColumn<int>("raw");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    // The high byte is the whole part and the low byte counts 1/256ths, so 0x1900 is 25. Selectors
    // 5 and 6 read the word as unsigned, while 0, 4 and 7 read it as signed, so 0xE700 is
    // 59136/256 = 231 or −6400/256 = −25.
    QTest::newRow("whole positive") << 0 << 0x1900 << 25.0 << "25";
    QTest::newRow("whole negative") << 0 << 0xE700 << -25.0 << "-25";
    QTest::newRow("whole unsigned 5") << 5 << 0xE700 << 231.0 << "231";
    QTest::newRow("whole unsigned 6") << 6 << 0xE700 << 231.0 << "231";
    QTest::newRow("whole signed 4") << 4 << 0xE700 << -25.0 << "-25";
    QTest::newRow("whole signed 7") << 7 << 0xE700 << -25.0 << "-25";
    QTest::newRow("whole lowest") << 0 << 0x8000 << -128.0 << "-128";
    QTest::newRow("whole highest unsigned") << 5 << 0xFF00 << 255.0 << "255";
    QTest::newRow("zero") << 0 << 0x0000 << 0.0 << "0";
    // Whole values print with no decimals and others with three: 0x0180 is 384/256 = 1.5, shown as
    // "1.500", and 0x0001 is 0.0039…, rounded to "0.004".
    QTest::newRow("fraction") << 0 << 0x0180 << 1.5 << "1.500";
    QTest::newRow("negative fraction") << 0 << 0xFF80 << -0.5 << "-0.500";
    QTest::newRow("fraction unsigned") << 5 << 0xFF80 << 255.5 << "255.500";
    QTest::newRow("smallest step") << 0 << 0x0001 << 1.0 / 256 << "0.004";
    QTest::newRow("most negative") << 0 << 0x8001 << -32767.0 / 256 << "-127.996";
    // Read unsigned, 0x8001 is 32769, giving 128.004, just above the top of the signed range.
    QTest::newRow("past signed range") << 6 << 0x8001 << 32769.0 / 256 << "128.004";
}

void TestAdcConversion::conversion()
{
    QFETCH(int, selector);
    QFETCH(int, raw);
    // The int columns are narrowed, so 0xE700 arrives as the qint16 −6400, and the unsigned
    // selectors must reinterpret those bits.
    QTEST(convertAdc(quint8(selector), qint16(raw)), "value");
    QTEST(adcText(quint8(selector), qint16(raw)), "text");
}

void TestAdcConversion::zoneSelector_data()
{
    QTest::addColumn<bool>("withConfig");
    QTest::addColumn<int>("nSh");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("zone 5th on its device") << true << 1 << 231.0 << "231";
    QTest::newRow("zone 6th on its device") << true << 3 << 231.0 << "231";
    QTest::newRow("zone 1st on its device") << true << 2 << -25.0 << "-25";
    QTest::newRow("zone outside the configuration") << true << 600 << -25.0 << "-25";
    QTest::newRow("zone 0") << true << 0 << -25.0 << "-25";
    QTest::newRow("no configuration") << false << 1 << -25.0 << "-25";
}

void TestAdcConversion::zoneSelector()
{
    QFETCH(bool, withConfig);
    QFETCH(int, nSh);
    ConfigC2000PP config;
    // Register 4·(nSh−1) + 1 holds the zone's number on its device.
    config.setRegisters(1, {5});
    config.setRegisters(5, {1});
    config.setRegisters(9, {6});
    const ConfigC2000PP *given = withConfig ? &config : nullptr;
    // The rows expect zone 1 (number 5) and zone 3 (number 6) to read unsigned, and zone 2, zones
    // 0 and 600 and a null configuration to read signed.
    QTEST(convertShAdc(quint16(nSh), qint16(0xE700), given), "value");
    QTEST(shAdcText(quint16(nSh), qint16(0xE700), given), "text");
}

QTEST_APPLESS_MAIN(TestAdcConversion)
#include "tst_adcconversion.moc"
