// "/Base/server.ini" (selector byte even) and "installation.ini" (odd) as an
// administrator, another program or a restore may leave them: whatever the
// bytes, loading never crashes or allocates beyond what a pass phrase needs,
// the login never runs with an empty pass phrase, what the server stores it
// loads back the same, and a second load reads what the first one left.
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "settings/InstallationSettings.h"
#include "settings/ServerSettings.h"
#include "tests/fuzz/FuzzDir.h"

#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

void serverIni(const uint8_t *data, size_t size)
{
    FuzzDir::writeFile(baseDir() + Paths::serverIni, data, size);
    ServerSettings settings;
    settings.load();
    if (settings.passPhrase1().isEmpty() || settings.passPhrase2().isEmpty())
        abort();
    if (settings.defaultsInForce())
        return;
    const QString pwd1 = settings.passPhrase1();
    const QString pwd2 = settings.passPhrase2();
    if (ServerSettings::decodePassPhrase(ServerSettings::encodePassPhrase(pwd1)) != pwd1)
        abort();
    settings.store(pwd1, pwd2, settings.port());
    ServerSettings stored;
    stored.load();
    if (stored.passPhrase1() != pwd1 || stored.passPhrase2() != pwd2 ||
        stored.port() != settings.port())
        abort();
}

void installationIni(const uint8_t *data, size_t size)
{
    FuzzDir::writeFile(InstallationSettings::fileName(), data, size);
    InstallationSettings first;
    first.load();
    InstallationSettings second;
    second.load();
    if (first.passPhrase1().isEmpty() || first.passPhrase2().isEmpty() ||
        first.telegramApiUrl().isEmpty() || second.passPhrase1() != first.passPhrase1() ||
        second.passPhrase2() != first.passPhrase2() ||
        second.telegramApiUrl() != first.telegramApiUrl() ||
        second.tlsCaFile() != first.tlsCaFile())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    qInstallMessageHandler(quiet);
    const FuzzDir dir;
    AppGlobals::setBaseDir(dir.path());
    if (data[0] % 2 == 0)
        serverIni(data + 1, size - 1);
    else
        installationIni(data + 1, size - 1);
    return 0;
}
