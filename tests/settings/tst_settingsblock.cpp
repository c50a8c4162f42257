// The settings block of the backup: its bytes are keys and Qt variants back
// to back, a block comes back as the same keys and values and merges into
// another INI file, and a damaged or crafted block (from the network) is
// refused whole, leaving the file byte for byte as it was, with one critical
// message that names the file and none of the values.
#include "settings/SettingsBlock.h"

#include <QDateTime>
#include <QFile>
#include <QRect>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Critical and fatal message texts since init(); refused() expects exactly one per refusal.
QStringList g_messages;

void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        g_messages << text;
}

// What Qt's own writer makes of the given values, one after the other.
template <typename... Values> QByteArray plainStream(const Values &...values)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    // The stream version is fixed, so the expected bytes do not change with the Qt version in use.
    out.setVersion(QDataStream::Qt_5_13);
    (out << ... << values);
    return data;
}

// UTF-8 codec, so Cyrillic keys and values survive a write and a reread.
std::unique_ptr<QSettings> openIni(const QString &path)
{
    auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    settings->setIniCodec("UTF-8");
    return settings;
}

// Raw file bytes, used to show that a refused or empty block leaves the file unchanged.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Qt's variant comparison converts, so "5" would equal 5.
bool sameValue(const QVariant &a, const QVariant &b)
{
    // The types must match too, so an int read back as a string fails here.
    return a.userType() == b.userType() && a == b;
}

// The value of the sound pair; no refusal message may contain it.
const QString secret = QStringLiteral("секрет-1");

// A registered type that Qt's own reader would load by its name.
struct Probe {
    qint32 value = 0;
};

// These operators, registered in initTestCase(), let Qt write Probe inside a variant by its type
// name, so the "user type" row holds a real registered user type.
QDataStream &operator<<(QDataStream &out, const Probe &probe)
{
    return out << probe.value;
}

QDataStream &operator>>(QDataStream &in, Probe &probe)
{
    return in >> probe.value;
}

// A sound first pair, so a refusal shows that nothing before the fault is set
// either.
QByteArray soundPair()
{
    // A pair that parse() accepts on its own, which refused() checks before each row.
    return plainStream(QStringLiteral("Connection/PWD1"), QVariant(secret));
}

QByteArray afterKey(const char *hex)
{
    // The sound pair, then key "a", then raw hex as the start of its variant, so each row damages
    // only that value.
    return soundPair() + plainStream(QStringLiteral("a")) + QByteArray::fromHex(hex);
}

} // namespace

Q_DECLARE_METATYPE(Probe)

class TestSettingsBlock : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void wireForm();
    void acceptedTypes_data();
    void acceptedTypes();
    void emptyKeyIsNotSet();
    void emptyBlockChangesNothing();
    void refused_data();
    void refused();
    void nullSettings();

private:
    std::unique_ptr<QTemporaryDir> dir;
    QtMessageHandler previousHandler = nullptr;
};

void TestSettingsBlock::initTestCase()
{
    // Without this registration, plainStream could not write the Probe variant in the "user type"
    // row.
    qRegisterMetaTypeStreamOperators<Probe>("Probe");
}

void TestSettingsBlock::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    g_messages.clear();
    // The previous handler is kept so cleanup() can restore it, rather than forcing Qt's default.
    previousHandler = qInstallMessageHandler(collect);
}

void TestSettingsBlock::cleanup()
{
    qInstallMessageHandler(previousHandler);
    // Removes the temporary directory after each test.
    dir.reset();
}

void TestSettingsBlock::roundTrip_data()
{
    QTest::addColumn<bool>("reopen");
    // Values as set in the running server, and as the file gives them back.
    QTest::newRow("in session") << false;
    // After reopening, values come from the INI text, so types can differ from those set in
    // memory; the block must carry whatever the settings give back.
    QTest::newRow("from the file") << true;
}

