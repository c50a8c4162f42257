#include "notify/mail/SmtpReplyReader.h"

#include <QtTest>

namespace {

using Replies = QList<QPair<int, QByteArray>>;

// Every reply the reader gives after each piece, in order.
Replies readAll(const QList<QByteArray> &pieces)
{
    SmtpReplyReader reader;
    Replies replies;
    for (const QByteArray &piece : pieces) {
        reader.append(piece);
        while (const std::optional<SmtpReplyReader::Reply> reply = reader.next())
            replies.append({reply->code, reply->text});
    }
    return replies;
}

QList<QByteArray> bytewise(const QByteArray &bytes)
{
    QList<QByteArray> pieces;
    for (char c : bytes)
        pieces.append(QByteArray(1, c));
    return pieces;
}

} // namespace

class tst_SmtpReplyReader : public QObject {
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
    void overlongReplyIsCut();
};

void tst_SmtpReplyReader::replies_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Replies>("expected");

    const QByteArray ehlo = "250-localhost\r\n250-AUTH PLAIN\r\n250 HELP\r\n";
    QTest::newRow("one line") << QByteArray("220 ready\r\n") << Replies{{220, "220 ready\r\n"}};
    QTest::newRow("multi-line") << ehlo << Replies{{250, ehlo}};
    QTest::newRow("two replies at once") << QByteArray("235 ok\r\n250 fine\r\n")
                                         << Replies{{235, "235 ok\r\n"}, {250, "250 fine\r\n"}};
    QTest::newRow("code alone ends") << QByteArray("250\r\n") << Replies{{250, "250\r\n"}};
    QTest::newRow("bare LF") << QByteArray("354 go\n") << Replies{{354, "354 go\n"}};
    QTest::newRow("unfinished line waits") << QByteArray("250-a\r\n25") << Replies();
    QTest::newRow("not a code") << QByteArray("hello\r\n") << Replies{{0, "hello\r\n"}};
    QTest::newRow("letters after continuation")
        << QByteArray("250-a\r\nxyz-b\r\n") << Replies{{0, "250-a\r\nxyz-b\r\n"}};
    QTest::newRow("last line's code")
        << QByteArray("250-a\r\n554 no\r\n") << Replies{{554, "250-a\r\n554 no\r\n"}};
}

// However the bytes are cut, the same replies come out.
void tst_SmtpReplyReader::replies()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Replies, expected);
    QCOMPARE(readAll({bytes}), expected);
    QCOMPARE(readAll(bytewise(bytes)), expected);
}

void tst_SmtpReplyReader::overlongReplyIsCut()
{
    const QByteArray endless(SmtpReplyReader::maxReplySize + 100, 'x');
    const Replies endlessLine = readAll({endless});
    QCOMPARE(endlessLine.size(), 1);
    QCOMPARE(endlessLine.first().first, 0);
    QCOMPARE(endlessLine.first().second.size(), SmtpReplyReader::maxReplySize);

    QByteArray manyLines;
    while (manyLines.size() <= SmtpReplyReader::maxReplySize)
        manyLines += "250-capability\r\n";
    const Replies many = readAll(bytewise(manyLines + "250 end\r\n"));
    QCOMPARE(many.first().first, 0);
    QCOMPARE(many.first().second, manyLines.left(SmtpReplyReader::maxReplySize));
}

QTEST_GUILESS_MAIN(tst_SmtpReplyReader)
#include "tst_smtpreplyreader.moc"
