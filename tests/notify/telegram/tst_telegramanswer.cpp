#include "notify/telegram/TelegramAnswer.h"

#include <QtTest>

#include <limits>

namespace {
constexpr int longestWait = std::numeric_limits<int>::max();
} // namespace

class tst_TelegramAnswer : public QObject {
    Q_OBJECT

private slots:
    void answer_data();
    void answer();
    void object_data();
    void object();
};

void tst_TelegramAnswer::answer_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("objects");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("retryAfter");

    QTest::newRow("one object") << QByteArray(R"({"ok":true,"result":{"id":1}})") << true << 1 << 0
                                << QString() << -1;
    QTest::newRow("array keeps only objects")
        << QByteArray(R"({"ok":true,"result":[{"update_id":1},5,"x",null,{"update_id":2}]})")
        << true << 2 << 0 << QString() << -1;
    QTest::newRow("true result") << QByteArray(R"({"ok":true,"result":true})") << true << 0 << 0
                                 << QString() << -1;
    QTest::newRow("ok as text is no success")
        << QByteArray(R"({"ok":"true","result":{"id":1}})") << false << 0 << 0 << QString() << -1;
    QTest::newRow("not JSON") << QByteArray("<html>Bad Gateway</html>") << false << 0 << 0
                              << QString() << -1;
    QTest::newRow("JSON array") << QByteArray("[1,2]") << false << 0 << 0 << QString() << -1;
    QTest::newRow("refusal")
        << QByteArray(R"({"ok":false,"error_code":400,"description":"Bad Request: x"})") << false
        << 0 << 400 << QString("Bad Request: x") << -1;
    QTest::newRow("wait asked for")
        << QByteArray(R"({"ok":false,"error_code":429,"description":"Too Many Requests",)"
                      R"("parameters":{"retry_after":7}})")
        << false << 0 << 429 << QString("Too Many Requests") << 7;
    QTest::newRow("a repeated key drops the answer")
        << QByteArray(R"({"ok":true,"result":{"chat":{"id":1},"chat":"x"}})") << false << 0 << 0
        << QString() << -1;
    QTest::newRow("an escaped key drops the answer")
        << QByteArray(R"({"ok":true,"r\u0065sult":{"id":1}})") << false << 0 << 0 << QString()
        << -1;
    QTest::newRow("keys repeat across objects, escapes in values")
        << QByteArray(R"({"ok":true,"result":[{"id":1,"text":"a\",\"id\":"},{"id":2,"t":"{"}]})")
        << true << 2 << 0 << QString() << -1;
    QTest::newRow("absurd numbers")
        << QByteArray(R"({"ok":false,"error_code":1e300,"parameters":{"retry_after":-1e300}})")
        << false << 0 << 0 << QString() << longestWait;
    // A wait that an int does not hold, or that is no wait at all, is as
    // long as a wait can be: its reader caps it, and never retries soon.
    const QByteArray waitOf = R"({"ok":false,"error_code":429,"parameters":{"retry_after":%1}})";
    const QList<QPair<QByteArray, int>> waits{{"0", 0},
                                              {"2.9", 2},
                                              {"2147483647", longestWait},
                                              {"2147483648", longestWait},
                                              {"4294967297", longestWait},
                                              {"9223372036854775808", longestWait},
                                              {"1e300", longestWait},
                                              {"-1", longestWait},
                                              {"-4294967295", longestWait},
                                              {"\"30\"", longestWait},
                                              {"null", longestWait},
                                              {"{}", longestWait}};
    for (const auto &wait : waits)
        QTest::addRow("retry_after %s", wait.first.constData())
            << QByteArray(waitOf).replace("%1", wait.first) << false << 0 << 429 << QString()
            << wait.second;
    QTest::newRow("no parameters, no wait")
        << QByteArray(R"({"ok":false,"error_code":429,"parameters":{"retry":5}})") << false << 0
        << 429 << QString() << -1;
}

void tst_TelegramAnswer::answer()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(int, objects);
    QFETCH(int, errorCode);
    QFETCH(QString, description);
    QFETCH(int, retryAfter);

    const TelegramAnswer answer = TelegramAnswer::decode(body);
    QCOMPARE(answer.ok, ok);
    QCOMPARE(answer.objects.size(), objects);
    QCOMPARE(answer.errorCode, errorCode);
    QCOMPARE(answer.description, description);
    QCOMPARE(answer.retryAfter, retryAfter);
}

