/*
 * Tests CanalFrame's frame encoding and incremental reading, and ControlMessage's control
 * payloads. FeedDevice is a sequential device that gives out only the bytes fed so far, so
 * CanalFrame::read meets the partial input a socket produces. Reader keeps the device and the
 * pending length between calls and collects each complete frame. The split tests cut a sample
 * stream at every position and byte by byte and expect identical frames. readStatus checks single
 * reads against malformed headers and the length cap.
 */
#include "service/canal/CanalFrame.h"
#include "service/canal/ControlMessage.h"

#include <QIODevice>
#include <QtTest>

#include <cstring>

namespace {

// A stream that receives its bytes in pieces, like a socket.
class FeedDevice : public QIODevice {
public:
    // Opened unbuffered, so each read goes straight to readData.
    FeedDevice() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    void feed(const QByteArray &bytes) { data += bytes; }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return data.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *out, qint64 maxSize) override
    {
        // Gives out at most what has been fed. An empty buffer returns 0, which means no data
        // rather than the -1 error.
        const int n = int(qMin<qint64>(maxSize, data.size()));
        if (n > 0)
            std::memcpy(out, data.constData(), size_t(n));
        data.remove(0, n);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data;
};

struct Reader {
    FeedDevice device;
    // Must persist across drains. -1 means no header is pending; after a header whose body has not
    // fully arrived it holds that length.
    qint32 pending = -1;
    QList<QPair<quint8, QByteArray>> frames;

    // Takes every whole frame; false when the stream turned out corrupt.
    bool drain(const QByteArray &bytes, qint32 maxLength = 1 << 20)
    {
        device.feed(bytes);
        forever
        {
            CanalFrame frame;
            switch (CanalFrame::read(device, pending, maxLength, frame)) {
            case CanalFrame::ReadStatus::Incomplete:
                return true;
            case CanalFrame::ReadStatus::Corrupt:
                return false;
            case CanalFrame::ReadStatus::Complete:
                frames.append({frame.canal, frame.payload});
            }
        }
    }
};

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

// Frames of different sizes, one with nothing but the canal byte.
QList<QPair<quint8, QByteArray>> sampleFrames()
{
    // Canal 7 with an empty payload encodes with length 1, only the canal byte. The last payload
    // is a canal list.
    return {
        {1, "a"}, {2, pattern(300)}, {7, QByteArray()}, {0, QByteArray::fromHex("03000000020102")}};
}

// The sample frames, each behind a header of a null byte array (length -1),
// which the reader passes over.
QByteArray sampleStream()
{
    QByteArray stream;
    for (const auto &frame : sampleFrames())
        stream +=
            QByteArray::fromHex("bffaffffffff") + CanalFrame::encode(frame.first, frame.second);
    return stream;
}

} // namespace

class tst_CanalFrame : public QObject {
    Q_OBJECT

private slots:
    void encode_data();
    void encode();

    void wholeFramesAtEverySplit();
    void wholeFramesByteByByte();

    void readStatus_data();
    void readStatus();

    void canalListBytes();
    void keepAliveIsOneByte();
    void readCanals_data();
    void readCanals();
    void emptyControlPayloadIsInvalid();
};

void tst_CanalFrame::encode_data()
{
    QTest::addColumn<int>("canal");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("expected");

    // A header is two marker bytes, then a little-endian 32-bit length counting the canal byte
    // plus the payload, then the canal byte and the payload. An empty payload gives length 1.
    QTest::newRow("control, empty") << 0 << QByteArray() << QByteArray::fromHex("bffa0100000000");
    QTest::newRow("config") << 1 << QByteArray("abc")
                            << QByteArray::fromHex("bffa0400000001616263");
    QTest::newRow("canal 255") << 255 << QByteArray(1, '\0')
                               << QByteArray::fromHex("bffa02000000ff00");
    // 300 + 1 = 301 = 0x012d, written "2d010000".
    QTest::newRow("300 bytes") << 2 << pattern(300)
                               << QByteArray::fromHex("bffa2d01000002") + pattern(300);
}

