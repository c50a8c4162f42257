#include "notify/telegram/TelegramBot.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "notify/telegram/TcpLowDelay.h"
#include "notify/telegram/TelegramAnswer.h"
#include "settings/InstallationSettings.h"

#include <QHostAddress>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <utility>

namespace {

constexpr char tooLargeProperty[] = "tooLarge";

bool isTokenText(const QByteArray &token)
{
    const int colon = token.indexOf(':');
    if (colon <= 0 || colon == token.size() - 1)
        return false;
    for (int i = 0; i < token.size(); ++i) {
        const char c = token.at(i);
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (i < colon ? !digit : i > colon && !digit && !letter && c != '_' && c != '-')
            return false;
    }
    return true;
}

bool isAcceptableEndpoint(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    const QHostAddress address(url.host());
    return url.scheme() == QLatin1String("http") &&
           (address.isLoopback() || url.host() == QLatin1String("localhost"));
}

QJsonObject chatParams(qint64 chat_id, const QString &text)
{
    return {{QStringLiteral("chat_id"), chat_id}, {QStringLiteral("text"), text}};
}

QJsonObject menuParams(qint64 chat_id, const QString &text, const QJsonArray &keyboard)
{
    QJsonObject params = chatParams(chat_id, text);
    params.insert(QStringLiteral("reply_markup"),
                  QJsonObject{{QStringLiteral("inline_keyboard"), keyboard}});
    params.insert(QStringLiteral("disable_notification"), true);
    return params;
}

// A form field: text as UTF-8, a number as a whole decimal (chat ids of
// groups are negative and beyond what a float prints whole), else nothing.
QByteArray fieldBody(const QJsonValue &value)
{
    if (value.isString())
        return value.toString().toUtf8();
    if (value.isDouble())
        return QByteArray::number(TelegramUpdate::wholeNumber(value, 0));
    return QByteArray();
}

// The file name goes into a quoted header parameter.
QString headerSafe(QString name)
{
    name.remove(QRegularExpression(QStringLiteral("[\"\\\\\\x00-\\x1f\\x7f]")));
    return name;
}

QHttpPart filePart(const QString &name, const QString &fileName, const QByteArray &data)
{
    QHttpPart part;
    part.setRawHeader("Content-Disposition",
                      QStringLiteral("form-data; name=\"%1\"; filename=\"%2\"")
                          .arg(name, headerSafe(fileName))
                          .toUtf8());
    part.setRawHeader("Content-Type", QMimeDatabase().mimeTypeForData(data).name().toLatin1());
    part.setBody(data);
    return part;
}

} // namespace

TelegramBot::TelegramBot(Clock &clock, QObject *parent)
    : QObject(parent), clock(clock), pollTimer(clock.createTimer(this)),
      apiUrl(QString::fromLatin1(InstallationSettings::defaultTelegramApiUrl))
{
    pollTimer->setTimerType(Qt::CoarseTimer);
    connect(pollTimer, &ClockTimer::timeout, this, &TelegramBot::tick);
    setSslConfiguration(QSslConfiguration::defaultConfiguration());
}

void TelegramBot::setSslConfiguration(QSslConfiguration configuration)
{
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    sslConfiguration = configuration;
}

void TelegramBot::setApiUrl(const QString &url)
{
    const QUrl endpoint(url, QUrl::StrictMode);
    if (!isAcceptableEndpoint(endpoint)) {
        apiUrlRefusal = QStringLiteral("Недопустимый адрес Bot API: %1")
                            .arg(endpoint.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
        refuse("TelegramBot::setApiUrl", apiUrlRefusal);
        return;
    }
    apiUrlRefusal.clear();
    changeAddress([&] { apiUrl = endpoint.adjusted(QUrl::StripTrailingSlash).toString(); });
}

void TelegramBot::setLimits(const TelegramBotLimits &newLimits)
{
    limits = newLimits;
    // The count of requests started in a tick is one byte.
    limits.requestsPerTick = qBound(1, limits.requestsPerTick, 255);
}

void TelegramBot::setProxy(const QString &host, quint16 port, const QString &user,
                           const QString &password)
{
    if (host.isEmpty() || port == 0)
        clearProxy();
    else
        applyProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, host, port, user, password));
}

void TelegramBot::clearProxy()
{
    applyProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
}

