#pragma once

#include <QDataStream>
#include <QList>
#include <QMap>
#include <QSet>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <limits>
#include <type_traits>

// Reads values from a Qt data stream of outside bytes (a file, a message, a
// backup) without trusting the counts in it. Qt's own list reader reserves
// memory for whatever count the data claims, and its map reader keeps every
// duplicate key, so a damaged or crafted input could abort the server or make
// it allocate far more than the data holds. Here a container count above its
// limit or above the bytes left, or a value that Qt's writer never repeats (a
// map key, a set member), is a stream error; values are added one by one, so
// memory grows only with data that is actually there.
//
// The stream's device must hold the whole input (a buffer or a file), since
// the bytes still available bound the count. Every read returns false once
// the stream is in error, and a container read that fails leaves its
// container empty, as Qt's readers do; so the containers after a broken one
// come out empty, as after a short input.
class BoundedStreamReader {
public:
    // Far above any real list of zones, descriptions, recipients, chats or
    // cameras, yet low enough that no count can make a noticeable allocation.
    static constexpr quint32 maxEntries = 65536;

    explicit BoundedStreamReader(QDataStream &stream);

    template <typename T> bool read(T &value)
    {
        static_assert(!std::is_same_v<T, QVariant>,
                      "variants load user types by name and nest without bound");
        if (in.status() != QDataStream::Ok)
            return false;
        in >> value;
        return in.status() == QDataStream::Ok;
    }

    template <typename T> bool read(QList<T> &list) { return readSequence(list, maxEntries); }
    template <typename T> bool read(QVector<T> &vector) { return readSequence(vector, maxEntries); }
    // Qt's reader of a string list is its list reader.
    bool read(QStringList &list) { return readSequence(list, maxEntries); }

    template <typename T> bool read(QSet<T> &set)
    {
        return readEntries(set, maxDistinct<T>(), [&set](T &value) {
            const int before = set.size();
            set.insert(value);
            return set.size() > before;
        });
    }

    template <typename K, typename V> bool read(QMap<K, V> &map)
    {
        return readPairs(map, [&map](K &key, V &value) {
            if (map.contains(key))
                return false;
            map.insert(key, value);
            return true;
        });
    }

    // Several values may share a key; the values of one key come back in the
    // order Qt's writer gave them. A multi-map holds pairs, not a count of
    // them: Qt's writer writes a pair the map holds twice twice, and such a
    // pair is taken once.
    template <typename K, typename V> bool read(QMultiMap<K, V> &map)
    {
        return readPairs(map, [&map](K &key, V &value) {
            if (!map.contains(key, value))
                map.insert(key, value);
            return true;
        });
    }

    // A list or vector of at most maxCount values, in Qt's form: a uint32
    // count, then the values.
    template <typename Sequence> bool readSequence(Sequence &out, quint32 maxCount)
    {
        return readEntries(out, maxCount, [&out](typename Sequence::value_type &value) {
            out.append(value);
            return true;
        });
    }

    // For a field that data from an older writer may lack: when the data ends
    // cleanly right here, `value` keeps what it holds and the read succeeds.
    // A value that begins but breaks off is an error, as with read().
    template <typename T> bool readIfPresent(T &value)
    {
        return in.status() == QDataStream::Ok && (in.atEnd() || read(value));
    }

private:
    // A set or the keys of a map cannot hold more distinct values than their
    // type has.
    template <typename T> static constexpr quint32 maxDistinct()
    {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) == 1)
            return quint32(std::numeric_limits<std::make_unsigned_t<T>>::max()) + 1;
        else
            return maxEntries;
    }

    template <typename Container, typename Add>
    bool readEntries(Container &out, quint32 limit, Add add)
    {
        out.clear();
        quint32 count = 0;
        if (!readCount(count, limit))
            return false;
        for (quint32 i = 0; i < count; ++i) {
            typename Container::value_type value{};
            if (!read(value) || !accept(add(value))) {
                out.clear();
                return false;
            }
        }
        return true;
    }

    template <typename Map, typename Add> bool readPairs(Map &out, Add add)
    {
        using K = typename Map::key_type;
        using V = typename Map::mapped_type;
        out.clear();
        quint32 count = 0;
        if (!readCount(count, maxDistinct<K>()))
            return false;
        for (quint32 i = 0; i < count; ++i) {
            K key{};
            V value{};
            if (!read(key) || !read(value) || !accept(add(key, value))) {
                out.clear();
                return false;
            }
        }
        return true;
    }

    bool readCount(quint32 &count, quint32 limit);
    // A value refused by its container marks the stream corrupt.
    bool accept(bool added);

    QDataStream &in;
};
