// The book of chat names: written and announced only when a name changes,
// still announced when the file cannot be written, and never holding more
// than the newest hundred chats outside the recipient list.
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "notify/bot/ChatNameBook.h"
#include "settings/TelegramChatNames.h"
#include "settings/TelegramSettings.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr qint64 listed = 1001;
constexpr qint64 group = -1001234567890;

} // namespace

class tst_ChatNameBook : public QObject {
    Q_OBJECT
private slots:
    void init();
    void writtenWhenChanged();
    void unwritableFile();
    void newestStrangersKept();

private:
    QString filePath() const { return dir->path() + Paths::tlgBotId; }
    QMap<qint64, QString> stored() const;

    std::unique_ptr<QTemporaryDir> dir;
    TelegramSettings settings;
    TelegramChatNames names;
};

void tst_ChatNameBook::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    AppGlobals::setBaseDir(dir->path());
    settings = TelegramSettings();
    settings.chats = {listed, group};
    names = TelegramChatNames();
}

QMap<qint64, QString> tst_ChatNameBook::stored() const
{
    TelegramChatNames read;
    read.load();
    return read.names;
}

void tst_ChatNameBook::writtenWhenChanged()
{
    ChatNameBook book(names, settings);
    QSignalSpy changed(&book, &ChatNameBook::chatNameChanged);
    book.updateChatName(listed, QStringLiteral("Иван"), QStringLiteral("Петров"));
    book.updateChatName(group, QStringLiteral("Охрана"), QStringLiteral("supergroup"));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(0), (QVariantList{listed, QStringLiteral("Иван Петров")}));
    const QMap<qint64, QString> expected{{listed, QStringLiteral("Иван Петров")},
                                         {group, QStringLiteral("Охрана supergroup")}};
    QCOMPARE(stored(), expected);

    // The same name again: the file is not written (it would come back).
    QVERIFY(QFile::remove(filePath()));
    book.updateChatName(listed, QStringLiteral("Иван"), QStringLiteral("Петров"));
    QCOMPARE(changed.count(), 2);
    QVERIFY(!QFile::exists(filePath()));

    book.updateChatName(listed, QStringLiteral("Иван"), QString());
    QCOMPARE(changed.count(), 3);
    QCOMPARE(changed.last(), (QVariantList{listed, QStringLiteral("Иван ")}));
    QCOMPARE(stored().value(listed), QStringLiteral("Иван "));
}

// "/Base" taken by a file: the name is kept in memory and announced.
void tst_ChatNameBook::unwritableFile()
{
    QFile blocker(dir->path() + "/Base");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ChatNameBook book(names, settings);
    QSignalSpy changed(&book, &ChatNameBook::chatNameChanged);
    book.updateChatName(listed, QStringLiteral("Иван"), QStringLiteral("Петров"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(names.names.value(listed), QStringLiteral("Иван Петров"));
}

// 150 strangers write: the newest 100 are kept beside the listed chats; a
// chat taken off the list before goes first; a stranger who writes again is
// new again.
void tst_ChatNameBook::newestStrangersKept()
{
    constexpr qint64 delisted = 5;
    names.names.insert(delisted, QStringLiteral("Бывший "));
    ChatNameBook book(names, settings);
    book.updateChatName(listed, QStringLiteral("Иван"), QStringLiteral("Петров"));
    for (qint64 stranger = 2000; stranger < 2150; ++stranger)
        book.updateChatName(stranger, QStringLiteral("Гость"), QString::number(stranger));
    QMap<qint64, QString> book1 = stored();
    QCOMPARE(book1.size(), 101);
    QVERIFY(book1.contains(listed));
    QVERIFY(!book1.contains(delisted));
    QCOMPARE(book1.firstKey(), listed);
    QCOMPARE(book1.keys().at(1), qint64(2050));
    QCOMPARE(book1.lastKey(), qint64(2149));

    book.updateChatName(2050, QStringLiteral("Гость"), QStringLiteral("снова"));
    book.updateChatName(3000, QStringLiteral("Новый"), QString());
    const QMap<qint64, QString> book2 = stored();
    QCOMPARE(book2.size(), 101);
    QVERIFY(book2.contains(2050));
    QVERIFY(book2.contains(3000));
    QVERIFY(!book2.contains(2051));
    QVERIFY(book2.contains(2052));
}

QTEST_GUILESS_MAIN(tst_ChatNameBook)
#include "tst_chatnamebook.moc"
