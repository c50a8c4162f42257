#pragma once

#include "settings/SettingsFile.h"

#include <QByteArray>

// What every settings record file shares: a record class derives from
// SettingsRecord<itself>, names its file in a static `path` (relative to the
// application directory) and lists its fields in file order through a
// static fields(record); this gives it its byte form, its file and its
// comparison. The form is SettingsFile's.
template <typename Record> class SettingsRecord {
public:
    // A missing or empty file gives the defaults. A record that declares this
    // true keeps what it holds instead, for a file that a restore writes
    // empty when the backup had none.
    static constexpr bool missingFileKeepsRecord = false;

    QByteArray toBytes() const { return SettingsFile::encode(Record::fields(self())); }

    // Takes the record when `data` holds its leading fields whole and nothing
    // more; otherwise the record keeps what it held. For the record's file.
    bool fromBytes(const QByteArray &data)
    {
        return SettingsFile::decode(data, self(), SettingsFile::Fields::Leading);
    }

    // Takes the record only when `data` holds every field whole and nothing
    // more. For a record a client sends: a request cut short, even at a field
    // boundary, is no record the tool made, and its missing fields must not
    // become defaults in force (an empty set of hidden zones shows them all).
    bool fromRequest(const QByteArray &data)
    {
        return SettingsFile::decode(data, self(), SettingsFile::Fields::Every);
    }

    // The stored record; the defaults when the file is damaged (with a
    // critical message) and, unless missingFileKeepsRecord, when it is
    // missing or empty.
    void load()
    {
        const SettingsFile::Load result = SettingsFile::load(
            Record::path, [this](const QByteArray &data) { return fromBytes(data); });
        if (result == SettingsFile::Load::Corrupt ||
            (result == SettingsFile::Load::Missing && !Record::missingFileKeepsRecord))
            self() = Record();
    }

    bool save() const { return SettingsFile::save(Record::path, toBytes()); }

    bool operator==(const Record &other) const
    {
        return Record::fields(self()) == Record::fields(other);
    }

private:
    Record &self() { return static_cast<Record &>(*this); }
    const Record &self() const { return static_cast<const Record &>(*this); }
};
