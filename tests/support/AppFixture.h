#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// An application directory of the test's own, in force from construction
// to destruction: the server's files resolve below it and no stop is
// pending. It writes settings files in, reads what the code under test left
// and, when asked, keeps the critical messages said meanwhile instead of
// printing them.
class AppFixture {
public:
    AppFixture();
    ~AppFixture();
    AppFixture(const AppFixture &) = delete;
    AppFixture &operator=(const AppFixture &) = delete;

    bool isValid() const { return dir.isValid(); }
    QString path() const { return dir.path(); }
    // relative begins with '/', as the server's own paths do.
    QString path(const QString &relative) const { return dir.path() + relative; }

    // Creates the folders on the way.
    bool write(const QString &relative, const QByteArray &bytes) const;
    // Empty when the file cannot be read.
    QByteArray read(const QString &relative) const;
    // Every file below the directory, by full path, with its bytes.
    QMap<QString, QByteArray> tree() const;

    // From now on until the fixture goes, critical messages are kept and
    // every other message goes where it went before.
    void captureCriticals();
    const QStringList &criticals() const { return kept; }

private:
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &text);

    QTemporaryDir dir;
    QStringList kept;
    bool capturing = false;
    QtMessageHandler previous = nullptr;
};