void TelegramBot::applyProxy(const QNetworkProxy &newProxy)
{
    proxy = newProxy;
    if (manager && manager->proxy() != proxy)
        manager->setProxy(proxy);
}

void TelegramBot::setToken(const QByteArray &newToken)
{
    if (newToken == token && tokenRefusal.isEmpty())
        return;
    if (!newToken.isEmpty() && !isTokenText(newToken)) {
        token.clear();
        tokenRefusal = QStringLiteral("Неверный формат токена бота");
        refuse("TelegramBot::setToken", tokenRefusal);
        return;
    }
    tokenRefusal.clear();
    changeAddress([&] { token = newToken; });
}

// A new address restarts a connected bot, which connects anew with it. The
// panel events waiting, and the one on its way to the old address, go to the
// new one; what was asked of the old bot besides is forgotten.
template <typename Change> void TelegramBot::changeAddress(Change change)
{
    change();
    const QString newBaseUrl = composeBaseUrl();
    if (newBaseUrl == baseUrl)
        return;
    if (!connected) {
        requeueInFlightEvent();
        forgetInFlight();
        baseUrl = newBaseUrl;
        return;
    }
    haltKeepingEvents();
    baseUrl = newBaseUrl;
    setEnabled(true);
}

QString TelegramBot::composeBaseUrl() const
{
    if (token.isEmpty() || !apiUrlRefusal.isEmpty())
        return QString();
    return apiUrl + QStringLiteral("/bot%1/").arg(QString::fromLatin1(token));
}

// The panel events wait for a setting the bot can use.
void TelegramBot::refuse(const char *where, const QString &text)
{
    haltKeepingEvents();
    baseUrl.clear();
    reportError(where, text);
}

void TelegramBot::setEnabled(bool on)
{
    if (!on) {
        stop();
        return;
    }
    switchedOff = false;
    if (!tokenRefusal.isEmpty() || !apiUrlRefusal.isEmpty())
        return;
    if (!manager) {
        manager = new QNetworkAccessManager(this);
        manager->setProxy(proxy);
        connect(manager, &QNetworkAccessManager::finished, this,
                &TelegramBot::networkRequestFinished);
    }
    if (pollTimer->isActive())
        return;
    lastUpdateId = 0;
    replyKind = TelegramReplyKind::Nothing;
    requestsThisTick = 0;
    pollTimer->start(limits.pollInterval);
}

// Switched off, the bot drops what waits, whether it ran or waited for a
// setting it could use, and takes nothing more: switched on again, it sends
// only what comes after, never an alarm grown stale while it was off.
void TelegramBot::stop()
{
    reportDroppedEvents();
    halt();
    switchedOff = true;
}

void TelegramBot::reportDroppedEvents()
{
    int alarms = 0;
    int events = 0;
    if (current && postInFlight && inFlight.carriesEvent())
        ++(inFlight.isAlarm() ? alarms : events);
    for (const TelegramRequest &request : qAsConst(queue)) {
        if (request.carriesEvent())
            ++(request.isAlarm() ? alarms : events);
    }
    if (alarms + events > 0)
        qCritical("[TelegramBot::stop] Бот выключен: удалены неотправленные тревожные сообщения "
                  "(%d) и сообщения о событиях (%d)",
                  alarms, events);
}

void TelegramBot::haltKeepingEvents()
{
    // Not running, it was asked nothing yet, or kept its events when it was
    // halted: the queue stays whole.
    if (!manager)
        return;
    requeueInFlightEvent();
    QList<TelegramRequest> events;
    for (TelegramRequest &request : queue) {
        if (request.carriesEvent())
            events.append(std::move(request));
    }
    halt();
    queue = std::move(events);
}

void TelegramBot::halt()
{
    pollTimer->stop();
    queue.clear();
    endShedding();
    if (!manager)
        return;
    // Late replies of this manager reach nobody.
    disconnect(manager, nullptr, this, nullptr);
    forgetInFlight();
    manager->deleteLater();
    manager = nullptr;
    lastMessageIds.clear();
    listMessages.clear();
    menuMessages.clear();
    lastError.clear();
    botName.clear();
    botId = -1;
    holdUntilMs = 0;
    setConnected(false, 0, QString());
}

