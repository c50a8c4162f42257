// What a scenario hands the server from outside: the name of a file to
// write (from an uploaded scenario) and datagrams from the network. An
// accepted name always lies inside the log directory, free of control
// characters and of the server's own journals; a datagram's text never
// holds a zero byte.
#include "core/AppGlobals.h"
#include "core/Logging.h"
#include "fronts/scenario/ScriptLogPath.h"
#include "fronts/scenario/UdpSocket.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

void checkName(const QString &name)
{
    const QString relative = ScriptLogPath::resolve(name, false);
    if (relative.isEmpty())
        return;
    const QString logDir = Logging::logDirectory();
    const QString path = QDir::cleanPath(logDir + '/' + relative);
    if (!path.startsWith(logDir + '/') || path != logDir + '/' + relative)
        abort();
    for (const QChar c : relative)
        if (c.category() == QChar::Other_Control)
            abort();
    if (relative == QLatin1String("scripts.log") || relative == QLatin1String("Info.log"))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static QTemporaryDir base;
    AppGlobals::setBaseDir(base.path());
    Logging::makePath(Logging::logDirectory());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    checkName(QString::fromUtf8(bytes));
    checkName(QString::fromLatin1(bytes));
    if (UdpSocket::datagramText(bytes).contains(QChar(0)))
        abort();
    return 0;
}
