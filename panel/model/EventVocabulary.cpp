/*
 * Holds the panel's code dictionary as a list of rows, copies it at compile time into a 256-slot
 * table indexed by code, and answers every look-up by indexing that table. Static assertions check
 * the list against itself and against alarmCodes, so a duplicate code, a listed code 0, a wrong
 * count or an alarm flag that disagrees with the list stops the build. Unlisted slots are
 * value-initialised, which gives them null texts, group 0, priority 0, no emoji and no alarm. The
 * public functions turn those into an empty or fallback text, the fallback group pictogram and the
 * top rank. Only groupEmoji consults a second, short exception list before the group's pictogram.
 */
#include "panel/model/EventVocabulary.h"

namespace {

using EventVocabulary::alarmCodes;
using EventVocabulary::EventCode;
using EventVocabulary::EventGroup;

// One dictionary row. Every field is a number, a flag or a pointer to a string literal, so rows
// can be copied into the constexpr table.
struct CodeEntry {
    // The slot the row takes in the table; being 8 bits, it always fits one of the 256 slots.
    EventCode code;
    const char *eventText; // null for an unlisted code
    // Text for a zone or partition state; null where the event text serves, since
    // convertStateToString falls back to it.
    const char *stateText;
    // Index into groupEmojis; a value above groupCount gets the fallback pictogram in groupEmoji.
    EventGroup group;
    // Rank used to pick a partition's state from its zones' states; the lowest number wins.
    quint8 priority;
    // Null when the code has no pictogram of its own.
    const char *emoji;
    // Must agree with the code's membership in alarmCodes, which alarmColumnMatchesList enforces
    // at compile time.
    bool alarm;
};

// clang-format off
constexpr CodeEntry listedCodes[] = {
    {1, "Восстановление сети 220 В", "Норма сети 220 В", 3, 85, "🔋", false},
    {2, "Авария сети 220 В", nullptr, 3, 44, "⚡", false},
    {3, "Тревога проникновения", nullptr, 2, 15, "🚨", true},
    {4, "Помеха", nullptr, 3, 24, nullptr, false},
    {5, "Реакция оператора", nullptr, 6, 254, nullptr, false},
    {6, "Помеха устранена", nullptr, 3, 90, nullptr, false},
    {7, "Ручное включение исполнительного устройства", "Исполнительное устройство включено вручную", 9, 254, nullptr, false},
    {8, "Ручное выключение исполнительного устройства", "Исполнительное устройство выключено вручную", 9, 254, nullptr, false},
    {9, "Активировано устройство дистанционного пуска", "Устройство дистанционного пуска активировано", 7, 64, nullptr, false},
    {10, "Восстановление устройства дистанционного пуска", "Устройство дистанционного пуска в норме", 7, 76, nullptr, false},
    {13, "Отказ от прохода", nullptr, 8, 254, nullptr, false},
    {14, "Подбор кода", nullptr, 8, 254, nullptr, false},
    {15, "Дверь открыта", nullptr, 8, 254, nullptr, false},
    {17, "Неудачное взятие", nullptr, 4, 39, "❌", false},
    {18, "Предъявлен код принуждения", nullptr, 2, 254, nullptr, true},
    {19, "Тест извещателя", nullptr, 6, 254, nullptr, false},
    {20, "Включение режима тестирования", nullptr, 6, 254, nullptr, false},
    {21, "Выключение режима тестирования", nullptr, 6, 254, nullptr, false},
    {22, "Восстановление контроля ШС", nullptr, 4, 94, nullptr, false},
    {23, "Задержка взятия", "Идёт взятие", 5, 56, "💤", false},
    {24, "Взятие ШС на охрану", "Взят", 5, 69, "🟢", false},
    {25, "Доступ закрыт", nullptr, 8, 254, nullptr, false},
    {26, "Доступ отклонён", nullptr, 8, 254, "⛔", false},
    {27, "Дверь взломана", nullptr, 8, 254, "🥊", true},
    {28, "Доступ предоставлен", nullptr, 8, 254, nullptr, false},
    {29, "Доступ запрещён", nullptr, 8, 254, "🚫", false},
    {30, "Доступ восстановлен", nullptr, 8, 254, nullptr, false},
    {31, "Дверь закрыта", nullptr, 8, 254, nullptr, false},
    {32, "Проход", nullptr, 8, 254, nullptr, false},
    {33, "Дверь заблокирована", nullptr, 8, 254, "📛", true},
    {34, "Идентификация", nullptr, 4, 254, nullptr, false},
    {35, "Восстановление технологического ШС", "Технологический ШС в норме", 7, 75, "♻️", false},
    {36, "Нарушение технологического ШС", "Технологический ШС нарушен", 7, 74, "🚧", false},
    {37, "Пожар", nullptr, 1, 11, "🔥", true},
    {38, "Нарушение 2 технологического ШС", nullptr, 7, 60, nullptr, false},
    {39, "Оборудование в норме", nullptr, 3, 78, nullptr, false},
    {40, "Пожар 2", nullptr, 1, 10, "🔥", true},
    {41, "Неисправность оборудования", nullptr, 3, 28, nullptr, false},
    {42, "Нестандартное оборудование", nullptr, 3, 254, nullptr, false},
    {43, "Предупреждение", nullptr, 1, 13, "🔥", true},
    {44, "Внимание! Опасность пожара", nullptr, 1, 12, nullptr, true},
    {45, "Обрыв шлейфа", nullptr, 3, 25, "⚠", true},
    {46, "Обрыв ДПЛС", nullptr, 3, 38, nullptr, false},
    {47, "Восстановление ДПЛС", "ДПЛС в норме", 3, 88, nullptr, false},
    {48, "Сработка второго датчика", nullptr, 1, 254, nullptr, false},
    {58, "Тихая тревога", nullptr, 2, 14, "🚨", true},
    {61, "Сброс конфигурации", nullptr, 6, 254, nullptr, false},
    {62, "Изменение конфигурации", nullptr, 6, 254, nullptr, false},
    {67, "Изменение даты", nullptr, 6, 254, nullptr, false},
    {69, "Журнал событий заполнен", nullptr, 6, 254, nullptr, false},
    {70, "Журнал событий переполнен", nullptr, 6, 254, nullptr, false},
    {71, "Понижение уровня", nullptr, 6, 66, "🟨", false},
    {72, "Уровень в норме", nullptr, 6, 72, "🟩", false},
    {73, "Изменение времени", nullptr, 6, 254, nullptr, false},
    {74, "Повышение уровня", nullptr, 6, 61, "🟧", false},
    {75, "Аварийное повышение уровня", nullptr, 3, 31, "🟥", false},
    {76, "Повышение температуры", nullptr, 6, 62, "☀️", false},
    {77, "Аварийное понижение уровня", nullptr, 3, 32, "🟥", false},
    {78, "Температура в норме", nullptr, 6, 73, "🌡️", false},
    {79, "Тревога затопления", nullptr, 2, 17, "💧", true},
    {80, "Восстановление датчика затопления", "Датчик затопления в норме", 5, 68, "✅", false},
    {82, "Неисправность термометра", nullptr, 3, 29, "⚠", false},
    {83, "Восстановление термометра", "Термометр в норме", 3, 79, "🌡️", false},
    {84, "Начало локального программирования", nullptr, 6, 254, nullptr, false},
    {90, "Неисправность канала связи", nullptr, 3, 35, nullptr, false},
    {91, "Восстановление канала связи", "Канал связи в норме", 3, 93, nullptr, false},
    {94, "Нагрев калорифера", nullptr, 6, 254, nullptr, false},
    {95, "Угроза охлаждения", nullptr, 6, 254, nullptr, false},
    {96, "Угроза замерзания", nullptr, 6, 254, nullptr, false},
    {97, "Перегрев обратной воды", nullptr, 6, 254, nullptr, false},
    {98, "Загрязнение воздушного фильтра", nullptr, 6, 254, nullptr, false},
    {99, "Отказ вентилятора", nullptr, 6, 254, nullptr, false},
    {100, "Лето-День", nullptr, 6, 254, nullptr, false},
    {101, "Лето-Ночь", nullptr, 6, 254, nullptr, false},
    {102, "Зима-День", nullptr, 6, 254, nullptr, false},
    {103, "Зима-Ночь", nullptr, 6, 254, nullptr, false},
    {109, "Снятие ШС с охраны", "Снят", 5, 54, "🔵", false},
    {110, "Сброс тревоги", nullptr, 4, 254, nullptr, false},
    {111, "Вход включен", "Включен контроль состояния входа (ШС)", 4, 254, nullptr, false},
    {112, "Вход отключен", "Отключен контроль состояния входа (ШС)", 3, 252, "🟤", false},
    {113, "Выход включен", "Включен контроль состояния выхода (реле)", 4, 254, nullptr, false},
    {114, "Выход отключен", "Отключен контроль состояния выхода (реле)", 3, 253, "🟤", false},
    {115, "Включение адресата", nullptr, 4, 254, nullptr, false},
    {116, "Отключение адресата", nullptr, 3, 254, nullptr, false},
    {117, "Восстановление снятого ШС", "Снят и в норме", 7, 55, "🟣", false},
    {118, "Тревога входной зоны", nullptr, 2, 16, "🚨", false},
    {119, "Нарушение снятого ШС", "Снят и нарушен", 7, 53, "🟠", false},
    {121, "Обрыв цепи выхода (реле)", nullptr, 3, 33, "⚠", false},
    {122, "Короткое замыкание цепи выхода (реле)", nullptr, 3, 34, "⚠", false},
    {123, "Восстановление цепи выхода (реле)", "Выход (реле) в норме", 3, 80, "✅", false},
    {126, "Потеря связи с выходом (реле)", nullptr, 3, 254, "⚠", false},
    {127, "Восстановление связи с выходом (реле)", "Связь с реле восстановлена", 3, 254, nullptr, false},
    {128, "Изменение состояния выхода (вкл./выкл. реле)", nullptr, 9, 254, nullptr, false},
    {130, "Включение насоса", "Насос включен", 9, 57, nullptr, false},
    {131, "Выключение насоса", "Насос выключен", 9, 70, nullptr, false},
    {135, "Ошибка при автоматическом тестировании", nullptr, 3, 254, nullptr, false},
    {136, "Восстановление напряжения питания", "Напряжение питания в норме", 6, 254, nullptr, false},
    {137, "Пуск выхода (реле)", nullptr, 9, 254, nullptr, true},
    {138, "Неудачный пуск выхода (реле)", nullptr, 3, 254, nullptr, true},
    {139, "Неудачный пуск пожаротушения", nullptr, 1, 5, nullptr, true},
    {140, "Запуск внутреннего теста", nullptr, 6, 254, nullptr, false},
    {141, "Задержка пуска пожаротушения", nullptr, 1, 4, nullptr, true},
    {142, "Автоматика пожаротушения выключена", nullptr, 4, 52, nullptr, false},
    {143, "Отмена пуска пожаротушения", nullptr, 1, 18, nullptr, false},
    {144, "Тушение", nullptr, 1, 1, nullptr, true},
    {145, "Аварийный пуск пожаротушения", nullptr, 1, 2, nullptr, true},
    {146, "Пуск пожаротушения", nullptr, 1, 3, nullptr, true},
    {147, "Блокировка пуска пожаротушения", nullptr, 1, 51, nullptr, true},
    {148, "Автоматика пожаротушения включена", nullptr, 4, 71, nullptr, false},
    {149, "Взлом корпуса", nullptr, 3, 50, "⚠", true},
    {150, "Пуск речевого оповещения", nullptr, 1, 8, nullptr, true},
    {151, "Останов речевого оповещения", nullptr, 1, 19, nullptr, false},
    {152, "Восстановление корпуса", "Корпус закрыт", 3, 89, "✅", false},
    {153, "Исполнительное устройство включено", nullptr, 9, 63, "🔶", false},
    {154, "Исполнительное устройство в исходном состоянии", nullptr, 9, 65, "🔷", false},
    {155, "Отказ исполнительного устройства", nullptr, 3, 22, "⚠", false},
    {156, "Ошибка исполнительного устройства", nullptr, 3, 23, "⚠", false},
    {157, "Сброс задержки пуска пожаротушения", nullptr, 1, 254, nullptr, false},
    {158, "Восстановление внутренней зоны", "Внутренняя зона в норме", 6, 77, "✅", false},
    {159, "Задержка пуска речевого оповещения", nullptr, 1, 9, nullptr, true},
    {160, "Сброс задержки пуска речевого оповещения", nullptr, 1, 254, nullptr, false},
    {161, "Останов задержки пуска пожаротушения", nullptr, 1, 6, nullptr, true},
    {162, "Увеличение задержки пуска пожаротушения", nullptr, 1, 7, nullptr, true},
    {165, "Ошибка параметров ШС", nullptr, 3, 27, "⚠", false},
    {172, "Включение принтера", nullptr, 6, 254, nullptr, false},
    {173, "Выключение принтера", nullptr, 6, 254, nullptr, false},
    {186, "Требуется замена батареи", nullptr, 3, 47, "⚡", false},
    {187, "Потеря связи с ШС", nullptr, 3, 21, nullptr, false},
    {188, "Восстановление связи с ШС", "Связь с ШС в норме", 3, 91, nullptr, false},
    {189, "Потеря связи по ветви ДПЛС1", nullptr, 3, 254, nullptr, false},
    {190, "Потеря связи по ветви ДПЛС2", nullptr, 3, 254, nullptr, false},
    {191, "Восстановление связи по ветви ДПЛС1", "ДПЛС1 в норме", 3, 254, nullptr, false},
    {192, "Отключение выходного напряжения", "Выходное напряжение отключено", 3, 40, "⚡", false},
    {193, "Включение выходного напряжения", "Выходное напряжение включено", 4, 81, "🔋", false},
    {194, "Перегрузка источника питания", nullptr, 3, 41, "⚡", false},
    {195, "Перегрузка источника питания устранена", "Токопотребление в норме", 3, 82, "🔋", false},
    {196, "Неисправность зарядного устройства", nullptr, 3, 42, "⚡", false},
    {197, "Восстановление зарядного устройства", "Зарядное устройство в норме", 3, 83, "🔋", false},
    {198, "Неисправность источника питания", nullptr, 3, 43, "⚡", false},
    {199, "Восстановление источника питания", "Источник питания в норме", 3, 84, "🔋", false},
    {200, "Батарея в норме", nullptr, 3, 86, "🔋", false},
    {201, "Восстановление связи по ветви ДПЛС2", "ДПЛС2 в норме", 3, 254, nullptr, false},
    {202, "Неисправность батареи", nullptr, 3, 45, "⚡", false},
    {203, "Перезапуск прибора", nullptr, 3, 254, nullptr, false},
    {204, "Требуется обслуживание", nullptr, 3, 30, "⚠", false},
    {205, "Ошибка теста батареи", nullptr, 3, 46, "⚡", false},
    {206, "Понижение температуры", "Температура ниже заданного значения", 6, 67, "❄️", false},
    {211, "Батарея разряжена", nullptr, 3, 48, "⚡", false},
    {212, "Резервная батарея разряжена", nullptr, 3, 49, "⚡", false},
    {213, "Резервная батарея в норме", nullptr, 3, 87, "🔋", false},
    {214, "Короткое замыкание ШС", nullptr, 3, 26, "⚠", true},
    {215, "Короткое замыкание ДПЛС", nullptr, 3, 36, nullptr, false},
    {216, "Сработка датчика", nullptr, 1, 254, "🟡", false},
    {217, "Потеря связи по ветви RS-485", nullptr, 3, 254, nullptr, false},
    {218, "Восстановление связи по ветви RS-485", "RS-485 в норме", 3, 254, nullptr, false},
    {219, "Доступ открыт для свободного прохода", nullptr, 8, 254, nullptr, false},
    {220, "Срабатывание датчика вых. огнетуш. в-ва", nullptr, 6, 58, "✅", false},
    {221, "Отказ датчика выхода огнетушащего в-ва", nullptr, 6, 59, "⚠", false},
    {222, "Авария ДПЛС (повышенное напряжение)", nullptr, 3, 37, nullptr, false},
    {223, "Отметка наряда", nullptr, 6, 254, nullptr, false},
    {224, "Некорректный ответ устройства в ДПЛС", nullptr, 3, 254, nullptr, false},
    {225, "Неустойчивый ответ устройства в ДПЛС", nullptr, 3, 254, nullptr, false},
    {226, "Автоматика выхода (реле) включена", nullptr, 9, 254, nullptr, false},
    {227, "Автоматика выхода (реле) отключена", nullptr, 9, 254, nullptr, false},
    {228, "Блокировка выхода (реле)", nullptr, 9, 254, nullptr, false},
    {229, "Задержка пуска выхода (реле)", nullptr, 9, 254, nullptr, true},
    {230, "Останов задержки пуска выхода (реле)", nullptr, 9, 254, nullptr, true},
    {231, "Отмена пуска выхода (реле)", nullptr, 9, 254, nullptr, false},
    {232, "Увеличение задержки пуска выхода (реле)", nullptr, 9, 254, nullptr, false},
    {233, "Сброс задержки пуска выхода (реле)", nullptr, 9, 254, nullptr, false},
    {234, "Дистанционный контроль не пройден", nullptr, 3, 254, nullptr, false},
    {237, "Раздел снят под принуждением", nullptr, 2, 254, nullptr, false},
    {241, "Раздел взят", nullptr, 4, 254, nullptr, false},
    {242, "Раздел снят", nullptr, 4, 254, nullptr, false},
    {243, "Удалённый запрос на взятие", nullptr, 4, 254, nullptr, false},
    {244, "Удалённый запрос на снятие", nullptr, 4, 254, nullptr, false},
    {245, "Удалённый запрос доступа", nullptr, 8, 254, nullptr, false},
    {249, "Завершение локального программирования", nullptr, 6, 254, nullptr, false},
    {250, "Потеряна связь с прибором", nullptr, 3, 20, "⚠", true},
    {251, "Восстановлена связь с прибором", nullptr, 3, 92, "✅", false},
    {252, "Подмена прибора", nullptr, 3, 254, nullptr, true},
    {253, "Включение пульта", nullptr, 6, 254, nullptr, false},
    {254, "Отметка даты", nullptr, 6, 254, nullptr, false},
    {255, "Отметка времени", nullptr, 6, 254, nullptr, false},
};
// clang-format on

constexpr int listedCodeCount = 184;
// Ties the array length to listedCodeCount: adding or removing a row fails here until the count is
// changed, and eachCodeListedOnce relies on that count.
static_assert(sizeof(listedCodes) / sizeof(listedCodes[0]) == listedCodeCount);

// Indexed by code; entries left value-initialised are the unlisted codes.
using CodeTable = std::array<CodeEntry, 256>;

// Copies each row into the slot of its code; a later row with the same code overwrites the earlier
// one, so a duplicate leaves one fewer filled slot. For example, two rows for code 24 would fill
// 183 slots, not 184.
constexpr CodeTable makeCodeTable()
{
    // The braces value-initialise all 256 slots, which is what makes an unlisted code read as null
    // texts, zero group and priority, and no alarm.
    CodeTable table{};
    for (const CodeEntry &entry : listedCodes)
        table[entry.code] = entry;
    return table;
}

// Every look-up below indexes this table rather than searching listedCodes.
constexpr CodeTable codeTable = makeCodeTable();

// Counts filled slots by their non-null event text; since every row has an event text, the count
// reaches listedCodeCount only if no two rows share a code.
constexpr bool eachCodeListedOnce()
{
    int listed = 0;
    for (const CodeEntry &entry : codeTable)
        listed += entry.eventText != nullptr ? 1 : 0;
    // Code 0 must stay unlisted because eventText treats it as no event and returns an empty text
    // before any look-up.
    return listed == listedCodeCount && codeTable[0].eventText == nullptr;
}
static_assert(eachCodeListedOnce(), "a code is listed twice, or code 0 is listed");

// Linear scan of the 29 alarm codes; it is called only from the compile-time check below, so its
// cost never reaches run time.
constexpr bool isInAlarmList(EventCode code)
{
    for (EventCode alarm : alarmCodes)
        if (alarm == code)
            return true;
    return false;
}

// Checks all 256 codes, not just listed ones, so an alarm code missing from listedCodes also
// fails: its empty slot has alarm false while the list says true. Removing the row for code 37,
// for example, would fail here.
constexpr bool alarmColumnMatchesList()
{
    for (int code = 0; code < 256; ++code)
        if (codeTable[code].alarm != isInAlarmList(EventCode(code)))
            return false;
    return true;
}
static_assert(alarmColumnMatchesList(), "the alarm flags and the alarm list disagree");

// Index 0 stands for every value that is not a group.
constexpr const char *groupEmojis[] = {"❓", "🔥", "🚨", "⚠", "✔", "🔹", "⚙️", "🚧", "🔑", "💡"};
// Ten pictograms cover groups 1 to 9, with index 0 kept as the fallback, so groupCount is 9.
constexpr int groupCount = sizeof(groupEmojis) / sizeof(groupEmojis[0]) - 1;

// Access events show their own pictogram in place of the group's key.
constexpr struct {
    EventCode code;
    const char *emoji;
} groupEmojiExceptions[] = {{26, "⛔"}, {27, "🥊"}, {29, "🚫"}, {33, "📛"}};

// No bounds check is needed: an EventCode is 8 bits, so any value indexes one of the 256 slots.
// The reference points into the constexpr table and stays valid for the whole run.
const CodeEntry &entry(EventCode code)
{
    return codeTable[code];
}

} // namespace

