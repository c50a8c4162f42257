#pragma once

#include "notify/telegram/TelegramBotLimits.h"
#include "notify/telegram/TelegramRequest.h"

#include <QByteArrayList>
#include <QJsonArray>
#include <QList>
#include <QMap>
#include <QNetworkProxy>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>

class Clock;
class ClockTimer;
class QHttpMultiPart;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class TelegramAnswer;
class TelegramUpdate;

// The server's one client of the Telegram Bot API. It polls the service,
// turns updates into signals and sends messages, menus, photos and
// documents, one request at a time and at a bounded pace, on the event loop
// of the thread it lives in. It knows nothing of panels, chats' rights or
// menus: those are its callers' business. The token never leaves it but in
// the request path: every text it reports has it blanked out.
class TelegramBot : public QObject {
    Q_OBJECT

public:
    // Rows of (button text, callback data).
    using ButtonRows = QList<QList<QPair<QString, QString>>>;

    explicit TelegramBot(Clock &clock, QObject *parent = nullptr);

    // The trust for the service's certificate; verification stays on whatever
    // the configuration says.
    void setSslConfiguration(QSslConfiguration configuration);
    // Scheme and host (and port) of the Bot API. https, or http to a loopback
    // host only, so that the token never crosses a network in the clear;
    // anything else leaves the bot stopped with a status error.
    void setApiUrl(const QString &url);
    void setLimits(const TelegramBotLimits &limits);

    void setProxy(const QString &host, quint16 port, const QString &user, const QString &password);
    void clearProxy();
    void applyProxy(const QNetworkProxy &proxy);
    // Digits, a colon and letters, digits, "_" or "-"; any other non-empty
    // token leaves the bot stopped with a status error.
    void setToken(const QByteArray &token);
    void setEnabled(bool on);
    void stop();

    bool isConnected() const { return connected; }
    // The text of the last failed request; empty after a success.
    QString errorString() const { return lastError; }
    QString botUserName() const { return botName; }
    qint64 botUserId() const { return botId; }

    // A panel alarm: ahead of every other message, the last to be shed from
    // a full queue, and sent again after a failure on its way.
    void sendAlarm(qlonglong chat_id, const QString &message);
    // Any other panel event: sent again after a failure on its way.
    void sendEvent(qlonglong chat_id, const QString &message);
    // The answer to a chat the bot does not serve: the first to be shed, and
    // never sent again.
    void sendRefusal(qlonglong chat_id, const QString &message);
    void sendKeyboard(qint64 chat_id, const QString &text, const QJsonArray &keyboard);
    // Button texts in Latin-1.
    void sendReplyKeyboard(qint64 chat_id, const QString &text, const QList<QByteArrayList> &rows);
    static QJsonArray makeInlineKeyboard(const ButtonRows &rows);
    // Edits the chat's menu message when one is known, else sends a new one.
    void showInlineMenu(qint64 chat_id, const QString &text, const QJsonArray &keyboard);
    void showMenu(qint64 chat_id, const QString &text, const ButtonRows &rows);
    // Deletes the chat's menu message when one is known and sends a new one.
    void sendInlineMenu(qint64 chat_id, const QString &text, const QJsonArray &keyboard);
    void sendMenu(qint64 chat_id, const QString &text, const ButtonRows &rows);
    // Edits the chat's live list in place while at most ten newer messages
    // stand below it, else replaces it with a new message at the bottom.
    void updateListMessage(qint64 chat_id, const QString &text, bool sendNew);
    void deleteMessage(qint64 chat_id, int message_id);
    // A photo is a panel event's, sent again after a failure on its way.
    void sendPhoto(qint64 chat_id, const QString &caption, const QByteArray &image,
                   bool alarm = false);
    void sendDocument(qint64 chat_id, const QString &caption, const QByteArray &data,
                      const QString &fileName);

signals:
    void status(bool connected, qlonglong id, QString name);
    // "" when a request succeeds after a failure.
    void statusError(QString errorString);
    void messageReceived(qlonglong chat_id, QString msg, QString first_name, QString last_name);
    void messageSent(qlonglong chat_id, QString first_name, QString last_name);
    void callback_query(qlonglong chat_id, QString data);

public slots:
    void sendMessage(qlonglong chat_id, const QString &message);
    void networkRequestFinished(QNetworkReply *reply);

private:
    void tick();
    void setConnected(bool connected, qint64 id, const QString &name);
    template <typename Change> void changeAddress(Change change);
    QString composeBaseUrl() const;
    // Stops polling and forgets the connection, the queue and the chats'
    // messages.
    void halt();
    // As halt, but the panel events waiting or on their way stay queued, the
    // one on its way first.
    void haltKeepingEvents();
    // One line with the panel events a switch-off drops, when there are any.
    void reportDroppedEvents();
    void refuse(const char *where, const QString &text);

