// The bounded reader of outside data streams: it gives what Qt's reader
// gives for sound data, and a stream error instead of an allocation sized by
// a corrupt count or a container that holds values Qt's writer never repeats.
#include "core/BoundedStreamReader.h"
#include "core/DataStream.h"

#include <QtTest>

#include <functional>

using Read = std::function<bool(BoundedStreamReader &)>;
Q_DECLARE_METATYPE(Read)

namespace {

QByteArray encoded(quint32 count, const QVector<quint16> &values)
{
    QByteArray data;
    DataStream out(&data);
    out << count;
    for (quint16 value : values)
        out << value;
    return data;
}

template <typename... Values> QByteArray plainStream(const Values &...values)
{
    QByteArray data;
    DataStream out(&data);
    (out << ... << values);
    return data;
}

// Reads a container of the given type and compares it with `expected`.
template <typename Container> Read reads(const Container &expected)
{
    return [expected](BoundedStreamReader &reader) {
        Container read;
        const bool ok = reader.read(read);
        return ok && read == expected;
    };
}

// A failed read leaves the container empty.
template <typename Container> Read refuses(const Container &before)
{
    return [before](BoundedStreamReader &reader) {
        Container read = before;
        return !reader.read(read) && read.isEmpty();
    };
}

} // namespace

class TestBoundedStreamReader : public QObject {
    Q_OBJECT
private slots:
    void readSequence_data();
    void readSequence();
    void containers_data();
    void containers();
    void brokenStreamEndsLaterLists();
    void readIfPresent_data();
    void readIfPresent();
    void writerUsesVersion19();
};

void TestBoundedStreamReader::readSequence_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("maxCount");
    QTest::addColumn<QVector<quint16>>("expected");
    QTest::addColumn<int>("status");
    const QVector<quint16> three = {1, 0xBEEF, 3};
    QTest::newRow("sound") << encoded(3, three) << 8u << three << int(QDataStream::Ok);
    QTest::newRow("empty list") << encoded(0, {}) << 8u << QVector<quint16>()
                                << int(QDataStream::Ok);
    QTest::newRow("count at the limit") << encoded(3, three) << 3u << three << int(QDataStream::Ok);
    QTest::newRow("count above the limit")
        << encoded(3, three) << 2u << QVector<quint16>() << int(QDataStream::ReadCorruptData);
    QTest::newRow("count above the bytes left")
        << encoded(7, three) << 8u << QVector<quint16>() << int(QDataStream::ReadCorruptData);
    QTest::newRow("huge count") << encoded(0xFFFFFFFF, three) << 0xFFFFFFFFu << QVector<quint16>()
                                << int(QDataStream::ReadCorruptData);
    // Four bytes left hold four one-byte values but only two of these.
    QTest::newRow("last value cut") << encoded(4, three).chopped(2) << 8u << QVector<quint16>()
                                    << int(QDataStream::ReadPastEnd);
    QTest::newRow("count cut") << QByteArray::fromHex("0000") << 8u << QVector<quint16>()
                               << int(QDataStream::ReadPastEnd);
}

void TestBoundedStreamReader::readSequence()
{
    QFETCH(QByteArray, data);
    QFETCH(quint32, maxCount);
    QFETCH(QVector<quint16>, expected);
    QFETCH(int, status);
    DataStream in(data);
    QVector<quint16> values = {42};
    QCOMPARE(BoundedStreamReader(in).readSequence(values, maxCount), status == QDataStream::Ok);
    QCOMPARE(values, expected);
    QCOMPARE(int(in.status()), status);
}

