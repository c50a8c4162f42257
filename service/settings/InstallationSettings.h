#pragma once

#include <QString>

// The installation's own settings, kept below the application directory but
// outside "/Base" so that no backup carries them: the two default pass
// phrases of the configuration login. Every installation has its own pair,
// which its configuration tool is given; the login falls back to it while
// "/Base/server.ini" holds no pass phrases of its own.
class InstallationSettings {
public:
    static constexpr int passPhraseLength = 20;

    // Reads the default pass phrases. When the file is missing, or lacks
    // either of them, it is written afresh, owner-only, with new random ones,
    // and a critical message says where they are (never what they are).
    void load();

    const QString &passPhrase1() const { return defaultPwd1; }
    const QString &passPhrase2() const { return defaultPwd2; }

    static QString fileName();

    // Random, from the system's secure generator: Cyrillic and Latin letters,
    // digits and punctuation, each class at least once. The punctuation is
    // chosen so that the phrase needs no quoting in the settings file.
    static QString newPassPhrase();

private:
    // False when the file is missing, unreadable or lacks either pass phrase.
    bool read();
    void create();

    QString defaultPwd1;
    QString defaultPwd2;
};
