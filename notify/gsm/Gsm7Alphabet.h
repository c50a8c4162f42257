#pragma once

#include <QByteArray>
#include <QString>

// The GSM 7-bit default alphabet and its extension table (3GPP TS 23.038):
// septet values to text and back. Septet 0 is the at sign, so a 7-bit text
// runs to its septet count, never to a zero.
class Gsm7Alphabet {
public:
    static constexpr char escape = 0x1B;

    // One septet per byte (only the low seven bits count). An escape takes
    // the next septet from the extension table; a code that table lacks
    // reads as the default character, and a trailing escape is dropped.
    static QString decode(const QByteArray &septets);
    // False, with `septets` unspecified, when a character has no 7-bit form.
    static bool encode(const QString &text, QByteArray &septets);
};
