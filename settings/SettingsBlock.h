#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <optional>

class QSettings;

// A settings object as the backup carries it: for every key, in the order
// Qt's settings class lists them, the key and its value in a version 19 data
// stream, with no count.
//
// A restore takes the block from the network, so it is read without trusting
// it. Qt's own variant reader reserves memory for whatever count a list or
// map claims, loads user types by name and opens the time-zone file that a
// date-time names; here only the value types that a settings object of INI
// files holds are taken, lists through the bounded reader, and a block that
// does not read whole is refused as a whole.
class SettingsBlock {
public:
    using Pairs = QList<QPair<QString, QVariant>>;

    // Empty for a null settings object.
    static QByteArray settingsToByteArray(QSettings *settings);

    // The pairs in block order, empty keys included; nothing when a value has
    // a type outside the accepted ones, is corrupt or runs past the end.
    static std::optional<Pairs> parse(const QByteArray &block);

    // Sets every pair with a non-empty key and syncs; keys that the block
    // does not hold keep their values. A refused block sets nothing, so a
    // restore never leaves a file half replaced.
    static bool settingsFromByteArray(QSettings *settings, const QByteArray &block);
};