void tst_CanalFrame::encode()
{
    QFETCH(int, canal);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, expected);
    QCOMPARE(CanalFrame::encode(quint8(canal), payload).toHex(), expected.toHex());
}

void tst_CanalFrame::wholeFramesAtEverySplit()
{
    const QByteArray stream = sampleStream();
    // Splits 0 and stream.size() are included, so one drain gets everything and the other gets
    // nothing.
    for (int split = 0; split <= stream.size(); ++split) {
        Reader reader;
        QVERIFY(reader.drain(stream.left(split)));
        QVERIFY(reader.drain(stream.mid(split)));
        QVERIFY2(reader.frames == sampleFrames(), qPrintable(QString::number(split)));
        // Once the stream is used up, no header may remain pending.
        QCOMPARE(reader.pending, -1);
    }
}

void tst_CanalFrame::wholeFramesByteByByte()
{
    const QByteArray stream = sampleStream();
    Reader reader;
    for (const char byte : stream)
        QVERIFY(reader.drain(QByteArray(1, byte)));
    QCOMPARE(reader.frames, sampleFrames());
}

// Each row feeds its bytes once, reads one frame with a cap of 1024, and gives the expected
// status, pending length and bytes left on the device.
void tst_CanalFrame::readStatus_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("pending");
    QTest::addColumn<int>("left");

    const int incomplete = int(CanalFrame::ReadStatus::Incomplete);
    const int corrupt = int(CanalFrame::ReadStatus::Corrupt);
    const int complete = int(CanalFrame::ReadStatus::Complete);
    // Length 0x400 = 1024: the canal byte plus 1023 payload bytes, exactly at the cap.
    const QByteArray atCap = QByteArray::fromHex("bffa00040000") + pattern(1024);

    // Five bytes cannot make the six-byte header, so nothing is consumed.
    QTest::newRow("five header bytes wait")
        << QByteArray::fromHex("bffa050000") << incomplete << -1 << 5;
    // The header is consumed and pending becomes 5, while two of the five body bytes are still
    // waiting.
    QTest::newRow("header waits for its body")
        << QByteArray::fromHex("bffa050000000161") << incomplete << 5 << 2;
    // The six header bytes are consumed before the magic check fails, leaving 1 of 7.
    QTest::newRow("wrong magic") << QByteArray::fromHex("bffb0100000001") << corrupt << -1 << 1;
    QTest::newRow("swapped magic") << QByteArray::fromHex("fabf0100000001") << corrupt << -1 << 1;
    // Only the zero-length header is consumed, so the 7-byte frame behind it remains.
    QTest::newRow("length 0") << QByteArray::fromHex("bffa00000000bffa0100000001") << corrupt << -1
                              << 7;
    // A client writes -1 for a null byte array: the header goes, and the one
    // behind it is read.
    QTest::newRow("length -1 skipped")
        << QByteArray::fromHex("bffaffffffffbffa0200000001") << incomplete << 2 << 1;
    // 0x80000000 is negative too and is skipped like -1. The frame at the cap behind it is then
    // read whole.
    QTest::newRow("negative lengths skipped")
        << QByteArray::fromHex("bffaffffffffbffa00000080") + atCap << complete << -1 << 0;
    // fe ff ff ff is -2, which is skipped like -1.
    QTest::newRow("skipped, then five header bytes")
        << QByteArray::fromHex("bffafeffffffbffa050000") << incomplete << -1 << 5;
    QTest::newRow("skipped, then a wrong magic")
        << QByteArray::fromHex("bffaffffffffbffb0100000001") << corrupt << -1 << 1;
    // 0x401 = 1025 exceeds the cap, and all six header bytes are consumed.
    QTest::newRow("length above the cap")
        << QByteArray::fromHex("bffa01040000") << corrupt << -1 << 0;
    QTest::newRow("huge length") << QByteArray::fromHex("bffaffffff7f00") << corrupt << -1 << 1;
    QTest::newRow("length at the cap") << atCap << complete << -1 << 0;
}