void TestSettingsBlock::roundTrip()
{
    QFETCH(bool, reopen);
    const QString sourcePath = dir->filePath("source.ini");
    auto source = openIni(sourcePath);
    source->setValue("Connection/Host", QStringLiteral("Склад №2"));
    // A byte array with a zero byte and a high byte, which a text encoding would not keep.
    source->setValue("Connection/PWD1", QByteArray("\x00\x01\xfe"
                                                   "ab",
                                                   5));
    source->setValue("Port/BaudRate", 9600);
    source->setValue("Port/On", true);
    source->setValue("Mail/To", QStringList{"a@example.org", QStringLiteral("дежурный")});
    source->setValue("Title", QStringLiteral("верх"));
    source->sync();
    if (reopen)
        source = openIni(sourcePath);

    // The block must parse back to every key, in allKeys() order, with the same type and value as
    // the source.
    const QByteArray block = SettingsBlock::settingsToByteArray(source.get());
    const std::optional<SettingsBlock::Pairs> pairs = SettingsBlock::parse(block);
    QVERIFY(pairs);
    QStringList keys;
    for (const auto &pair : *pairs) {
        keys << pair.first;
        QVERIFY2(sameValue(pair.second, source->value(pair.first)), qPrintable(pair.first));
    }
    QCOMPARE(keys, source->allKeys());

    const QString targetPath = dir->filePath("target.ini");
    auto target = openIni(targetPath);
    // BaudRate is overwritten by the block, and Other/Keep must survive, so the block is merged
    // into the file rather than replacing it.
    target->setValue("Port/BaudRate", 1200);
    target->setValue("Other/Keep", QStringLiteral("да"));
    target->sync();
    QVERIFY(SettingsBlock::settingsFromByteArray(target.get(), block));
    target.reset();

    const auto written = openIni(targetPath);
    const auto expected = openIni(sourcePath);
    QCOMPARE(written->value("Other/Keep"), QVariant(QStringLiteral("да")));
    for (const QString &key : expected->allKeys())
        QVERIFY2(sameValue(written->value(key), expected->value(key)), qPrintable(key));
    // The target holds every source key plus Other/Keep, and nothing else.
    QCOMPARE(written->allKeys().size(), expected->allKeys().size() + 1);
    QVERIFY(g_messages.isEmpty());
}

void TestSettingsBlock::wireForm()
{
    auto settings = openIni(dir->filePath("tiny.ini"));
    settings->setValue("a", 5);
    settings->setValue("b/c", QStringLiteral("й"));
    // Key (QString: byte count, UTF-16), then the variant: type id, null
    // flag, value.
    const QByteArray expected = QByteArray::fromHex("00000002 0061"
                                                    "00000002 00 00000005"
                                                    "00000006 0062 002f 0063"
                                                    "0000000a 00 00000002 0439");
    // Hex with spaces, so a mismatch shows which bytes differ.
    QCOMPARE(SettingsBlock::settingsToByteArray(settings.get()).toHex(' '), expected.toHex(' '));

    const std::optional<SettingsBlock::Pairs> pairs = SettingsBlock::parse(expected);
    QVERIFY(pairs);
    QCOMPARE(pairs->size(), 2);
    QCOMPARE(pairs->at(0).first, QStringLiteral("a"));
    // The int comes back as an int, not as text.
    QVERIFY(sameValue(pairs->at(0).second, 5));
    QCOMPARE(pairs->at(1).first, QStringLiteral("b/c"));
    QVERIFY(sameValue(pairs->at(1).second, QStringLiteral("й")));
}

