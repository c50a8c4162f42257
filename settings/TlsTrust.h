#pragma once

#include <QSslConfiguration>
#include <QString>

// The trust every outgoing TLS connection of the server uses: the system's
// certificate authorities plus those of the installation's own PEM file.
// Certificate and host-name verification always stay on.
class TlsTrust {
public:
    // An unreadable file or one without a certificate adds nothing, with a
    // critical message naming the file.
    static QSslConfiguration configuration(const QString &caFile);
};