void TelegramBot::setConnected(bool isConnected, qint64 id, const QString &name)
{
    if (isConnected == connected)
        return;
    connected = isConnected;
    emit status(connected, id, name);
}

void TelegramBot::sendMessage(qlonglong chat_id, const QString &message)
{
    sendRequest(QStringLiteral("sendMessage"), chatParams(chat_id, message),
                TelegramReplyKind::MessageSent);
}

void TelegramBot::sendAlarm(qlonglong chat_id, const QString &message)
{
    sendRequest(QStringLiteral("sendMessage"), chatParams(chat_id, message),
                TelegramReplyKind::MessageSent, QHttpPart(), TelegramCargo::Alarm);
}

void TelegramBot::sendEvent(qlonglong chat_id, const QString &message)
{
    sendRequest(QStringLiteral("sendMessage"), chatParams(chat_id, message),
                TelegramReplyKind::MessageSent, QHttpPart(), TelegramCargo::Event);
}

void TelegramBot::sendRefusal(qlonglong chat_id, const QString &message)
{
    sendRequest(QStringLiteral("sendMessage"), chatParams(chat_id, message),
                TelegramReplyKind::MessageSent, QHttpPart(), TelegramCargo::Refusal);
}

void TelegramBot::sendKeyboard(qint64 chat_id, const QString &text, const QJsonArray &keyboard)
{
    QJsonObject params = chatParams(chat_id, text);
    params.insert(QStringLiteral("reply_markup"),
                  QJsonObject{{QStringLiteral("keyboard"), keyboard},
                              {QStringLiteral("resize_keyboard"), true}});
    params.insert(QStringLiteral("disable_notification"), true);
    sendRequest(QStringLiteral("sendMessage"), params, TelegramReplyKind::Nothing);
}

void TelegramBot::sendReplyKeyboard(qint64 chat_id, const QString &text,
                                    const QList<QByteArrayList> &rows)
{
    QJsonArray keyboard;
    for (const QByteArrayList &row : rows) {
        QJsonArray buttons;
        for (const QByteArray &button : row)
            buttons.append(QJsonObject{{QStringLiteral("text"), QString::fromLatin1(button)}});
        keyboard.append(buttons);
    }
    sendKeyboard(chat_id, text, keyboard);
}

QJsonArray TelegramBot::makeInlineKeyboard(const ButtonRows &rows)
{
    QJsonArray keyboard;
    for (const auto &row : rows) {
        QJsonArray buttons;
        for (const auto &button : row)
            buttons.append(QJsonObject{{QStringLiteral("text"), button.first},
                                       {QStringLiteral("callback_data"), button.second}});
        keyboard.append(buttons);
    }
    return keyboard;
}

void TelegramBot::showInlineMenu(qint64 chat_id, const QString &text, const QJsonArray &keyboard)
{
    QJsonObject params = menuParams(chat_id, text, keyboard);
    const auto menu = menuMessages.constFind(chat_id);
    if (menu == menuMessages.constEnd()) {
        sendRequest(QStringLiteral("sendMessage"), params, TelegramReplyKind::MenuMessage);
        return;
    }
    params.insert(QStringLiteral("message_id"), *menu);
    sendRequest(QStringLiteral("editMessageText"), params, TelegramReplyKind::Nothing);
}

void TelegramBot::showMenu(qint64 chat_id, const QString &text, const ButtonRows &rows)
{
    showInlineMenu(chat_id, text, makeInlineKeyboard(rows));
}

void TelegramBot::sendInlineMenu(qint64 chat_id, const QString &text, const QJsonArray &keyboard)
{
    const auto menu = menuMessages.find(chat_id);
    if (menu != menuMessages.end()) {
        deleteMessage(chat_id, *menu);
        menuMessages.erase(menu);
    }
    sendRequest(QStringLiteral("sendMessage"), menuParams(chat_id, text, keyboard),
                TelegramReplyKind::MenuMessage);
}

void TelegramBot::sendMenu(qint64 chat_id, const QString &text, const ButtonRows &rows)
{
    sendInlineMenu(chat_id, text, makeInlineKeyboard(rows));
}