void TestSettingsBlock::acceptedTypes_data()
{
    QTest::addColumn<QVariant>("value");
    // A leap day, so the date must keep its exact day.
    const QDate date(2024, 2, 29);
    const QTime time(23, 59, 58, 7);
    QTest::newRow("no value") << QVariant();
    QTest::newRow("bool") << QVariant(true);
    QTest::newRow("int") << QVariant(-55321);
    QTest::newRow("uint") << QVariant(4000000000u);
    QTest::newRow("long long") << QVariant(Q_INT64_C(-1099511627776));
    QTest::newRow("unsigned long long") << QVariant(~Q_UINT64_C(0));
    QTest::newRow("double") << QVariant(2.5);
    QTest::newRow("string") << QVariant(QStringLiteral("Пост охраны"));
    QTest::newRow("null string") << QVariant(QString());
    QTest::newRow("byte array") << QVariant(QByteArray("\x00\xff", 2));
    QTest::newRow("string list") << QVariant(QStringList{"a", QStringLiteral("б"), QString()});
    QTest::newRow("empty string list") << QVariant(QStringList());
    QTest::newRow("date") << QVariant(date);
    QTest::newRow("time") << QVariant(time);
    QTest::newRow("local date-time") << QVariant(QDateTime(date, time));
    QTest::newRow("UTC date-time") << QVariant(QDateTime(date, time, Qt::UTC));
    QTest::newRow("offset date-time") << QVariant(QDateTime(date, time, Qt::OffsetFromUTC, 10800));
    QTest::newRow("point") << QVariant(QPoint(-1, 2));
    QTest::newRow("size") << QVariant(QSize(640, 480));
    QTest::newRow("rect") << QVariant(QRect(1, 2, 3, 4));
}

void TestSettingsBlock::acceptedTypes()
{
    QFETCH(QVariant, value);
    // A second pair follows, so a reader that takes too many or too few bytes for the value spoils
    // the second key or value.
    const QByteArray block =
        plainStream(QStringLiteral("k"), value, QStringLiteral("next"), QVariant(1));
    const std::optional<SettingsBlock::Pairs> pairs = SettingsBlock::parse(block);
    QVERIFY(pairs);
    QCOMPARE(pairs->size(), 2);
    QCOMPARE(pairs->at(0).first, QStringLiteral("k"));
    QVERIFY(sameValue(pairs->at(0).second, value));
    // The value ends where Qt's writer ended it.
    QVERIFY(sameValue(pairs->at(1).second, 1));
}

void TestSettingsBlock::emptyKeyIsNotSet()
{
    const QByteArray block = plainStream(QString(), QVariant(1), QStringLiteral("b"), QVariant(2));
    const std::optional<SettingsBlock::Pairs> pairs = SettingsBlock::parse(block);
    QVERIFY(pairs);
    QCOMPARE(pairs->size(), 2);
    // parse() keeps the pair with the empty key; settingsFromByteArray must skip it when writing.
    QVERIFY(pairs->at(0).first.isEmpty());

    const QString path = dir->filePath("target.ini");
    auto target = openIni(path);
    target->setValue("a", QStringLiteral("old"));
    QVERIFY(SettingsBlock::settingsFromByteArray(target.get(), block));
    target.reset();
    const auto written = openIni(path);
    // Only "a" and "b" are present: the empty key was not written.
    QCOMPARE(written->allKeys(), QStringList({"a", "b"}));
    QCOMPARE(written->value("a"), QVariant(QStringLiteral("old")));
    // The int comes back as the text "2" because it was read from the INI file.
    QCOMPARE(written->value("b"), QVariant(QStringLiteral("2")));
}

void TestSettingsBlock::emptyBlockChangesNothing()
{
    // An empty block is valid and holds no pairs.
    const std::optional<SettingsBlock::Pairs> pairs = SettingsBlock::parse(QByteArray());
    QVERIFY(pairs);
    QVERIFY(pairs->isEmpty());

    const QString path = dir->filePath("target.ini");
    auto target = openIni(path);
    target->setValue("a", QStringLiteral("old"));
    target->sync();
    const QByteArray before = fileBytes(path);
    QVERIFY(SettingsBlock::settingsFromByteArray(target.get(), QByteArray()));
    target.reset();
    // The file is byte for byte as it was, so nothing was written for an empty block.
    QCOMPARE(fileBytes(path), before);
}

