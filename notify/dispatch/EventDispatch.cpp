/*
 * Routes one panel event to mail, SMS and bot chats. notifyEvent builds one EventFilter and one
 * Texts for the event. Alarms then go through toMail and toSms. When the bot is on and notifying,
 * toChat runs for each chat listed when the event arrived. Texts builds each text form on its
 * first request and returns that same string to every later recipient of the event.
 */
#include "notify/dispatch/EventDispatch.h"

#include "notify/dispatch/EventFilter.h"
#include "notify/dispatch/EventText.h"
#include "notify/mail/Smtp.h"
#include "notify/telegram/TelegramBot.h"
#include "settings/CameraSettings.h"
#include "settings/GsmSettings.h"
#include "settings/MailSettings.h"
#include "settings/TelegramSettings.h"

#include <QMetaMethod>

#include <optional>

// Holds references to the event and the configuration. It lives only on notifyEvent's stack, so
// both outlive it.
class EventDispatch::Texts {
public:
    Texts(const EventC2000PP &event, const ConfigC2000PP &config) : event(event), config(config) {}

    const QString &mail() { return once(mailText, &EventText::mailText); }
    const QString &sms() { return once(smsText, &EventText::smsText); }
    const QString &telegram() { return once(telegramText, &EventText::telegramText); }
    const QString &listLine() { return once(line, &EventText::listLine); }
    const QString &shortListLine() { return once(shortLine, &EventText::shortListLine); }

private:
    using Builder = QString (*)(const EventC2000PP &, const ConfigC2000PP &);

    // Builds the text on the first call only; later calls return the stored string.
    const QString &once(std::optional<QString> &text, Builder build)
    {
        if (!text)
            text = build(event, config);
        return *text;
    }

    const EventC2000PP &event;
    const ConfigC2000PP &config;
    std::optional<QString> mailText;
    std::optional<QString> smsText;
    std::optional<QString> telegramText;
    std::optional<QString> line;
    std::optional<QString> shortLine;
};

EventDispatch::EventDispatch(const EventDispatchInputs &inputs, QObject *parent)
    : QObject(parent), inputs(inputs)
{
}

void EventDispatch::notifyEvent(const EventC2000PP &event)
{
    const EventFilter filter(event);
    Texts texts(event, inputs.config);
    // Only alarms are sent by mail and SMS.
    if (filter.isAlarm()) {
        toMail(filter, texts);
        toSms(filter, texts);
    }
    // A bot switched off sends nothing: neither the event nor snapshots are
    // asked of it.
    if (!inputs.telegram.notify || !inputs.telegram.botOn)
        return;
    // Whoever is called may change the settings; the event goes to the chats
    // listed when it arrived.
    const QList<qint64> chats = inputs.telegram.chats;
    for (qint64 chat : chats)
        toChat(filter, texts, chat);
}

void EventDispatch::toMail(const EventFilter &filter, Texts &texts)
{
    const MailSettings &mail = inputs.mail;
    if (!mail.enabled)
        return;
    // A nonzero delay makes the SMTP channel gather mails through sendDelayTo; a zero delay sends
    // each one through sendTo.
    const bool gather = inputs.smtp.getDelay() != 0;
    // Every key of active is visited; addresseeReceives also checks that its value is set.
    for (auto address = mail.active.cbegin(); address != mail.active.cend(); ++address) {
        if (!filter.addresseeReceives(mail, address.key()))
            continue;
        if (gather)
            inputs.smtp.sendDelayTo(texts.mail(), address.key());
        else
            inputs.smtp.sendTo(texts.mail(), address.key());
    }
}

void EventDispatch::toSms(const EventFilter &filter, Texts &texts)
{
    const GsmSettings &gsm = inputs.gsm;
    if (!gsm.enabled)
        return;
    for (auto phone = gsm.active.cbegin(); phone != gsm.active.cend(); ++phone) {
        // The phone number goes to the modem as Latin-1 bytes.
        if (filter.addresseeReceives(gsm, phone.key()))
            emit smsDue(phone.key().toLatin1(), texts.sms());
    }
}

void EventDispatch::toChat(const EventFilter &filter, Texts &texts, qint64 chat)
{
    const TelegramSettings &telegram = inputs.telegram;
    if (filter.chatReceives(telegram, chat)) {
        // Alarms and other events go through separate bot calls: sendAlarm and sendEvent.
        if (filter.isAlarm())
            inputs.bot.sendAlarm(chat, texts.telegram());
        else
            inputs.bot.sendEvent(chat, texts.telegram());
        // Snapshots are asked only for chats that receive the message.
        const QList<quint8> cameras = filter.cameras(inputs.cameras, telegram, chat);
        for (quint8 camera : cameras)
            emit snapshotDue(camera, chat, filter.isAlarm());
    }
    // Lines only for somebody who keeps live lists.
    static const QMetaMethod liveList = QMetaMethod::fromSignal(&EventDispatch::liveListEvent);
    // Only chatSees is checked, not groups or excluded codes. No lines are built when nothing is
    // connected to liveListEvent; the metamethod is looked up once.
    if (filter.chatSees(telegram, chat) && isSignalConnected(liveList))
        emit liveListEvent(chat, filter.event().dateTime().date(), texts.listLine(),
                           texts.shortListLine());
}
