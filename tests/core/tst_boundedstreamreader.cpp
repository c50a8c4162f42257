// The container reader for data-stream settings files: it gives what Qt's
// reader gives for sound data, and a stream error instead of an allocation
// sized by a corrupt count.
#include "core/BoundedStreamReader.h"

#include <QtTest>

namespace {

QByteArray encoded(quint32 count, const QVector<quint16> &values)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_13);
    out << count;
    for (quint16 value : values)
        out << value;
    return data;
}

} // namespace

class TestBoundedStreamReader : public QObject {
    Q_OBJECT
private slots:
    void readSequence_data();
    void readSequence();
    void brokenStreamEndsLaterLists();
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
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_5_13);
    QVector<quint16> values = {42};
    QCOMPARE(BoundedStreamReader(in).readSequence(values, maxCount), status == QDataStream::Ok);
    QCOMPARE(values, expected);
    QCOMPARE(int(in.status()), status);
}

// After one list breaks, the following come out empty, as after a short file,
// even though the bytes that follow could be read as a list.
void TestBoundedStreamReader::brokenStreamEndsLaterLists()
{
    const QByteArray data = encoded(100, {}) + encoded(1, {5});
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_5_13);
    BoundedStreamReader reader(in);
    QList<quint16> first = {1};
    QList<quint16> second = {2};
    QVERIFY(!reader.readSequence(first, 512));
    QVERIFY(!reader.readSequence(second, 512));
    QVERIFY(first.isEmpty());
    QVERIFY(second.isEmpty());
}

QTEST_APPLESS_MAIN(TestBoundedStreamReader)
#include "tst_boundedstreamreader.moc"
