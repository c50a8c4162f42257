#pragma once

#include <QtGlobal>

#include <functional>

class CameraSettings;
class Clock;
class ConfigC2000PP;
class LogFile;
class SimpleFileDB;
class StateC2000PP;
class TelegramBot;
class TelegramChatNames;
class TelegramSettings;

// What the bot's side of its chats works with: the Bot API client, the
// bot's settings and chat names, the cameras' names, the panel's
// configuration, states and stored events, and the journal of what the
// chats asked for.
struct ChatBotInputs {
    TelegramBot &bot;
    const TelegramSettings &settings;
    TelegramChatNames &chatNames;
    const CameraSettings &cameras;
    const ConfigC2000PP &config;
    const StateC2000PP &state;
    SimpleFileDB &eventStore;
    LogFile &inLog;
    // Asks for a chart of the zone's history over the last hours, sent to
    // the chat when drawn; false when there is nothing to draw.
    std::function<bool(qint64 chat, quint16 zone, quint16 hours)> requestChart;
    // The local time the views show and the chats' pauses are counted on.
    Clock &clock;
};
