/*
 * Converts UTF-16 text to GSM 7-bit septet values, one per byte, and back, through two constant
 * tables: the 128-entry default table indexed by septet, and the escape-prefixed extension pairs.
 * Decoding reads the default table directly and searches the extension pairs only after an escape.
 * Encoding tries the default table first and an escape pair second, so a character costs two
 * septets only when the default table lacks it.
 */
#include "notify/gsm/Gsm7Alphabet.h"

#include <array>
#include <utility>

namespace {

// The escape itself (0x1B) stands in the table as a space: a receiver shows a
// space for an escape it cannot use.
constexpr std::array<char16_t, 128> defaultTable = {
    u'@',      u'\u00A3', u'$',      u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',
    u'\u00F2', u'\u00C7', u'\n',     u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5',
    u'\u0394', u'_',      u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',
    u'\u03A3', u'\u0398', u'\u039E', u' ',      u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',
    u' ',      u'!',      u'"',      u'#',      u'\u00A4', u'%',      u'&',      u'\'',
    u'(',      u')',      u'*',      u'+',      u',',      u'-',      u'.',      u'/',
    u'0',      u'1',      u'2',      u'3',      u'4',      u'5',      u'6',      u'7',
    u'8',      u'9',      u':',      u';',      u'<',      u'=',      u'>',      u'?',
    u'\u00A1', u'A',      u'B',      u'C',      u'D',      u'E',      u'F',      u'G',
    u'H',      u'I',      u'J',      u'K',      u'L',      u'M',      u'N',      u'O',
    u'P',      u'Q',      u'R',      u'S',      u'T',      u'U',      u'V',      u'W',
    u'X',      u'Y',      u'Z',      u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',
    u'\u00BF', u'a',      u'b',      u'c',      u'd',      u'e',      u'f',      u'g',
    u'h',      u'i',      u'j',      u'k',      u'l',      u'm',      u'n',      u'o',
    u'p',      u'q',      u'r',      u's',      u't',      u'u',      u'v',      u'w',
    u'x',      u'y',      u'z',      u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',
};

// Septet after the escape → character.
constexpr std::array<std::pair<char, char16_t>, 10> extensionTable = {{
    {0x0A, u'\f'},
    {0x14, u'^'},
    {0x28, u'{'},
    {0x29, u'}'},
    {0x2F, u'\\'},
    {0x3C, u'['},
    {0x3D, u'~'},
    {0x3E, u']'},
    {0x40, u'|'},
    {0x65, u'\u20AC'},
}};

// A code without a pair falls back to its default character, so an escape followed by another
// escape gives the space at 0x1B.
char16_t extended(char code)
{
    for (const auto &entry : extensionTable) {
        if (entry.first == code)
            return entry.second;
    }
    return defaultTable[size_t(code)];
}

} // namespace

QString Gsm7Alphabet::decode(const QByteArray &septets)
{
    QString text;
    text.reserve(septets.size());
    for (int i = 0; i < septets.size(); ++i) {
        // The mask keeps the value in 0 to 127 even where char is signed, so it always indexes the
        // table.
        const char code = char(septets.at(i) & 0x7F);
        if (code != escape) {
            text.append(QChar(defaultTable[size_t(code)]));
        } else if (i + 1 < septets.size()) {
            // The pre-increment takes the septet after the escape, so the loop skips it: bytes 1B
            // 65 give one euro sign.
            text.append(QChar(extended(char(septets.at(++i) & 0x7F))));
        }
    }
    return text;
}

bool Gsm7Alphabet::encode(const QString &text, QByteArray &septets)
{
    septets.clear();
    septets.reserve(text.size());
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        bool found = false;
        // The escape's slot holds a space and comes before 0x20, so without the skip a space would
        // encode as 0x1B and decode as an escape.
        for (size_t code = 0; code < defaultTable.size() && !found; ++code) {
            if (defaultTable[code] == unit && code != size_t(escape)) {
                septets.append(char(code));
                found = true;
            }
        }
        for (size_t i = 0; i < extensionTable.size() && !found; ++i) {
            if (extensionTable[i].second == unit) {
                // For example, '{' becomes 1B 28.
                septets.append(escape).append(extensionTable[i].first);
                found = true;
            }
        }
        // The septets of the characters before it stay in the output.
        if (!found)
            return false;
    }
    return true;
}
