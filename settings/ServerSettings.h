#pragma once

#include "settings/InstallationSettings.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class QSettings;

// "/Base/server.ini": the TCP port of the channel server and the two pass
// phrases of the configuration login, with the installation's defaults
// standing in for the pass phrases while the file holds none. The login
// never runs with one stored pass phrase and one default, nor with an empty
// one.
class ServerSettings {
public:
    static constexpr quint16 defaultPort = 55321;

    ServerSettings();
    ~ServerSettings();

    // Opens the file at the first call (created owner-only, since Qt's
    // settings class keeps the mode it finds), with the installation's
    // defaults, and takes the port and the login from it. A critical message
    // tells when a stored value cannot be read. Defaults in force are normal
    // on a fresh box and say nothing here: the installation announced them
    // once, when it made them.
    void load();

    // Opens the file as load() does when it is not open yet, stores both pass
    // phrases (an empty one as an empty value) and the port, and takes them
    // as load() would.
    void store(const QString &pwd1, const QString &pwd2, quint16 port);

    quint16 port() const { return tcpPort; }
    // The pass phrases the login takes.
    const QString &passPhrase1() const { return loginPwd1; }
    const QString &passPhrase2() const { return loginPwd2; }
    bool defaultsInForce() const { return usingDefaults; }

    // The settings object itself, for backup and restore; null before the
    // first load().
    QSettings *settings() const { return ini.get(); }

    // The stored form: base64 of the compressed UTF-8 bytes, empty for an
    // empty pass phrase.
    static QByteArray encodePassPhrase(const QString &passPhrase);
    // The pass phrase of a stored value; empty when none is stored, nothing
    // when the value does not decode.
    static std::optional<QString> decodePassPhrase(const QByteArray &stored);

private:
    void open();
    quint16 storedPort() const;
    std::optional<QString> storedPassPhrase(const char *key) const;
    void takeLogin(const std::optional<QString> &pwd1, const std::optional<QString> &pwd2);

    std::unique_ptr<QSettings> ini;
    InstallationSettings installation;
    quint16 tcpPort = defaultPort;
    QString loginPwd1;
    QString loginPwd2;
    bool usingDefaults = true;
};
