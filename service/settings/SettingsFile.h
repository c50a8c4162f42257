#pragma once

#include "core/SimpleFileBA.h"
#include "service/settings/SettingsStreamReader.h"

#include <QByteArray>
#include <QDataStream>
#include <QString>

#include <functional>
#include <tuple>

// The form shared by the settings records: each is the bare sequence of its
// fields in a version 19 Qt data stream, stored whole in its own file under
// "/Base" and carried byte for byte in the configuration messages. A record
// class lists its fields in file order through a static fields(record) that
// ties them together.
class SettingsFile {
public:
    static constexpr int streamVersion = QDataStream::Qt_5_13;
    // Far above any real settings file; a larger one is damaged, and reading
    // it whole would cost memory for nothing.
    static constexpr qint64 maxFileSize = 16 * 1024 * 1024;

    enum class Load { Missing, Loaded, Corrupt };

    template <typename... Fields> static QByteArray encode(const std::tuple<Fields &...> &fields)
    {
        QByteArray data;
        QDataStream out(&data, QIODevice::WriteOnly);
        out.setVersion(streamVersion);
        std::apply([&out](const auto &...field) { (out << ... << field); }, fields);
        return data;
    }

    // Takes the record only when every field reads and no byte is left over,
    // so a damaged file or message never replaces a sound record with a half
    // one; otherwise `record` keeps what it held.
    template <typename Record> static bool decode(const QByteArray &data, Record &record)
    {
        Record fresh;
        const bool ok = decodeFields(data, [&fresh](SettingsStreamReader &in) {
            return std::apply([&in](auto &...field) { return (in.read(field) && ...); },
                              Record::fields(fresh));
        });
        if (ok)
            record = std::move(fresh);
        return ok;
    }

    // Reads baseDir() + path and hands its bytes to `decode`. A missing, empty
    // or unreadable file is Missing, without a message; bytes that `decode`
    // refuses are Corrupt, with a critical message naming the file (never its
    // content, which may hold a secret).
    static Load load(const char *path, const std::function<bool(const QByteArray &)> &decode);

    // The bytes of baseDir() + path, for a backup; empty when the file is
    // missing or unreadable, and, with a critical message, when it is larger
    // than any settings file can be.
    static QByteArray read(const char *path);

    // Replaces baseDir() + path whole, owner-only when the file holds a secret.
    static bool save(const char *path, const QByteArray &data);

    // Owner-only for the record files that hold a password, the bot token or
    // camera URLs (which carry the cameras' passwords).
    static SimpleFileBA::Access accessOf(const char *path);

    // Creates the file empty when it is missing and makes it owner-only, for
    // a file that another writer (Qt's settings class) fills and that keeps
    // the mode it finds.
    static bool makeOwnerOnly(const QString &fileName);

private:
    static bool decodeFields(const QByteArray &data,
                             const std::function<bool(SettingsStreamReader &)> &readFields);
};