// A code counts as listed exactly when its slot has an event text, the same test
// eachCodeListedOnce uses.
bool EventVocabulary::isListed(EventCode code)
{
    return entry(code).eventText != nullptr;
}

QString EventVocabulary::eventText(EventCode code)
{
    // Code 0 is also unlisted, so without this test it would get the unknown-event text instead of
    // an empty one.
    if (code == 0)
        return QString();
    if (!isListed(code))
        return QStringLiteral("Неизвестное событие %1").arg(code);
    // The table's literals are UTF-8, hence fromUtf8.
    return QString::fromUtf8(entry(code).eventText);
}

QString EventVocabulary::stateText(EventCode code)
{
    // A null pointer yields an empty string, which is how a row without state text gives an empty
    // result.
    return QString::fromUtf8(entry(code).stateText);
}

QString EventVocabulary::convertStateToString(EventCode code)
{
    // Example: code 24 has a state text and reads as that; code 3 has none and falls back to its
    // event text; code 0 ends up empty and an unlisted code gets the unknown-event text.
    return entry(code).stateText != nullptr ? stateText(code) : eventText(code);
}

EventVocabulary::EventGroup EventVocabulary::convertStateToGroup(EventCode code)
{
    // Returns the raw group byte; callers that index with it must bound it, as groupEmoji does.
    return entry(code).group;
}