// Sound data reads as Qt's writer wrote it; what the writer never produces
// is refused.
void TestBoundedStreamReader::containers_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<Read>("read");

    const QMap<quint16, QSet<quint8>> nested = {{1, {2, 3}}, {512, {}}};
    QTest::newRow("map of sets") << plainStream(nested) << reads(nested);
    QMultiMap<quint16, quint8> cameras;
    cameras.insert(5, 1);
    cameras.insert(5, 2);
    cameras.insert(7, 2);
    QTest::newRow("multi-map, two values for one key") << plainStream(cameras) << reads(cameras);
    // Qt's writer writes a pair the multi-map holds twice twice.
    QMultiMap<quint16, quint8> repeated = cameras;
    repeated.insert(5, 1);
    repeated.insert(7, 2);
    repeated.insert(7, 2);
    QTest::newRow("multi-map pair twice and thrice, taken once")
        << plainStream(repeated) << reads(cameras);
    const QStringList names = {"Вход", QString(), ""};
    QTest::newRow("string list") << plainStream(names) << reads(names);
    QSet<quint8> everyByte;
    for (int value = 0; value <= 255; ++value)
        everyByte.insert(quint8(value));
    QTest::newRow("set of every byte") << plainStream(everyByte) << reads(everyByte);

    QTest::newRow("set member twice")
        << plainStream(quint32(2), quint16(3), quint16(3)) << refuses(QSet<quint16>{9});
    QTest::newRow("map key twice")
        << plainStream(quint32(2), quint16(1), quint16(5), quint16(1), quint16(6))
        << refuses(QMap<quint16, quint16>{{9, 9}});
    QTest::newRow("257 one-byte set members")
        << plainStream(quint32(257)) + QByteArray(257, '\0') << refuses(QSet<quint8>());
    QTest::newRow("string list of 2^31 - 1 strings")
        << plainStream(quint32(0x7FFFFFFF), QString("a")) << refuses(QStringList{"x"});
    QTest::newRow("map value with a huge count")
        << plainStream(quint32(1), quint16(1), quint32(0xFFFFFFFF))
        << refuses(QMap<quint16, QSet<quint16>>());
}

void TestBoundedStreamReader::containers()
{
    QFETCH(QByteArray, data);
    QFETCH(Read, read);
    DataStream in(data);
    BoundedStreamReader reader(in);
    QVERIFY(read(reader));
}

// After one list breaks, the following come out empty, as after a short file,
// even though the bytes that follow could be read as a list.
void TestBoundedStreamReader::brokenStreamEndsLaterLists()
{
    const QByteArray data = encoded(100, {}) + encoded(1, {5});
    DataStream in(data);
    BoundedStreamReader reader(in);
    QList<quint16> first = {1};
    QList<quint16> second = {2};
    QVERIFY(!reader.readSequence(first, 512));
    QVERIFY(!reader.readSequence(second, 512));
    QVERIFY(first.isEmpty());
    QVERIFY(second.isEmpty());
}

void TestBoundedStreamReader::readIfPresent_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint16>("number");

    const QByteArray both = plainStream(QString("abc"), qint16(-2));
    QTest::newRow("both there") << both << true << QString("abc") << qint16(-2);
    QTest::newRow("ends after the first")
        << both.left(4 + 6) << true << QString("abc") << qint16(7);
    QTest::newRow("ends before the first") << QByteArray() << true << QString("kept") << qint16(7);
    QTest::newRow("second cut") << both.chopped(1) << false << QString("abc") << qint16(0);
    QTest::newRow("first cut, second never tried")
        << both.left(4 + 3) << false << QString() << qint16(7);
}

// A field the data lacks keeps its value; one that begins but breaks off is
// an error, and nothing is read after it.
void TestBoundedStreamReader::readIfPresent()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, ok);
    QFETCH(QString, text);
    QFETCH(qint16, number);
    DataStream in(data);
    BoundedStreamReader reader(in);
    QString readText = "kept";
    qint16 readNumber = 7;
    QCOMPARE(reader.readIfPresent(readText) && reader.readIfPresent(readNumber), ok);
    QCOMPARE(readText, text);
    QCOMPARE(readNumber, number);
}

// The one version every stream of the system uses, whatever Qt's default.
void TestBoundedStreamReader::writerUsesVersion19()
{
    QByteArray bytes;
    DataStream out(&bytes);
    QCOMPARE(out.version(), 19);
    QCOMPARE(DataStream(bytes).version(), 19);
    QBuffer buffer(&bytes);
    QCOMPARE(DataStream(&buffer).version(), 19);
}

QTEST_APPLESS_MAIN(TestBoundedStreamReader)
#include "tst_boundedstreamreader.moc"
