#pragma once

class CameraSettings;
class ConfigC2000PP;
class GsmSettings;
class MailSettings;
class Smtp;
class TelegramBot;
class TelegramSettings;

// What the event dispatch reads and calls: the panel configuration for the
// names in the texts, the recipients' settings as they stand when an event
// arrives, and the two channels it hands messages to itself.
struct EventDispatchInputs {
    const ConfigC2000PP &config;
    const MailSettings &mail;
    const GsmSettings &gsm;
    const TelegramSettings &telegram;
    const CameraSettings &cameras;
    Smtp &smtp;
    TelegramBot &bot;
};
