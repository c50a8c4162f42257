#include "notify/gsm/ModemLineReader.h"

QList<ModemLineReader::Item> ModemLineReader::feed(const QByteArray &bytes)
{
    QList<Item> items;
    for (const char c : bytes) {
        if (c == '\r' || c == '\n') {
            endLine(items);
        } else if (pending.size() < maxLine) {
            pending.append(c);
        } else {
            overlong = true;
        }
    }
    if (!overlong && pending.trimmed() == ">") {
        pending.clear();
        items.append({Item::Kind::Prompt, {}});
    }
    return items;
}

void ModemLineReader::clear()
{
    pending.clear();
    overlong = false;
}

void ModemLineReader::endLine(QList<Item> &items)
{
    if (overlong) {
        items.append({Item::Kind::Dropped, pending.left(32)});
    } else {
        const QByteArray line = pending.trimmed();
        if (!line.isEmpty())
            items.append({Item::Kind::Line, line});
    }
    clear();
}
