#pragma once

#include "notify/dispatch/EventDispatchInputs.h"
#include "panel/model/EventC2000PP.h"

#include <QByteArray>
#include <QDate>
#include <QObject>
#include <QString>

class EventFilter;

// Hands every panel event to the people who want it: alarms by mail and SMS
// to the recipients whose filters let them through; and while the bot is on
// and sends events: the event to the bot's chats by their groups and filters
// (alarms ahead of anything else in the bot's queue), snapshots of the
// zone's cameras for those chats, and a line for the chats' live event
// lists.
//
// It runs on the event's road once the event is stored, its sync asked for
// and the event pushed to the monitoring clients, and before the panel link
// goes on; so every call it makes only hands work on (a mail to gather or
// queue, a request to queue, a signal) and reports nothing back: what becomes
// of the work is the channel's business. Each text is built once per event,
// and only when somebody receives it.
class EventDispatch : public QObject {
    Q_OBJECT
public:
    explicit EventDispatch(const EventDispatchInputs &inputs, QObject *parent = nullptr);

public slots:
    void notifyEvent(const EventC2000PP &event);

signals:
    // An SMS for the modem: the phone's Latin-1 bytes and the text.
    void smsDue(const QByteArray &phone, const QString &msg);
    // A snapshot of the camera is wanted for the chat, of an alarm or not.
    void snapshotDue(quint8 camera, qint64 chat, bool alarm);
    // The event for the chat's live event list, if the chat keeps one: its
    // local date and its lines with and without the date.
    void liveListEvent(qint64 chat, const QDate &date, const QString &line,
                       const QString &shortLine);

private:
    // Filled on first use, so an event nobody receives costs no text.
    class Texts;

    void toMail(const EventFilter &filter, Texts &texts);
    void toSms(const EventFilter &filter, Texts &texts);
    void toChat(const EventFilter &filter, Texts &texts, qint64 chat);

    EventDispatchInputs inputs;
};