void TelegramBot::updateListMessage(qint64 chat_id, const QString &text, bool sendNew)
{
    const qint64 last = lastMessageIds.value(chat_id, -1);
    TelegramRequest request;
    request.params = chatParams(chat_id, text);
    request.listUpdate = true;
    const auto list = listMessages.find(chat_id);
    if (list != listMessages.end() && *list >= 0) {
        if (qint64(*list) + 10 >= last && !sendNew) {
            request.method = QStringLiteral("editMessageText");
            request.params.insert(QStringLiteral("message_id"), *list);
            sendRequest(std::move(request));
            return;
        }
        deleteMessage(chat_id, *list);
        listMessages.erase(list);
    }
    request.method = QStringLiteral("sendMessage");
    request.replyKind = TelegramReplyKind::ListMessage;
    sendRequest(std::move(request));
}

void TelegramBot::deleteMessage(qint64 chat_id, int message_id)
{
    sendRequest(QStringLiteral("deleteMessage"),
                {{QStringLiteral("chat_id"), chat_id}, {QStringLiteral("message_id"), message_id}},
                TelegramReplyKind::Nothing);
}

void TelegramBot::sendPhoto(qint64 chat_id, const QString &caption, const QByteArray &image,
                            bool alarm)
{
    sendUpload(QStringLiteral("sendPhoto"), chat_id, caption,
               filePart(QStringLiteral("photo"), QStringLiteral("photo"), image),
               alarm ? TelegramCargo::Alarm : TelegramCargo::Event);
}

void TelegramBot::sendDocument(qint64 chat_id, const QString &caption, const QByteArray &data,
                               const QString &fileName)
{
    sendUpload(QStringLiteral("sendDocument"), chat_id, caption,
               filePart(QStringLiteral("document"), fileName, data), TelegramCargo::Reply);
}

void TelegramBot::sendUpload(const QString &method, qint64 chat_id, const QString &caption,
                             const QHttpPart &part, TelegramCargo cargo)
{
    sendRequest(method,
                {{QStringLiteral("chat_id"), chat_id}, {QStringLiteral("caption"), caption}},
                TelegramReplyKind::MessageSent, part, cargo);
}

void TelegramBot::sendRequest(const QString &method, const QJsonObject &params,
                              TelegramReplyKind kind, const QHttpPart &part, TelegramCargo cargo)
{
    TelegramRequest request;
    request.method = method;
    request.params = params;
    request.replyKind = kind;
    request.filePart = part;
    request.cargo = cargo;
    sendRequest(std::move(request));
}

void TelegramBot::sendRequest(TelegramRequest request)
{
    if (switchedOff)
        return;
    enqueue(std::move(request));
    drain();
}

bool TelegramBot::canSendNow() const
{
    return requestsThisTick < limits.requestsPerTick && !holding();
}

bool TelegramBot::holding() const
{
    return clock.monotonicMs() < holdUntilMs;
}

// Alarms wait ahead of everything else, each kind in its own order; a live
// list's text still waiting is replaced by the newer one.
void TelegramBot::enqueue(TelegramRequest request)
{
    if (fold(request))
        return;
    if (request.isAlarm()) {
        int place = 0;
        while (place < queue.size() && queue.at(place).isAlarm())
            ++place;
        queue.insert(place, std::move(request));
    } else {
        queue.append(std::move(request));
    }
    shed();
}

bool TelegramBot::fold(const TelegramRequest &request)
{
    for (TelegramRequest &waiting : queue) {
        if (request.foldsInto(waiting)) {
            waiting.params = request.params;
            return true;
        }
    }
    return false;
}

// Back to the head of its kind: it was the oldest of them.
void TelegramBot::requeue(TelegramRequest request)
{
    int place = 0;
    if (!request.isAlarm()) {
        while (place < queue.size() && queue.at(place).isAlarm())
            ++place;
    }
    queue.insert(place, std::move(request));
}

// A full queue sheds the oldest of its least important requests: refusals,
// then answers, then events, alarms last. A long outage sheds at each new
// request: one line when the shedding starts and one with the count when it
// ends keep the critical log for what else happens meanwhile.
void TelegramBot::shed()
{
    while (queue.size() > qMax(1, limits.queueLimit)) {
        int victim = 0;
        for (int i = 1; i < queue.size(); ++i) {
            if (queue.at(i).cargo < queue.at(victim).cargo)
                victim = i;
        }
        const TelegramRequest dropped = queue.takeAt(victim);
        if (shedAlarms + shedEvents + shedOthers == 0)
            qCritical("[TelegramBot::enqueue] Telegram: очередь сообщений полна (%d): "
                      "старые сообщения удаляются, сначала не тревожные",
                      limits.queueLimit);
        ++(dropped.isAlarm() ? shedAlarms : dropped.carriesEvent() ? shedEvents : shedOthers);
    }
}

