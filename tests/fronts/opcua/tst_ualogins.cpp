/*
 * Checks that UaLogins accepts a name and password only when both match a stored pair exactly.
 * Each data row lists alternating name and password entries, which the test adds to a fresh store
 * before calling accepts once. The rows cover an empty store, passwords that differ by one
 * character or are cut short, a name that differs only in case, several names, a name added twice
 * and an empty stored password.
 */
#include "fronts/opcua/ua/UaLogins.h"

#include <QtTest>

class TestUaLogins : public QObject {
    Q_OBJECT

private slots:
    void accepts_data();
    void accepts();
};

void TestUaLogins::accepts_data()
{
    QTest::addColumn<QStringList>("logins");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    // One stored pair, name first and password second; Cyrillic text checks non-ASCII input.
    const QStringList one{QStringLiteral("оператор"), QStringLiteral("Пароль-1")};
    QTest::newRow("none") << QStringList() << "оператор"
                          << "Пароль-1" << false;
    QTest::newRow("right") << one << "оператор"
                           << "Пароль-1" << true;
    QTest::newRow("wrong password") << one << "оператор"
                                    << "Пароль-2" << false;
    QTest::newRow("password cut short") << one << "оператор"
                                        << "Пароль-" << false;
    QTest::newRow("password with more") << one << "оператор"
                                        << "Пароль-11" << false;
    QTest::newRow("empty password") << one << "оператор"
                                    << "" << false;
    QTest::newRow("other name") << one << "Оператор"
                                << "Пароль-1" << false;
    // Each password is tied to its own name: a's password is "1", so "2" is refused.
    QTest::newRow("another's password") << QStringList{"a", "1", "b", "2"} << "a"
                                        << "2" << false;
    QTest::newRow("second of two") << QStringList{"a", "1", "b", "2"} << "b"
                                   << "2" << true;
    // When a name is added twice, the test expects only the later password to be accepted.
    QTest::newRow("replaced password, old") << QStringList{"a", "1", "a", "2"} << "a"
                                            << "1" << false;
    QTest::newRow("replaced password, new") << QStringList{"a", "1", "a", "2"} << "a"
                                            << "2" << true;
    QTest::newRow("empty password stored") << QStringList{"a", ""} << "a"
                                           << "" << true;
}

void TestUaLogins::accepts()
{
    QFETCH(QStringList, logins);
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(bool, accepted);

    UaLogins store;
    // Entries are read in pairs; an odd last entry would be skipped because i + 1 must stay within
    // the list.
    for (int i = 0; i + 1 < logins.size(); i += 2)
        store.add(logins.at(i), logins.at(i + 1));
    // Name and password are passed as UTF-8 bytes, so the Cyrillic rows test the encoded form.
    QCOMPARE(store.accepts(name.toUtf8(), password.toUtf8()), accepted);
}

QTEST_GUILESS_MAIN(TestUaLogins)
#include "tst_ualogins.moc"
