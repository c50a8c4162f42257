#pragma once

#include "core/BoundedStreamReader.h"
#include "core/DataStream.h"
#include "core/SimpleFileBA.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <tuple>

// The form shared by the settings records: each is the bare sequence of its
// fields in a version 19 Qt data stream, stored whole in its own file under
// "/Base" and carried byte for byte in the configuration messages. A record
// class lists its fields in file order through a static fields(record) that
// ties them together.
//
// Fields are only ever appended to a record, so a file written before a
// field existed, or kept from an older server in a backup, ends at a field
// boundary: the fields it has are taken and the later ones keep their
// defaults, rather than losing the whole record.
class SettingsFile {
public:
    // Far above any real settings file; a larger one is damaged, and reading
    // it whole would cost memory for nothing.
    static constexpr qint64 maxFileSize = 16 * 1024 * 1024;

    enum class Load { Missing, Loaded, Corrupt };

    template <typename... Fields> static QByteArray encode(const std::tuple<Fields &...> &fields)
    {
        QByteArray data;
        DataStream out(&data);
        std::apply([&out](const auto &...field) { (out << ... << field); }, fields);
        return data;
    }

    // How much of a record the data must hold: its leading fields, as a file
    // from an older server may, or every field, as a client's request must.
    enum class Fields { Leading, Every };

    // Takes the record when the data holds the fields `required` asks for
    // whole, at least one, and nothing after its last field; with Leading,
    // the fields the data lacks take their defaults. A field cut short,
    // damaged or crafted, or bytes left over, refuse the whole record, so a
    // bad file or message never replaces a sound record with a garbled one;
    // `record` then keeps what it held.
    template <typename Record>
    static bool decode(const QByteArray &data, Record &record, Fields required)
    {
        Record fresh;
        const bool ok = decodeFields(data, [&fresh, required](BoundedStreamReader &in) {
            return std::apply(
                [&in, required](auto &...field) { return (readField(in, field, required) && ...); },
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
    template <typename Field>
    static bool readField(BoundedStreamReader &in, Field &field, Fields required)
    {
        return required == Fields::Every ? in.read(field) : in.readIfPresent(field);
    }

    static bool decodeFields(const QByteArray &data,
                             const std::function<bool(BoundedStreamReader &)> &readFields);
};
