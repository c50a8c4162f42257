// The configuration canal in process, inside the composition root as the
// worker builds it, in an application directory of its own for each input
// and in a network namespace of its own for the process, so that a link or a
// broker named by the input is never reached, and with the machine's devices
// hidden, so that no serial port it names is opened. An input is a run of
// requests of a local or a TCP client, each followed by the work it queues
// (the reload after a restore, the TCP server's new address).
//
// Whatever comes: a message goes only to a client of the canal; a restore
// that is taken writes every file part byte for byte before the reload, the
// reload brings the panel configuration it carried into force, and a backup
// taken then gives the same file parts back; a restore that is refused
// leaves every file as it was; no file but the settings files themselves is
// ever left in "/Base", so nothing half-written stays behind.
//
// Input: requests of a flag byte (bit 0: the TCP client, else the local
// one), a big-endian 16-bit length and that many payload bytes.
#include "app/OrvikConfig.h"
#include "config/SettingsBackup.h"
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/StopRequest.h"
#include "core/SystemClock.h"
#include "fronts/scenario/ScenarioPacking.h"
#include "settings/ScenarioFile.h"
#include "tests/fuzz/FuzzDir.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/HiddenDevices.h"
#include "tests/fuzz/OwnNetwork.h"

#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QSet>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

constexpr qintptr localA = 1;
constexpr qintptr localB = 2;
constexpr qintptr tcpA = 1;

// The line of the broken rule goes with the crash report.
void check(bool condition, int line = __builtin_LINE())
{
    if (condition)
        return;
    std::fprintf(stderr, "%s:%d: rule broken\n", __FILE__, line);
    abort();
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below the directory with its bytes.
QMap<QString, QByteArray> tree(const QString &dir)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, fileBytes(path));
    }
    return files;
}

// The names a settings file may have; anything else in "/Base" is a
// leftover of a write that did not finish.
QSet<QString> settingsFiles()
{
    QSet<QString> names;
    for (const char *path :
         {Paths::serverIni, Paths::portIni, Paths::configPP, Paths::descriptions, Paths::configADC,
          Paths::mail, Paths::gsm, Paths::tlgBot, Paths::tlgBotId, Paths::tlgBotRTSP, Paths::mqtt,
          Paths::opcua, Paths::scenario})
        names.insert(baseDir() + QLatin1String(path));
    return names;
}

QByteArray fileParts(const SettingsBackup &parts)
{
    QByteArray all;
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesBeforeScenario)
        all += parts.*part.second + '|';
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesAfterScenario)
        all += parts.*part.second + '|';
    return all;
}

QByteArray storedParts()
{
    QByteArray all;
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesBeforeScenario)
        all += fileBytes(baseDir() + QLatin1String(part.first)) + '|';
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesAfterScenario)
        all += fileBytes(baseDir() + QLatin1String(part.first)) + '|';
    return all;
}

// The blob of a restore request as the tool writes it; none for another
// request or a blob that does not read whole.
std::optional<SettingsBackup> restoredBlob(const QByteArray &payload)
{
    QDataStream in(payload);
    in.setVersion(QDataStream::Qt_5_13);
    quint8 code = 0;
    QByteArray blob;
    in >> code >> blob;
    if (code != quint8(ConfigProtocol::ConfigCommand::Restore) || in.status() != QDataStream::Ok ||
        !in.atEnd())
        return std::nullopt;
    return SettingsBackup::fromByteArray(blob);
}

struct Sent {
    bool local;
    qintptr socketDescriptor;
};

class Run {
public:
    Run()
    {
        StopRequest::resetForTest();
        AppGlobals::setBaseDir(dir.path());
        config = std::make_unique<OrvikConfig>(clock);
        // A scenario of the input that never returns is cut short soon.
        config->scripts.setTimeLimit(200);
        config->loadSettings();
        for (bool local : {true, false}) {
            ServerLink &link = local ? config->protocol.local.link : config->protocol.tcp.link;
            QObject::connect(&link, &ServerLink::sendData,
                             [this, local](qintptr d, const QByteArray &) {
                                 sent.append({local, d});
                             });
        }
        emit config->protocol.local.link.newConnection(localA);
        emit config->protocol.local.link.newConnection(localB);
        emit config->protocol.tcp.link.newConnection(tcpA);
        QObject::connect(&config->protocol, &ConfigProtocol::settingsRestored,
                         [this] { ++restores; });
    }
    ~Run()
    {
        config.reset();
        StopRequest::resetForTest();
    }

    void request(bool local, const QByteArray &payload);

private:
    void checkRecipients() const;
    void checkNoLeftovers() const;
    void checkRestored(const SettingsBackup &parts) const;

    FuzzDir dir;
    SystemClock clock;
    std::unique_ptr<OrvikConfig> config;
    QList<Sent> sent;
    int restores = 0;
};

void Run::request(bool local, const QByteArray &payload)
{
    sent.clear();
    const QMap<QString, QByteArray> before = tree(dir.path() + "/Base");
    const int restoresBefore = restores;
    if (local)
        emit config->protocol.local.link.readyRead(localA, payload);
    else
        emit config->protocol.tcp.link.readyRead(tcpA, payload);
    const std::optional<SettingsBackup> blob = restoredBlob(payload);
    if (restores != restoresBefore) {
        check(blob.has_value());
        check(storedParts() == fileParts(*blob));
    } else if (payload.startsWith(char(ConfigProtocol::ConfigCommand::Restore))) {
        check(tree(dir.path() + "/Base") == before);
    }
    // The reload and the TCP server's new address, queued past the request.
    QCoreApplication::sendPostedEvents();
    checkRecipients();
    checkNoLeftovers();
    if (restores != restoresBefore)
        checkRestored(*blob);
}

// The requester is one of the clients, so this covers replies too.
void Run::checkRecipients() const
{
    for (const Sent &s : sent)
        check(s.local ? s.socketDescriptor == localA || s.socketDescriptor == localB
                      : s.socketDescriptor == tcpA);
}

void Run::checkNoLeftovers() const
{
    const QSet<QString> allowed = settingsFiles();
    QDirIterator it(dir.path() + "/Base", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        check(allowed.contains(it.next()));
}

// After the reload: the configuration image in force, and a backup that
// carries the same files and the scenario as the file keeps it.
void Run::checkRestored(const SettingsBackup &parts) const
{
    if (!parts.panelConfig.image.isEmpty())
        check(config->c2000pp.config.image == parts.panelConfig.image);
    const std::optional<SettingsBackup> again =
        SettingsBackup::fromByteArray(config->protocol.archive.backup());
    check(again.has_value());
    check(fileParts(*again) == fileParts(parts));
    const QByteArray scenario = ScenarioFile::encode(parts.scenario);
    check(fileBytes(baseDir() + Paths::scenario) == scenario);
    check(again->scenario == (scenario.size() > ScenarioPacking::maxTextBytes
                                  ? QString()
                                  : ScenarioFile::decode(scenario)));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    enterOwnNetwork("fuzz_configprotocol");
    hideDevices("fuzz_configprotocol");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    AppGlobals::setAppVersion(3 << 16 | 2 << 8 | 0);
    qRegisterMetaType<qintptr>("qintptr");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput::setUp();
    {
        Run run;
        FuzzInput in(data, size);
        while (!in.atEnd()) {
            const bool local = !(in.byte() & 1);
            const int length = in.word();
            QByteArray payload;
            for (int i = 0; i < length && !in.atEnd(); ++i)
                payload.append(char(in.byte()));
            run.request(local, payload);
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
