#include "app/WorkerThread.h"
#include "core/AppGlobals.h"
#include "core/FileLimits.h"
#include "core/InstanceGuard.h"
#include "core/Logging.h"

#include <QApplication>
#include <QLocale>
#include <QPointF>
#include <QTextCodec>
#include <QVector>

#include <csignal>
#include <memory>

namespace {

// SIGINT and SIGTERM, which stop the server in order once their handling is
// in place.
sigset_t stopSignals()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    return stops;
}

void describeApplication()
{
    QCoreApplication::setOrganizationName(AppGlobals::organisationDomain);
    QCoreApplication::setOrganizationDomain(AppGlobals::organisationDomain);
    QCoreApplication::setApplicationName(AppGlobals::applicationName);
    QCoreApplication::setApplicationVersion(AppGlobals::applicationVersion);
    AppGlobals::setAppVersion(3 << 16 | 2 << 8 | 0);
    AppGlobals::setBaseDir(QCoreApplication::applicationDirPath());
    if (QLocale::system().country() == QLocale::AnyCountry)
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

int runApplication(QApplication &app)
{
    auto guard = std::make_unique<InstanceGuard>(QCoreApplication::applicationFilePath());
    if (guard->running) {
        qCritical("Попытка запустить вторую копию программы");
        return -1;
    }
    auto *worker = new WorkerThread(&app);
    worker->start();
    // The worker is never destroyed while its thread still runs: the main
    // thread waits here for the whole teardown.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, worker, [worker] {
        worker->quit();
        worker->wait();
    });
    const int code = app.exec();
    guard.reset();
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    // A stop asked for while the process is still being set up waits for its
    // handling instead of ending the process on the spot.
    const sigset_t stops = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    qRegisterMetaType<qintptr>("qintptr");
    qRegisterMetaType<QVector<QPointF>>("QVector<QPointF>");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int code = 0;
    {
        QApplication app(argc, argv);
        describeApplication();
        Logging::installLogging();
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        FileLimits::raiseOpenFileLimit();
        code = runApplication(app);
    }
    Logging::uninstallLogging();
    return code;
}
