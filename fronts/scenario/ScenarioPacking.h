#pragma once

#include <QByteArray>
#include <QString>

// The form in which a scenario travels to and from the configuration tool:
// Qt's compressed form of its UTF-8 text (a 32-bit big-endian length, then a
// zlib stream). Uploads are outside bytes: they are unpacked with a bound on
// the text, never trusting the length they claim, so that no upload can make
// the server allocate more than a scenario may hold.
class ScenarioPacking {
public:
    // Far above any real scenario; the built-in example is 12 KiB.
    static constexpr int maxTextBytes = 16 * 1024 * 1024;

    enum class Unpacked { Ok, Invalid, TooLarge };

    static QByteArray pack(const QString &text);
    // The text is the unpacked bytes up to the first zero byte, as UTF-8.
    static Unpacked unpack(const QByteArray &packed, QString &text);

    // The example scenario built into the program, as its resource reads in
    // text mode (without carriage returns), packed; empty without the
    // resource.
    static QByteArray builtInExample();
};
