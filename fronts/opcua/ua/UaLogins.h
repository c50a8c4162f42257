#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The user logins of the OPC UA server. Only digests are kept, and a check
// takes the same time whichever byte of a name or password differs, so that
// neither can be found out by timing the server's answers.
class UaLogins {
public:
    // A second login of the same name replaces the first.
    void add(const QString &name, const QString &password);
    bool isEmpty() const { return logins.isEmpty(); }
    // UTF-8, in the order the logins were added.
    QList<QByteArray> names() const;
    // The name and password as the client sent them (UTF-8).
    bool accepts(const QByteArray &name, const QByteArray &password) const;

private:
    struct Login {
        QByteArray name;
        QByteArray nameDigest;
        QByteArray passwordDigest;
    };

    static QByteArray digest(const QByteArray &text);
    static bool sameDigest(const QByteArray &a, const QByteArray &b);

    QList<Login> logins;
};