void TestSettingsBlock::refused_data()
{
    QTest::addColumn<QByteArray>("block");
    // The key length says four bytes, but only two follow.
    QTest::newRow("truncated in a key") << soundPair() + QByteArray::fromHex("00000004 0061");
    // A three-byte key is not a whole number of UTF-16 units.
    QTest::newRow("key of odd byte count")
        << soundPair() + QByteArray::fromHex("00000003 006100") + plainStream(QVariant(1));
    QTest::newRow("truncated in a header") << afterKey("000000");
    QTest::newRow("truncated in a value") << afterKey("00000002 00 0000");
    // The block ends after a key that has no variant.
    QTest::newRow("key without a value") << soundPair() + plainStream(QStringLiteral("a"));
    // Variant lists are refused even when short, as are maps and user types below.
    QTest::newRow("variant list") << soundPair() + plainStream(QStringLiteral("a"),
                                                               QVariant(QVariantList{1}));
    // A huge declared count with no entries after it; it must be refused without reserving room
    // for them.
    QTest::newRow("variant list of count 0x7fffffff") << afterKey("00000009 00 7fffffff");
    QTest::newRow("variant map") << soundPair() + plainStream(QStringLiteral("a"),
                                                              QVariant(QVariantMap{{"x", 1}}));
    QTest::newRow("user type") << soundPair() + plainStream(QStringLiteral("a"),
                                                            QVariant::fromValue(Probe{7}));
    QTest::newRow("image") << afterKey("00000046 00 00000000");
    QTest::newRow("unknown type id") << afterKey("ffffffff 00");
    QTest::newRow("string list of count 0x7fffffff") << afterKey("0000000b 00 7fffffff");
    QTest::newRow("string list cut in an entry") << afterKey("0000000b 00 00000002 00000002 0061");
    QTest::newRow("string of odd byte count") << afterKey("0000000a 00 00000003 006100");
    QTest::newRow("date-time in a named zone")
        << afterKey("00000010 00 00000000002584e3 0038cef8 03") +
               plainStream(QStringLiteral("Europe/Moscow"));
    QTest::newRow("date-time of unknown time spec")
        << afterKey("00000010 00 00000000002584e3 0038cef8 07");
    // One stray byte after a complete pair is refused rather than ignored.
    QTest::newRow("trailing single byte") << soundPair() + QByteArray(1, '\0');
}

void TestSettingsBlock::refused()
{
    QFETCH(QByteArray, block);
    // What comes before the fault reads on its own.
    QVERIFY(SettingsBlock::parse(soundPair()));
    QVERIFY(!SettingsBlock::parse(block));

    const QString path = dir->filePath("target.ini");
    auto target = openIni(path);
    // The target holds values under the same keys as the block, so any partial write would change
    // the file's bytes.
    target->setValue("Connection/PWD1", QStringLiteral("old"));
    target->setValue("a", 7);
    target->sync();
    const QByteArray before = fileBytes(path);
    g_messages.clear();

    // A refused block returns false, leaves the file bytes as they were and logs one message that
    // starts with the function name, names the file and does not contain the secret.
    QVERIFY(!SettingsBlock::settingsFromByteArray(target.get(), block));
    target.reset();
    QCOMPARE(fileBytes(path), before);
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.first().startsWith("[settingsFromByteArray] "));
    QVERIFY(g_messages.first().contains(path));
    QVERIFY(!g_messages.first().contains(secret));
}

void TestSettingsBlock::nullSettings()
{
    // A null settings pointer gives an empty block when writing and false when reading, without
    // any message.
    QVERIFY(SettingsBlock::settingsToByteArray(nullptr).isEmpty());
    QVERIFY(!SettingsBlock::settingsFromByteArray(nullptr,
                                                  plainStream(QStringLiteral("a"), QVariant(1))));
    QVERIFY(g_messages.isEmpty());
}

QTEST_GUILESS_MAIN(TestSettingsBlock)
#include "tst_settingsblock.moc"