    void sendRequest(const QString &method, const QJsonObject &params, TelegramReplyKind kind,
                     const QHttpPart &filePart = QHttpPart(),
                     TelegramCargo cargo = TelegramCargo::Reply);
    void sendRequest(TelegramRequest request);
    void enqueue(TelegramRequest request);
    bool fold(const TelegramRequest &request);
    void requeue(TelegramRequest request);
    void shed();
    void drain();
    // The line with what the full queue shed, once it has room again.
    void endShedding();
    int nextReady() const;
    void sendUpload(const QString &method, qint64 chat_id, const QString &caption,
                    const QHttpPart &filePart, TelegramCargo cargo);
    void sendGetRequest(const QString &method);
    void sendPostRequest(TelegramRequest request);
    QNetworkRequest networkRequest(const QString &method) const;
    static QHttpMultiPart *multipartBody(const TelegramRequest &request);
    void started(QNetworkReply *reply);
    // The port of the bot's connections.
    quint16 servicePort() const;
    void requeueInFlightEvent();
    void forgetInFlight();
    bool canSendNow() const;
    bool holding() const;

    void failed(QNetworkReply *reply, TelegramRequest request);
    bool waitAsAsked(const TelegramAnswer &answer, TelegramRequest &request, const QString &why);
    void retryLater(TelegramRequest request, const QString &why);
    // Milliseconds before the request's next try; counts the failure.
    qint64 nextPause(TelegramRequest &request) const;
    bool windowEnded(TelegramRequest &request, const QString &why) const;
    bool reportError(const char *where, const QString &text);
    QString redacted(QString text) const;
    void parseReply(const QByteArray &body);
    void parseUpdate(const TelegramUpdate &update);
    void applyReplyKind(const TelegramUpdate &update);

    QNetworkProxy proxy{QNetworkProxy::DefaultProxy};
    QNetworkAccessManager *manager = nullptr;
    QString lastError;
    QString baseUrl;
    QByteArray token;
    bool connected = false;
    bool busy = false;
    qint32 lastUpdateId = 0;
    qint64 botId = -1;
    QString botName;
    TelegramReplyKind replyKind = TelegramReplyKind::Nothing;
    QMap<qint64, int> lastMessageIds;
    QMap<qint64, int> listMessages;
    QMap<qint64, int> menuMessages;
    quint8 requestsThisTick = 0;
    Clock &clock;
    // Polls and paces; runs while the bot is enabled.
    ClockTimer *pollTimer;
    QList<TelegramRequest> queue;

    TelegramBotLimits limits;
    QSslConfiguration sslConfiguration;
    QString apiUrl;
    // Why the bot may not start: a refused token or endpoint; empty otherwise.
    QString tokenRefusal;
    QString apiUrlRefusal;
    // The reply of the one request in flight, and that request when a POST.
    QNetworkReply *current = nullptr;
    bool postInFlight = false;
    TelegramRequest inFlight;
    // Nothing is sent before this monotonic time when the service asked the
    // bot to wait.
    qint64 holdUntilMs = 0;
    // Requests shed from the full queue since it last had room, by what they
    // carry.
    int shedAlarms = 0;
    int shedEvents = 0;
    int shedOthers = 0;
    // Switched off by its owner: it takes no request till it is switched on.
    bool switchedOff = false;
};
