/*
 * Gives each test its own temporary directory as the application's base directory, with no stop
 * pending, for the fixture's whole life, and offers file helpers that resolve paths below that
 * directory. Critical messages can optionally be diverted into a list. captureCriticals() installs
 * the static collect() as Qt's message handler and remembers the previous one, which the
 * destructor puts back. Because Qt's handler receives no context, collect() reaches the fixture
 * through the file-level activeCapture pointer.
 */
#include "tests/support/AppFixture.h"

#include "core/AppGlobals.h"
#include "core/StopRequest.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

// The handler Qt calls has no context of its own; one fixture captures at a
// time.
AppFixture *activeCapture = nullptr;

} // namespace

AppFixture::AppFixture()
{
    // Set in the constructor, so anything built after the fixture resolves its paths below dir.
    AppGlobals::setBaseDir(dir.path());
    StopRequest::resetForTest();
}

AppFixture::~AppFixture()
{
    if (capturing) {
        // Clearing the pointer together with the handler means collect() can never reach a
        // destroyed fixture.
        qInstallMessageHandler(previous);
        activeCapture = nullptr;
    }
    StopRequest::resetForTest();
}

bool AppFixture::write(const QString &relative, const QByteArray &bytes) const
{
    const QString target = path(relative);
    // The result of mkpath is not checked; a folder that could not be made shows up as open()
    // failing.
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile file(target);
    // A short write counts as failure, just like a failed open.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

QByteArray AppFixture::read(const QString &relative) const
{
    QFile file(path(relative));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QMap<QString, QByteArray> AppFixture::tree() const
{
    QMap<QString, QByteArray> files;
    QDirIterator it(dir.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Cutting by the directory's length keeps the leading '/', so read() resolves the rest
        // again: dir "/tmp/x" and file "/tmp/x/a/b" give "/a/b".
        files.insert(file, read(file.mid(dir.path().size())));
    }
    return files;
}

void AppFixture::captureCriticals()
{
    // A second call returns early; otherwise previous would become collect itself and every
    // non-critical message would loop back into it.
    if (capturing)
        return;
    capturing = true;
    activeCapture = this;
    previous = qInstallMessageHandler(collect);
}

void AppFixture::collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    AppFixture *fixture = activeCapture;
    if (type == QtCriticalMsg)
        fixture->kept << text;
    else if (fixture->previous != nullptr)
        fixture->previous(type, context, text);
}