// The queue has room again once it is down to half its bound: a queue that
// keeps at its bound goes on shedding, with no line for each request.
void TelegramBot::drain()
{
    if (!connected || busy || !canSendNow())
        return;
    const int next = nextReady();
    if (next < 0)
        return;
    sendPostRequest(queue.takeAt(next));
    if (queue.size() <= qMax(1, limits.queueLimit) / 2)
        endShedding();
}

void TelegramBot::endShedding()
{
    if (shedAlarms + shedEvents + shedOthers == 0)
        return;
    qCritical("[TelegramBot::shed] Telegram: в очереди сообщений снова есть место; из "
              "переполненной очереди удалены тревожные сообщения (%d), сообщения о событиях (%d) "
              "и прочие сообщения (%d)",
              shedAlarms, shedEvents, shedOthers);
    shedAlarms = 0;
    shedEvents = 0;
    shedOthers = 0;
}

// The first request whose pause is over; a chat's requests keep their
// order, so none goes past an earlier one of its chat that still pauses.
int TelegramBot::nextReady() const
{
    QSet<qint64> pausing;
    for (int i = 0; i < queue.size(); ++i) {
        const TelegramRequest &request = queue.at(i);
        if (pausing.contains(request.chat()))
            continue;
        if (clock.monotonicMs() >= request.notBeforeMs)
            return i;
        pausing.insert(request.chat());
    }
    return -1;
}

QNetworkRequest TelegramBot::networkRequest(const QString &method) const
{
    QNetworkRequest request(QUrl(baseUrl + method));
    request.setTransferTimeout(limits.transferTimeout);
    request.setSslConfiguration(sslConfiguration);
    return request;
}

void TelegramBot::sendGetRequest(const QString &method)
{
    if (baseUrl.isEmpty() || !manager || requestsThisTick >= limits.requestsPerTick)
        return;
    replyKind = TelegramReplyKind::Nothing;
    postInFlight = false;
    inFlight = TelegramRequest();
    started(manager->get(networkRequest(method)));
}

void TelegramBot::sendPostRequest(TelegramRequest request)
{
    if (baseUrl.isEmpty() || !manager)
        return;
    QNetworkRequest post = networkRequest(request.method);
    QNetworkReply *reply = nullptr;
    if (request.isUpload()) {
        QHttpMultiPart *body = multipartBody(request);
        reply = manager->post(post, body);
        body->setParent(reply);
    } else {
        post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        reply = manager->post(post, QJsonDocument(request.params).toJson(QJsonDocument::Compact));
    }
    replyKind = request.replyKind;
    postInFlight = true;
    inFlight = std::move(request);
    started(reply);
}

QHttpMultiPart *TelegramBot::multipartBody(const TelegramRequest &request)
{
    auto *body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (auto field = request.params.begin(); field != request.params.end(); ++field) {
        QHttpPart part;
        part.setRawHeader("Content-Disposition",
                          QStringLiteral("form-data; name=\"%1\"").arg(field.key()).toUtf8());
        part.setBody(fieldBody(field.value()));
        body->append(part);
    }
    body->append(request.filePart);
    return body;
}

void TelegramBot::started(QNetworkReply *reply)
{
    current = reply;
    ++requestsThisTick;
    busy = true;
    // A new connection, before the request leaves on it.
    connect(reply, &QNetworkReply::encrypted, this, [this] { TcpLowDelay::apply(servicePort()); });
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received) {
        if (received <= limits.maxAnswerSize || reply->property(tooLargeProperty).toBool())
            return;
        reply->setProperty(tooLargeProperty, true);
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    });
}

// Back to the queue before its answer, which is not awaited: it may not have
// reached the service.
void TelegramBot::requeueInFlightEvent()
{
    if (current && postInFlight && inFlight.carriesEvent())
        requeue(std::exchange(inFlight, TelegramRequest()));
}

