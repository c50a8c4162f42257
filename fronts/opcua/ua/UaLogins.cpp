/*
 * Stores each login as its UTF-8 name plus SHA-256 digests of the name and the password. add
 * replaces an entry with the same name, and accepts hashes the offered pair and tests it against
 * every entry. Because digests are compared instead of raw text, each comparison covers 32 bytes
 * whatever length was sent.
 */
#include "fronts/opcua/ua/UaLogins.h"

#include <QCryptographicHash>

void UaLogins::add(const QString &name, const QString &password)
{
    const QByteArray utf8 = name.toUtf8();
    // The plain name serves only names() and the duplicate test; accepts looks at the digests
    // alone.
    const Login login{utf8, digest(utf8), digest(password.toUtf8())};
    for (Login &existing : logins) {
        if (existing.name == utf8) {
            existing = login;
            return;
        }
    }
    logins.append(login);
}

QList<QByteArray> UaLogins::names() const
{
    QList<QByteArray> result;
    for (const Login &login : logins)
        result.append(login.name);
    return result;
}

bool UaLogins::accepts(const QByteArray &name, const QByteArray &password) const
{
    // Every login is compared in full, so the time says nothing about which
    // one came close.
    const QByteArray offeredName = digest(name);
    const QByteArray offeredPassword = digest(password);
    bool accepted = false;
    for (const Login &login : logins) {
        const bool nameMatches = sameDigest(login.nameDigest, offeredName);
        const bool passwordMatches = sameDigest(login.passwordDigest, offeredPassword);
        // Bitwise & and |= replace && and ||, so no comparison is skipped after a match or a
        // mismatch.
        accepted |= nameMatches & passwordMatches;
    }
    return accepted;
}

QByteArray UaLogins::digest(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256);
}

bool UaLogins::sameDigest(const QByteArray &a, const QByteArray &b)
{
    // Digests have one length, so only their bytes are compared, all of them.
    unsigned char difference = 0;
    for (int i = 0; i < a.size() && i < b.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    // Lengths are checked after the loop, so unequal lengths still cost the full walk over the
    // shorter digest.
    return a.size() == b.size() && difference == 0;
}
