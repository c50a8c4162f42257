// The packed form of a scenario: what the configuration tool's own packing
// (Qt's compression) gives unpacks here, anything else is refused without
// trusting the length it claims, and the built-in example is what the
// resource holds.
#include "fronts/scenario/ScenarioPacking.h"

#include <QFile>
#include <QtEndian>
#include <QtTest>

namespace {

QByteArray withLength(quint32 length, const QByteArray &stream)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(length, bytes.data());
    return bytes + stream;
}

// The zlib stream of Qt's packing, without its length.
QByteArray zlibOf(const QByteArray &bytes)
{
    return qCompress(bytes).mid(4);
}

} // namespace

Q_DECLARE_METATYPE(ScenarioPacking::Unpacked)

class TestScenarioPacking : public QObject {
    Q_OBJECT

private slots:
    void toolsPackingUnpacks_data();
    void toolsPackingUnpacks();
    void refused_data();
    void refused();
    void builtInExample();
};

void TestScenarioPacking::toolsPackingUnpacks_data()
{
    QTest::addColumn<QByteArray>("packed");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << qCompress(QByteArray()) << QString();
    QTest::newRow("Latin") << qCompress("orvik.writeLog('a');\r\n") << "orvik.writeLog('a');\r\n";
    QTest::newRow("Cyrillic") << ScenarioPacking::pack("// зона 5\n") << "// зона 5\n";
    QTest::newRow("cut at zero byte") << qCompress(QByteArray("a = 1;\0b = 2;", 13)) << "a = 1;";
    QTest::newRow("best compression")
        << qCompress(QByteArray(100000, 'x'), 9) << QString(100000, 'x');
    QTest::newRow("length claimed short") << withLength(1, zlibOf("abcdef")) << "abcdef";
    QTest::newRow("length claimed huge") << withLength(0x7FFFFFFF, zlibOf("abc")) << "abc";
    QTest::newRow("at the limit") << qCompress(QByteArray(ScenarioPacking::maxTextBytes, ' '))
                                  << QString(ScenarioPacking::maxTextBytes, ' ');
}

// The length in front is a hint only: it never decides what is allocated.
void TestScenarioPacking::toolsPackingUnpacks()
{
    QFETCH(QByteArray, packed);
    QFETCH(QString, text);
    QString unpacked = QStringLiteral("before");
    QCOMPARE(ScenarioPacking::unpack(packed, unpacked), ScenarioPacking::Unpacked::Ok);
    QCOMPARE(unpacked, text);
}

void TestScenarioPacking::refused_data()
{
    QTest::addColumn<QByteArray>("packed");
    QTest::addColumn<ScenarioPacking::Unpacked>("result");
    using U = ScenarioPacking::Unpacked;
    const QByteArray whole = qCompress("orvik.writeLog('a');");
    QTest::newRow("nothing") << QByteArray() << U::Invalid;
    QTest::newRow("three bytes") << QByteArray(3, '\0') << U::Invalid;
    QTest::newRow("length only") << withLength(5, QByteArray()) << U::Invalid;
    QTest::newRow("not zlib") << withLength(5, "hello") << U::Invalid;
    QTest::newRow("cut short") << whole.left(whole.size() - 5) << U::Invalid;
    QTest::newRow("checksum broken")
        << whole.left(whole.size() - 1) + char(whole.back() ^ 1) << U::Invalid;
    QTest::newRow("raw deflate") << withLength(3, QByteArray::fromHex("4b4c4a0600")) << U::Invalid;
    QTest::newRow("one byte over the limit")
        << qCompress(QByteArray(ScenarioPacking::maxTextBytes + 1, ' ')) << U::TooLarge;
    QTest::newRow("64 MiB of zeros")
        << withLength(16, zlibOf(QByteArray(64 << 20, '\0'))) << U::TooLarge;
}

void TestScenarioPacking::refused()
{
    QFETCH(QByteArray, packed);
    QFETCH(ScenarioPacking::Unpacked, result);
    QString text = QStringLiteral("kept");
    QCOMPARE(ScenarioPacking::unpack(packed, text), result);
    QCOMPARE(text, QStringLiteral("kept"));
}

// The example as the program holds it, with its CR LF line ends, every line
// a comment; packed without its carriage returns.
void TestScenarioPacking::builtInExample()
{
    const QByteArray packed = ScenarioPacking::builtInExample();
    QFile resource(QStringLiteral(":/resources/script.sj"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    const QByteArray bytes = resource.readAll();
    QVERIFY(bytes.endsWith("\r\n"));
    const QList<QByteArray> lines = bytes.split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        QVERIFY2(lines.at(i).endsWith('\r'), qPrintable(QString::number(i + 1)));
        QVERIFY2(lines.at(i).startsWith("//"), qPrintable(QString::number(i + 1)));
    }
    QCOMPARE(qUncompress(packed), QByteArray(bytes).replace("\r", ""));
    QString text;
    QCOMPARE(ScenarioPacking::unpack(packed, text), ScenarioPacking::Unpacked::Ok);
    QVERIFY(text.contains(QStringLiteral("orvik.signalUpdateSh.connect")));
}

QTEST_GUILESS_MAIN(TestScenarioPacking)
#include "tst_scenariopacking.moc"