void tst_TelegramAnswer::object_data()
{
    QTest::addColumn<QByteArray>("json");
    // Fields as "name=value", in a fixed order, for those that differ from
    // an empty object's.
    QTest::addColumn<QStringList>("fields");

    QTest::newRow("bot identity")
        << QByteArray(R"({"id":5000001,"is_bot":true,"first_name":"T","username":"test_bot"})")
        << QStringList{"isBot", "user=5000001 test_bot"};
    QTest::newRow("private text")
        << QByteArray(
               R"({"update_id":41,"message":{"message_id":9,"from":{"id":77},)"
               R"("chat":{"id":77,"type":"private","first_name":"Иван","last_name":"Петров"},)"
               R"("text":"/10"}})")
        << QStringList{"update=41",         "message",   "chat=77", "id=9",
                       "names=Иван|Петров", "sender=77", "text=/10"};
    QTest::newRow("group keeps a whole negative id")
        << QByteArray(R"({"message":{"message_id":3,"chat":{"id":-1001234567890,)"
                      R"("type":"supergroup","title":"Охрана"}}})")
        << QStringList{"message", "chat=-1001234567890", "id=3", "names=Охрана|supergroup"};
    QTest::newRow("callback takes its message, not the names")
        << QByteArray(R"({"update_id":2,"callback_query":{"data":"ZARM7","from":{"id":77},)"
                      R"("message":{"message_id":4,"from":{"id":5},"chat":{"id":77,)"
                      R"("type":"private","first_name":"Иван"},"text":"menu"}}})")
        << QStringList{"update=2", "callback=ZARM7", "message",  "chat=77",
                       "id=4",     "sender=5",       "text=menu"};
    QTest::newRow("callback without a message is read itself")
        << QByteArray(R"({"callback_query":{"data":"MM","from":{"id":77}}})")
        << QStringList{"callback=MM", "message", "sender=77"};
    QTest::newRow("own message answered to a send")
        << QByteArray(R"({"message_id":12,"from":{"id":5},"chat":{"id":-5,"type":"group",)"
                      R"("title":"Дом"},"text":"x"})")
        << QStringList{"message", "chat=-5", "id=12", "names=Дом|group", "sender=5", "text=x"};
    QTest::newRow("edited") << QByteArray(R"({"message_id":2,"edit_date":1,"chat":{"id":1}})")
                            << QStringList{"message", "edited", "chat=1", "id=2", "names=|"};
    QTest::newRow("user edit is no message")
        << QByteArray(R"({"update_id":5,"edited_message":{"message_id":2,"text":"x"}})")
        << QStringList{"update=5"};
    QTest::newRow("non-text message")
        << QByteArray(R"({"message":{"message_id":1,"text":5,"sticker":{}}})")
        << QStringList{"message", "id=1"};
    QTest::newRow("numbers out of range")
        << QByteArray(R"({"update_id":4294967296,"id":1e300,"message":{"message_id":3e9,)"
                      R"("chat":{"id":-1e300},"from":{"id":"5"}}})")
        << QStringList{"message", "chat=0", "names=|", "sender=0"};
    QTest::newRow("fractions are cut") << QByteArray(R"({"update_id":7.9,"message_id":5.5})")
                                       << QStringList{"update=7", "message", "id=5"};
}

void tst_TelegramAnswer::object()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, fields);

    const TelegramUpdate u = TelegramUpdate::fromJson(QJsonDocument::fromJson(json).object());
    QStringList actual;
    if (u.isBot)
        actual << "isBot";
    if (u.userId != 0 || !u.userName.isEmpty())
        actual << QString("user=%1 %2").arg(u.userId).arg(u.userName);
    if (u.hasUpdateId)
        actual << QString("update=%1").arg(u.updateId);
    if (!u.callbackData.isEmpty())
        actual << "callback=" + u.callbackData;
    if (u.hasMessage)
        actual << "message";
    if (u.edited)
        actual << "edited";
    if (u.hasChat)
        actual << QString("chat=%1").arg(u.chatId);
    if (u.hasMessageId)
        actual << QString("id=%1").arg(u.messageId);
    if (u.hasChat && u.callbackData.isEmpty())
        actual << "names=" + u.firstName + '|' + u.lastName;
    if (u.hasSender)
        actual << QString("sender=%1").arg(u.senderId);
    if (u.hasText)
        actual << "text=" + u.text;
    QCOMPARE(actual, fields);
}

QTEST_GUILESS_MAIN(tst_TelegramAnswer)
#include "tst_telegramanswer.moc"
