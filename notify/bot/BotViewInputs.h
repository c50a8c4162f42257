#pragma once

#include <QDateTime>

class BotChatRights;
class CameraSettings;
class ConfigC2000PP;
class StateC2000PP;

// What the bot's views are drawn from: the panel's configuration and its
// states as last read, the cameras' names, what the chat may see, and the
// moment of drawing.
struct BotViewInputs {
    const ConfigC2000PP &config;
    const StateC2000PP &state;
    const CameraSettings &cameras;
    const BotChatRights &rights;
    QDateTime now;
};