void tst_CanalFrame::readStatus()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(int, pending);
    QFETCH(int, left);

    FeedDevice device;
    device.feed(bytes);
    qint32 pendingLength = -1;
    CanalFrame frame;
    QCOMPARE(int(CanalFrame::read(device, pendingLength, 1024, frame)), status);
    QCOMPARE(pendingLength, pending);
    QCOMPARE(device.bytesAvailable(), qint64(left));
    // Only the at-cap row completes, giving 1024 - 1 payload bytes.
    if (status == int(CanalFrame::ReadStatus::Complete))
        QCOMPARE(frame.payload.size(), 1023);
}

void tst_CanalFrame::canalListBytes()
{
    // A canal list is command byte 03, a little-endian 32-bit count, then one byte per canal: {1}
    // is "03 01000000 01".
    QCOMPARE(ControlMessage::canalList({1}).toHex(), QByteArray("030000000101"));
    const QByteArray frame = CanalFrame::encode(0, ControlMessage::canalList({1, 2}));
    QCOMPARE(frame.size(), 14);
    QCOMPARE(frame.left(12).toHex(), QByteArray("bffa08000000000300000002"));
    // The test accepts either order of the two canal bytes.
    QVERIFY(frame.endsWith(QByteArray::fromHex("0102")) ||
            frame.endsWith(QByteArray::fromHex("0201")));
}

void tst_CanalFrame::keepAliveIsOneByte()
{
    // A keep-alive payload is the single command byte 00, so the frame length is 2.
    QCOMPARE(CanalFrame::encode(0, ControlMessage::make(ControlCommand::KeepAlive)).toHex(),
             QByteArray("bffa020000000000"));
}

void tst_CanalFrame::readCanals_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QList<int>>("canals");

    QTest::newRow("two canals") << QByteArray::fromHex("03000000020102") << QList<int>{1, 2};
    QTest::newRow("empty set") << QByteArray::fromHex("0300000000") << QList<int>{};
    QTest::newRow("canal above 127") << QByteArray::fromHex("0300000001c8") << QList<int>{200};
    // A repeated canal comes back once.
    QTest::newRow("repeated canal") << QByteArray::fromHex("0300000003010102") << QList<int>{1, 2};
    // A count past the available bytes, or a cut-short count, yields no canals, but the message
    // stays valid.
    QTest::newRow("count beyond the elements")
        << QByteArray::fromHex("03ffffffff0102") << QList<int>{};
    QTest::newRow("count cut short") << QByteArray::fromHex("030000") << QList<int>{};
    QTest::newRow("no count") << QByteArray::fromHex("03") << QList<int>{};
}

void tst_CanalFrame::readCanals()
{
    QFETCH(QByteArray, payload);
    QFETCH(QList<int>, canals);

    ControlMessage message(payload);
    QVERIFY(message.isValid());
    QCOMPARE(message.command(), ControlCommand::CanalList);
    QList<int> read;
    for (const quint8 canal : message.canals())
        read.append(canal);
    // Sorted because the test does not depend on the order canals() returns.
    std::sort(read.begin(), read.end());
    QCOMPARE(read, canals);
}

void tst_CanalFrame::emptyControlPayloadIsInvalid()
{
    // An empty payload is invalid, while a single command byte is enough for a valid Login.
    QVERIFY(!ControlMessage(QByteArray()).isValid());
    ControlMessage login(QByteArray::fromHex("01"));
    QVERIFY(login.isValid());
    QCOMPARE(login.command(), ControlCommand::Login);
}

QTEST_APPLESS_MAIN(tst_CanalFrame)
#include "tst_canalframe.moc"
