#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QVector>

#include <cstddef>
#include <cstdint>

// The fuzzer's bytes read as the choices and values of a hostile panel, and
// the one application object the panel link's timers and deferred deletes
// need. Past the end every read gives 0.
class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data(data), size(size) {}

    bool atEnd() const { return at >= size; }
    quint8 byte() { return at < size ? data[at++] : 0; }
    quint16 word()
    {
        const quint16 high = byte();
        return quint16(high << 8 | byte());
    }
    // Up to `count` bytes, fewer at the end.
    QByteArray bytes(int count)
    {
        QByteArray values;
        for (int i = 0; i < count && !atEnd(); ++i)
            values.append(char(byte()));
        return values;
    }
    // Up to `most` words, as many as `count` says.
    QVector<quint16> words(int count, int most)
    {
        QVector<quint16> values;
        for (int i = 0; i < count && i < most && !atEnd(); ++i)
            values << word();
        return values;
    }

    static void setUp()
    {
        static int argc = 1;
        static char name[] = "fuzz";
        static char *argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }

private:
    const uint8_t *data;
    size_t size;
    size_t at = 0;
};