// The proxy's when the bot goes through one.
quint16 TelegramBot::servicePort() const
{
    const QNetworkProxy used =
        proxy.type() == QNetworkProxy::DefaultProxy ? QNetworkProxy::applicationProxy() : proxy;
    if (used.type() != QNetworkProxy::NoProxy && used.type() != QNetworkProxy::DefaultProxy)
        return used.port();
    const QUrl endpoint(apiUrl);
    return quint16(endpoint.port(endpoint.scheme() == QLatin1String("https") ? 443 : 80));
}

void TelegramBot::forgetInFlight()
{
    QNetworkReply *reply = std::exchange(current, nullptr);
    busy = false;
    inFlight = TelegramRequest();
    if (reply)
        reply->abort();
}

void TelegramBot::tick()
{
    requestsThisTick = 0;
    if (busy || holding())
        return;
    if (connected)
        sendGetRequest(QStringLiteral("getUpdates?offset=%1").arg(qint64(lastUpdateId) + 1));
    else
        sendGetRequest(QStringLiteral("getMe"));
}

void TelegramBot::networkRequestFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    // A reply of a stopped manager or of an address no longer in use.
    if (reply != current)
        return;
    current = nullptr;
    TelegramRequest request = std::exchange(inFlight, TelegramRequest());
    if (reply->error() != QNetworkReply::NoError) {
        failed(reply, std::move(request));
    } else {
        if (!lastError.isEmpty()) {
            lastError.clear();
            emit statusError(QString());
        }
        parseReply(reply->readAll());
    }
    busy = false;
    drain();
}

// A refusal of one send fails that send alone; a wait asked for is kept; any
// other failure means the service cannot be reached as it should.
void TelegramBot::failed(QNetworkReply *reply, TelegramRequest request)
{
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const TelegramAnswer answer =
        TelegramAnswer::decode(httpStatus != 0 ? reply->readAll() : QByteArray());
    const bool refusal = httpStatus != 0 && answer.errorCode == httpStatus;
    const QString why =
        refusal && !answer.description.isEmpty() ? answer.description : reply->errorString();
    // Whatever the body says, or however it is garbled: nothing failed, the
    // service asks the bot to slow down.
    if (httpStatus == 429 && waitAsAsked(answer, request, redacted(why)))
        return;
    const bool tooLarge = reply->property(tooLargeProperty).toBool();
    // Lost on the way, by a fault of the service, or refused with a token the
    // service no longer takes (till the operator gives a new one): a panel
    // event is sent again. An answer too large came from the service, which
    // may have delivered it.
    const bool tokenRefused = httpStatus == 401 || httpStatus == 404;
    if (postInFlight && request.carriesEvent() && !tooLarge &&
        (httpStatus == 0 || tokenRefused || httpStatus >= 500))
        retryLater(std::move(request), redacted(reply->errorString()));
    if ((refusal || httpStatus == 429) && postInFlight &&
        (httpStatus == 400 || httpStatus == 403 || httpStatus == 429)) {
        reportError("TelegramBot::networkRequestFinished",
                    QStringLiteral("%1: %2").arg(request.method, why));
        return;
    }
    const QString text =
        tooLarge ? QStringLiteral("Ответ Bot API слишком велик") : reply->errorString();
    if (reportError("TelegramBot::networkRequestFinished", text))
        setConnected(false, 0, QString());
}

// The whole bot waits as long as the service asks, up to the cap; without a
// wait named, as long as the request's next pause. The request goes again
// after the wait until its window ends; a refusal never does. False when the
// request is given up.
bool TelegramBot::waitAsAsked(const TelegramAnswer &answer, TelegramRequest &request,
                              const QString &why)
{
    const qint64 holdMs =
        answer.retryAfter < 0
            ? nextPause(request)
            : qint64(qBound(1, answer.retryAfter, qMax(1, limits.maxRetryAfter))) * 1000;
    holdUntilMs = clock.monotonicMs() + holdMs;
    if (!postInFlight)
        return true;
    if (request.cargo == TelegramCargo::Refusal || windowEnded(request, why))
        return false;
    qInfo("[TelegramBot::networkRequestFinished] %s для чата %lld: Bot API просит подождать "
          "%lld с",
          qUtf8Printable(request.method), request.chat(), (holdMs + 999) / 1000);
    requeue(std::move(request));
    return true;
}

