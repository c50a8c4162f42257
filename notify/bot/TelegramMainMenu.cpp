/*
 * Maps each main-menu item to its label and callback code through a table indexed by the item's
 * value, and lays out the items that the hide bits leave visible in rows of columns buttons.
 */
#include "notify/bot/TelegramMainMenu.h"

namespace {

struct Item {
    const char *label;
    const char *code;
};

// In bit order.
const Item table[TelegramMainMenu::itemCount] = {
    {"Зоны", "MZT"},
    {"Разделы", "MPT"},
    {"Реле", "MRT"},
    {"Список зон", "MZL"},
    {"Список разделов", "MPL"},
    {"Список реле", "MRL"},
    {"Тревоги", "MZA"},
    {"АЦП", "MDL"},
    {"Видеокамеры", "MVC"},
};

} // namespace

QString TelegramMainMenu::label(TelegramMenuItem item)
{
    // The item's value indexes the table directly, so it must be below itemCount.
    return QString::fromUtf8(table[int(item)].label);
}

QString TelegramMainMenu::code(TelegramMenuItem item)
{
    return QString::fromLatin1(table[int(item)].code);
}

std::optional<TelegramMenuItem> TelegramMainMenu::itemOfCode(const QString &code)
{
    for (TelegramMenuItem item : items()) {
        // A code that matches no entry gives nullopt.
        if (code == QLatin1String(table[int(item)].code))
            return item;
    }
    return std::nullopt;
}

QList<TelegramMenuItem> TelegramMainMenu::items()
{
    QList<TelegramMenuItem> all;
    for (int bit = 0; bit < itemCount; ++bit)
        all.append(TelegramMenuItem(bit));
    return all;
}

TelegramBot::ButtonRows TelegramMainMenu::tlgMainMenu(uint hideBits)
{
    TelegramBot::ButtonRows rows;
    for (TelegramMenuItem item : items()) {
        // Each item's bit is its value: hideBits 1 hides ZoneGrid alone.
        if (hideBits & (1u << int(item)))
            continue;
        // A row starts when there is none or the last is full: seven visible items give rows of 3,
        // 3 and 1.
        if (rows.isEmpty() || rows.last().size() == columns)
            rows.append(QList<QPair<QString, QString>>());
        rows.last().append({label(item), code(item)});
    }
    return rows;
}

QString TelegramMainMenu::title(const TelegramBot::ButtonRows &rows)
{
    return rows.isEmpty() ? QStringLiteral("Меню отключено в конфигураторе бота")
                          : QStringLiteral("Выберите действие");
}
