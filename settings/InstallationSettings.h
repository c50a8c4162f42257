#pragma once

#include <QString>

// The installation's own settings, kept below the application directory but
// outside "/Base" so that no backup carries them: the two default pass
// phrases of the configuration login, the Bot API endpoint and the extra
// certificate authorities every TLS client trusts. Every installation has its
// own pass phrase pair, which its configuration tool is given; the login falls
// back to it while "/Base/server.ini" holds no pass phrases of its own.
class InstallationSettings {
public:
    static constexpr int passPhraseLength = 20;
    static constexpr char defaultTelegramApiUrl[] = "https://api.telegram.org";

    // Reads the default pass phrases. When the file is missing, or lacks
    // either of them, it is written afresh, owner-only, with new random ones,
    // and a critical message says where they are (never what they are).
    void load();

    const QString &passPhrase1() const { return defaultPwd1; }
    const QString &passPhrase2() const { return defaultPwd2; }
    // Scheme and host[:port] of the Bot API, without a trailing slash.
    const QString &telegramApiUrl() const { return apiUrl; }
    // A PEM file of extra certificate authorities; empty for none.
    const QString &tlsCaFile() const { return caFile; }

    static QString fileName();

    // Random, from the system's secure generator: Cyrillic and Latin letters,
    // digits and punctuation, each class at least once. The punctuation is
    // chosen so that the phrase needs no quoting in the settings file.
    static QString newPassPhrase();

private:
    // False when the file is missing, unreadable or lacks either pass phrase;
    // damaged tells a file that does not parse from one that merely lacks them.
    bool read(bool &damaged);
    void create(bool damaged);

    QString defaultPwd1;
    QString defaultPwd2;
    QString apiUrl = QString::fromLatin1(defaultTelegramApiUrl);
    QString caFile;
};
