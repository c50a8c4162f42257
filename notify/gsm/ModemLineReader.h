#pragma once

#include <QByteArray>
#include <QList>

// Cuts what a modem sends into lines, whatever pieces it arrives in. A line
// ends at a carriage return or a line feed; blank lines vanish and every
// line is trimmed. The SMS prompt ("> ", never followed by a line end) is
// recognised when it stands alone at the end of what has come. A line longer
// than maxLine is dropped whole, and reported once, when its end comes.
class ModemLineReader {
public:
    static constexpr int maxLine = 4096;

    struct Item {
        enum class Kind { Line, Prompt, Dropped };
        Kind kind = Kind::Line;
        QByteArray text;
    };

    QList<Item> feed(const QByteArray &bytes);
    // Forgets a partial line.
    void clear();

private:
    void endLine(QList<Item> &items);

    QByteArray pending;
    bool overlong = false;
};