quint8 EventVocabulary::convertStateToPriority(EventCode code)
{
    // Listed codes carry ranks from 1 to 254, so the 0 of an unlisted slot is strictly below all
    // of them. StateC2000PP::updatePartState starts its best rank at 255, so any zone state, even
    // one ranked 254, can win there.
    return entry(code).priority;
}

QString EventVocabulary::groupEmoji(EventCode code)
{
    // Exceptions come first, so their pictogram overrides the group's.
    for (const auto &exception : groupEmojiExceptions)
        if (exception.code == code)
            return QString::fromUtf8(exception.emoji);
    const EventGroup group = convertStateToGroup(code);
    // Group 0 and any group above groupCount both fall back to index 0. Example: code 37 has group
    // 1 and gets groupEmojis[1]; an unlisted code has group 0 and gets groupEmojis[0].
    return QString::fromUtf8(groupEmojis[group <= groupCount ? group : 0]);
}

QString EventVocabulary::ownEmoji(EventCode code)
{
    // Unlike groupEmoji there is no fallback here; a null entry gives an empty string.
    return QString::fromUtf8(entry(code).emoji);
}

bool EventVocabulary::isAlarmCode(EventCode code)
{
    // Reads the alarm column, which the compile-time check keeps equal to membership in
    // alarmCodes, so this answers in constant time without scanning that list.
    return entry(code).alarm;
}
