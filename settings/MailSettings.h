#pragma once

#include "core/Paths.h"
#include "settings/SettingsRecord.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <tuple>

// Mail notification: the recipients with their filters and the SMTP account
// that sends to them ("/Base/mail.bin").
class MailSettings : public SettingsRecord<MailSettings> {
public:
    static constexpr const char *path = Paths::mail;

    // Recipient address → free note.
    QMap<QString, QString> notes;
    // Recipient address → receives mail.
    QMap<QString, bool> active;
    // Recipient address → event codes it does not receive.
    QMap<QString, QSet<quint8>> excludedCodes;
    // Recipient address → zone (or relay) numbers it does not receive.
    QMap<QString, QSet<quint16>> excludedZones;
    bool enabled = false;
    QString subject = QStringLiteral("Название объекта");
    // Also the login at the SMTP server.
    QString sender = QStringLiteral("zelvan@example.org");
    QString password;
    // Spoken to with implicit TLS.
    QString host = QStringLiteral("smtp.example.org");
    qint16 port = 465;
    // Seconds during which mails to one recipient are gathered into one; 0
    // sends each event at once.
    qint8 delay = 5;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self)
    {
        return std::tie(self.notes, self.active, self.excludedCodes, self.excludedZones,
                        self.enabled, self.subject, self.sender, self.password, self.host,
                        self.port, self.delay);
    }
};