// Each failure doubles the pause, up to the longest.
void TelegramBot::retryLater(TelegramRequest request, const QString &why)
{
    if (windowEnded(request, why))
        return;
    const qint64 pause = nextPause(request);
    request.notBeforeMs = clock.monotonicMs() + pause;
    qWarning("[TelegramBot::networkRequestFinished] %s для чата %lld не доставлено (%s), "
             "повтор через %lld мс",
             qUtf8Printable(request.method), request.chat(), qUtf8Printable(why), pause);
    requeue(std::move(request));
}

qint64 TelegramBot::nextPause(TelegramRequest &request) const
{
    const int doublings = qMin(request.failures++, 16);
    return qMin(qint64(qMax(0, limits.retryPause)) << doublings, qint64(limits.retryPauseMax));
}

// The first failure opens the request's window, however many follow; once
// the window has ended the request is given up, with a line that names its
// chat.
bool TelegramBot::windowEnded(TelegramRequest &request, const QString &why) const
{
    const qint64 nowMs = clock.monotonicMs();
    if (request.failingSinceMs < 0)
        request.failingSinceMs = nowMs;
    if (nowMs - request.failingSinceMs < limits.retryWindow)
        return false;
    const char *what = request.isAlarm()        ? "тревожное сообщение"
                       : request.carriesEvent() ? "сообщение о событии"
                                                : "сообщение";
    qCritical("[TelegramBot::networkRequestFinished] %s: %s для чата %lld не доставлено за "
              "%lld с и удалено: %s",
              qUtf8Printable(request.method), what, request.chat(),
              (nowMs - request.failingSinceMs) / 1000, qUtf8Printable(why));
    return true;
}

// False when the text is the one already reported.
bool TelegramBot::reportError(const char *where, const QString &text)
{
    const QString clean = redacted(text);
    if (clean == lastError)
        return false;
    lastError = clean;
    qCritical("[%s] %s", where, qUtf8Printable(clean));
    emit statusError(clean);
    return true;
}

// Qt's error texts carry the whole URL, token included.
QString TelegramBot::redacted(QString text) const
{
    if (!token.isEmpty())
        text.replace(QString::fromLatin1(token), QStringLiteral("***"));
    static const QRegularExpression tokenPath(QStringLiteral("/bot[^/\\s]+"));
    text.replace(tokenPath, QStringLiteral("/bot***"));
    return text;
}

void TelegramBot::parseReply(const QByteArray &body)
{
    const TelegramAnswer answer = TelegramAnswer::decode(body);
    if (!answer.ok)
        return;
    for (const TelegramUpdate &update : answer.objects)
        parseUpdate(update);
}

void TelegramBot::parseUpdate(const TelegramUpdate &update)
{
    if (!connected) {
        if (update.isBot) {
            botName = update.userName;
            botId = update.userId;
            setConnected(true, botId, botName);
        }
        return;
    }
    if (update.hasUpdateId)
        lastUpdateId = update.updateId;
    if (!update.hasMessage)
        return;
    if (update.hasChat && update.hasMessageId && !update.edited) {
        // Only ever forward: a callback carries its older menu message.
        int &last = lastMessageIds[update.chatId];
        last = qMax(last, update.messageId);
    }
    if (!update.hasSender)
        return;
    if (update.senderId != botId) {
        if (update.hasText)
            emit messageReceived(update.chatId, update.text, update.firstName, update.lastName);
    } else if (!update.callbackData.isEmpty()) {
        emit callback_query(update.chatId, update.callbackData);
    } else if (!update.edited) {
        applyReplyKind(update);
    }
}

void TelegramBot::applyReplyKind(const TelegramUpdate &update)
{
    switch (replyKind) {
    case TelegramReplyKind::MessageSent:
        emit messageSent(update.chatId, update.firstName, update.lastName);
        break;
    case TelegramReplyKind::ListMessage:
        if (update.hasMessageId)
            listMessages.insert(update.chatId, update.messageId);
        break;
    case TelegramReplyKind::MenuMessage:
        if (update.hasMessageId)
            menuMessages.insert(update.chatId, update.messageId);
        break;
    case TelegramReplyKind::Nothing:
        break;
    }
}
