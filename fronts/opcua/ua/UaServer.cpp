/*
 * Wraps an open62541 server in a QObject whose loop runs on a ClockTimer. The constructor builds
 * and bounds the configuration. start applies the port and access control, hooks the TCP
 * connection manager, starts the stack and schedules iterate. The stack calls back into static
 * functions that find this object through the config context or the logger context. Those hooks
 * track sockets in connections, check passwords through logins, emit clientConnected and
 * clientDisconnected per session, and route method calls to invokable methods of instances. The
 * stack's log lines are formatted and re-emitted as logMessage.
 */
#include "fronts/opcua/ua/UaServer.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"

#include <QDateTime>
#include <QMetaMethod>
#include <QVector>

#include <open62541/server_config_default.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Trace and debug lines come with every request; a busy client would flood
// the receivers of the log with them.
constexpr UA_LogLevel lowestLogLevel = UA_LOGLEVEL_INFO;
// A longer line is cut to 1023 bytes, since vsnprintf keeps one byte for its terminator.
constexpr int maxLogLineBytes = 1024;
// Looked up by the numeric value of the log category; writeLog leaves the name empty for any value
// past the end.
constexpr const char *categoryNames[] = {"network", "securechannel", "session",        "server",
                                         "client",  "userland",      "securitypolicy", "eventloop",
                                         "pubsub",  "discovery"};

// The old string is freed and a stack-owned copy is stored, so the local UTF-8 buffer may go away
// on return.
void replace(UA_String &target, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    const UA_String source = UaNode::string(utf8);
    UA_String_clear(&target);
    UA_String_copy(&source, &target);
}

QByteArray bytesOf(const UA_ByteString &bytes)
{
    const int size = static_cast<int>(qMin<size_t>(bytes.length, INT_MAX));
    return QByteArray(reinterpret_cast<const char *>(bytes.data), size);
}

QString nodeIdText(const UA_NodeId &id)
{
    UA_String text = UA_STRING_NULL;
    // The printed id is allocated by the stack and is cleared below. Its text serves as the key of
    // clients.
    UA_NodeId_print(&id, &text);
    const QString result = UaNode::toQString(text);
    UA_String_clear(&text);
    return result;
}

bool isLoginToken(const UA_ExtensionObject *token)
{
    // An empty token is the anonymous login; certificates and issued tokens
    // are none of the logins this server knows.
    if (token == nullptr || token->encoding == UA_EXTENSIONOBJECT_ENCODED_NOBODY)
        return true;
    // Only a decoded token has a type to check; a token still in encoded form is refused.
    if (token->encoding != UA_EXTENSIONOBJECT_DECODED &&
        token->encoding != UA_EXTENSIONOBJECT_DECODED_NODELETE)
        return false;
    return token->content.decoded.type == &UA_TYPES[UA_TYPES_ANONYMOUSIDENTITYTOKEN] ||
           token->content.decoded.type == &UA_TYPES[UA_TYPES_USERNAMEIDENTITYTOKEN];
}

// Drops every way of logging in but anonymous and user name, so that
// clients are not offered what activateSession refuses.
void keepLoginPolicies(UA_AccessControl &control)
{
    // Compacts the array in place: kept is the next free slot. For example, [anonymous,
    // certificate, user name] has its certificate policy cleared at i=1, the user name policy
    // moved into slot 1, and a size of 2 written at the end.
    size_t kept = 0;
    for (size_t i = 0; i < control.userTokenPoliciesSize; ++i) {
        UA_UserTokenPolicy &policy = control.userTokenPolicies[i];
        if (policy.tokenType != UA_USERTOKENTYPE_ANONYMOUS &&
            policy.tokenType != UA_USERTOKENTYPE_USERNAME) {
            UA_UserTokenPolicy_clear(&policy);
            continue;
        }
        if (kept != i) {
            control.userTokenPolicies[kept] = policy;
            // The moved-from slot is reset so its strings, now owned by the kept slot, are not
            // freed twice when the array is cleared.
            UA_UserTokenPolicy_init(&policy);
        }
        ++kept;
    }
    control.userTokenPoliciesSize = kept;
}

bool isListening(const UA_KeyValueMap *parameters)
{
    // Only the first callback of a listening connection names the port it
    // listens on.
    static const QByteArray key = QByteArrayLiteral("listen-port");
    UA_QualifiedName name;
    name.namespaceIndex = 0;
    name.name = UaNode::string(key);
    // Null parameters are read as an accepted connection.
    return parameters != nullptr && UA_KeyValueMap_contains(parameters, name);
}

} // namespace

// The timer comes from the clock and is parented to this object, so it is deleted with it.
UaServer::UaServer(Clock &clock, QObject *parent)
    : QObject(parent), iterateTimer(clock.createTimer(this))
{
    // writeLog gets this object as its context; ownerOf(UA_ConnectionManager*) depends on the same
    // context being reachable through the event loop.
    logger.log = &UaServer::writeLog;
    logger.context = this;
    iterateTimer->setSingleShot(true);
    connect(iterateTimer, &ClockTimer::timeout, this, &UaServer::iterate);

    UA_ServerConfig config;
    // Zeroed so that setMinimal starts from an empty configuration with no stale pointers.
    std::memset(&config, 0, sizeof config);
    // Set before anything else of the configuration: its parts keep the
    // pointer.
    config.logging = &logger;
    // A minimal setup on defaultPort with no certificate; start replaces the URL with the
    // configured port anyway.
    const UA_StatusCode status = UA_ServerConfig_setMinimal(&config, defaultPort, nullptr);
    // Marks any epoll descriptor opened so far; start marks again after the stack starts up.
    UaConnections::markEventPollsCloseOnExec();
    // On failure server stays null. Every setter, start and addObject check for that, so the
    // object stays usable but inert.
    if (status != UA_STATUSCODE_GOOD) {
        qCritical("[UaServer::UaServer] %s", UA_StatusCode_name(status));
        UA_ServerConfig_clean(&config);
        return;
    }
    configure(config);
    server = UA_Server_newWithConfig(&config);
    if (server == nullptr)
        qCritical("[UaServer::UaServer] Сервер OPC UA не создан");
}

UaServer::~UaServer()
{
    stop();
    if (server != nullptr)
        UA_Server_delete(server);
}

void UaServer::configure(UA_ServerConfig &config)
{
    // Read back by ownerOf(UA_Server*) in every access control and method callback.
    config.context = this;
    // A value the application has not written yet stays empty instead of
    // reading as zero.
    config.allowEmptyVariables = UA_RULEHANDLING_ACCEPT;
    // The stack here has no security policy but None, and the one user login
    // must work all the same.
    config.allowNonePolicyPassword = true;
    config.pubsubEnabled = false;
    // The stack's address reuse also sets SO_REUSEPORT, which would let a
    // second server take the same port unnoticed.
    config.tcpReuseAddr = false;
    // With no delay, stop shuts the stack down at once instead of waiting for clients.
    config.shutdownDelay = 0;
    config.maxSessions = maxSessions;
    config.maxSecureChannels = maxSecureChannels;
    configureMessageLimits(config);
    configureSubscriptions(config);
}

// The stack leaves message size and chunk count unbounded and tells clients
// so in its handshake; these bound them, and the handshake announces them.
void UaServer::configureMessageLimits(UA_ServerConfig &config)
{
    config.tcpBufSize = maxChunkBytes;
    config.tcpMaxMsgSize = maxMessageBytes;
    config.tcpMaxChunks = maxChunks;
    // One bound covers reads, writes, calls, browses, registrations, path translations, node
    // management and monitored-item calls.
    config.maxNodesPerRead = maxNodesPerRequest;
    config.maxNodesPerWrite = maxNodesPerRequest;
    config.maxNodesPerMethodCall = maxNodesPerRequest;
    config.maxNodesPerBrowse = maxNodesPerRequest;
    config.maxNodesPerRegisterNodes = maxNodesPerRequest;
    config.maxNodesPerTranslateBrowsePathsToNodeIds = maxNodesPerRequest;
    config.maxNodesPerNodeManagement = maxNodesPerRequest;
    config.maxMonitoredItemsPerCall = maxNodesPerRequest;
    config.maxReferencesPerNode = maxReferencesPerNode;
}

void UaServer::configureSubscriptions(UA_ServerConfig &config)
{
    config.maxSubscriptionsPerSession = maxSubscriptionsPerSession;
    // The total is the product, so every session can reach its own limit at the same time.
    config.maxSubscriptions = maxSessions * maxSubscriptionsPerSession;
    config.maxMonitoredItemsPerSubscription = maxMonitoredItemsPerSubscription;
    config.maxMonitoredItems = maxMonitoredItems;
    config.maxPublishReqPerSession = maxPublishRequestsPerSession;
    config.maxRetransmissionQueueSize = maxRetransmissionQueueSize;
    config.maxNotificationsPerPublish = maxNotificationsPerPublish;
    config.queueSizeLimits.max = maxQueueSize;
    // Minimum intervals; requests for faster publishing or sampling are raised to these.
    config.publishingIntervalLimits.min = minPublishingIntervalMs;
    config.samplingIntervalLimits.min = minSamplingIntervalMs;
}

void UaServer::setApplicationName(const QString &name)
{
    // With no server the name is dropped; the same holds for the other setters below.
    if (server != nullptr)
        replace(UA_Server_getConfig(server)->applicationDescription.applicationName.text, name);
}

void UaServer::setProductName(const QString &name)
{
    if (server != nullptr)
        replace(UA_Server_getConfig(server)->buildInfo.productName, name);
}

void UaServer::setManufacturerName(const QString &name)
{
    if (server != nullptr)
        replace(UA_Server_getConfig(server)->buildInfo.manufacturerName, name);
}

void UaServer::setSoftwareVersion(const QString &version)
{
    if (server != nullptr)
        replace(UA_Server_getConfig(server)->buildInfo.softwareVersion, version);
}

void UaServer::setProductUri(const QString &uri)
{
    if (server == nullptr)
        return;
    UA_ServerConfig *config = UA_Server_getConfig(server);
    replace(config->buildInfo.productUri, uri);
    // Written to both the build info and the application description so the two always agree.
    replace(config->applicationDescription.productUri, uri);
}

void UaServer::setApplicationUri(const QString &uri)
{
    if (server != nullptr)
        replace(UA_Server_getConfig(server)->applicationDescription.applicationUri, uri);
}

void UaServer::start()
{
    if (server == nullptr || running)
        return;
    // Port and logins are applied at each start, so values changed since the last start take
    // effect.
    if (!applyPort() || !applyAccessControl()) {
        reportStartFailure(QStringLiteral("настройки не приняты"));
        return;
    }
    // Must come before startup, which opens the listening sockets through openConnection;
    // otherwise connections would see no listener and hasIpv4Listener would fail.
    watchConnections();
    const UA_StatusCode status = UA_Server_run_startup(server);
    // Startup may have created new epoll descriptors, so they are marked again.
    UaConnections::markEventPollsCloseOnExec();
    if (status != UA_STATUSCODE_GOOD) {
        reportStartFailure(QString::fromLatin1(UA_StatusCode_name(status)));
        return;
    }
    // Startup can succeed with only an IPv6 socket when another process holds the port on IPv4.
    // The stack is then shut down and the start is reported as failed.
    if (!connections.hasIpv4Listener()) {
        UA_Server_run_shutdown(server);
        reportStartFailure(QStringLiteral("порт занят"));
        return;
    }
    running = true;
    // A zero interval runs the first step on the next turn of the event loop.
    iterateTimer->start(0);
    emit isRunningChanged(true);
}

void UaServer::stop()
{
    if (!running)
        return;
    // The timer is stopped and running cleared before shutdown, so no step is scheduled against a
    // stack that is shutting down.
    iterateTimer->stop();
    running = false;
    UA_Server_run_shutdown(server);
    emit isRunningChanged(false);
}

void UaServer::reportStartFailure(const QString &reason)
{
    const QString text = QStringLiteral("Сервер OPC UA не запущен на порту %1: %2")
                             .arg(QString::number(port), reason);
    qCritical("[UaServer::start] %s", text.toUtf8().constData());
    emit logMessage(QUaLog{text.toUtf8(), QUaLogLevel::Error, QByteArrayLiteral("server"),
                           QDateTime::currentDateTime()});
}

void UaServer::iterate()
{
    // The call does not block and returns the milliseconds until the stack's next timed job. A due
    // of 0 becomes 1 ms, so the loop never spins, and a long wait is cut to maxIterateIntervalMs
    // so network input is still picked up regularly.
    const int due = UA_Server_run_iterate(server, false);
    if (running)
        iterateTimer->start(qBound(1, due, maxIterateIntervalMs));
}

bool UaServer::applyPort()
{
    UA_ServerConfig *config = UA_Server_getConfig(server);
    // The previous list is freed so that repeated starts leave exactly one URL.
    UA_Array_delete(config->serverUrls, config->serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config->serverUrls = nullptr;
    config->serverUrlsSize = 0;
    const QByteArray url = QByteArrayLiteral("opc.tcp://:") + QByteArray::number(port);
    const UA_String text = UaNode::string(url);
    // The stack gets its own copy, since url lives only in this call.
    if (UA_Array_copy(&text, 1, reinterpret_cast<void **>(&config->serverUrls),
                      &UA_TYPES[UA_TYPES_STRING]) != UA_STATUSCODE_GOOD)
        return false;
    config->serverUrlsSize = 1;
    return true;
}

bool UaServer::applyAccessControl()
{
    UA_ServerConfig *config = UA_Server_getConfig(server);
    // The previous access control is torn down first, so a second start does not leak the one the
    // first installed.
    if (config->accessControl.clear != nullptr)
        config->accessControl.clear(&config->accessControl);

    // The stack gets the names only; checkLogin compares the passwords.
    const bool anonymous = anonymousAllowed && logins.isEmpty();
    QList<QByteArray> names = logins.names();
    // With no way in at all the stack would not start. Offering the password
    // login, which then refuses every name, keeps the server up and closed.
    if (names.isEmpty() && !anonymous)
        names.append(QByteArray());
    QVector<UA_UsernamePasswordLogin> entries;
    for (const QByteArray &name : qAsConst(names))
        entries.append(UA_UsernamePasswordLogin{UaNode::string(name), UA_STRING_NULL});
    if (UA_AccessControl_defaultWithLoginCallback(
            config, anonymous, nullptr, static_cast<size_t>(entries.size()), entries.data(),
            &UaServer::checkLogin, this) != UA_STATUSCODE_GOOD)
        return false;

    UA_AccessControl &control = config->accessControl;
    // Runs after the default setup, which fills the token policies that are trimmed here.
    keepLoginPolicies(control);
    // The defaults are saved so the hooks can call them first and add their own work after.
    defaultActivateSession = control.activateSession;
    control.activateSession = &UaServer::activateSession;
    defaultCloseSession = control.closeSession;
    control.closeSession = &UaServer::closeSession;
    // Clients read and call the published methods; nothing they may change.
    const auto refuse = [](auto...) -> UA_Boolean { return false; };
    // A zero mask lets no client change any attribute; the access level below allows reading only.
    control.getUserRightsMask = [](auto...) -> UA_UInt32 { return 0; };
    control.getUserAccessLevel = [](auto...) -> UA_Byte { return UA_ACCESSLEVELMASK_READ; };
    // Both executable checks accept every registered method; invoke checks the object.
    control.getUserExecutable = &UaServer::isExecutable;
    control.getUserExecutableOnObject = &UaServer::isExecutableOnObject;
    control.allowAddNode = refuse;
    control.allowAddReference = refuse;
    control.allowDeleteNode = refuse;
    control.allowDeleteReference = refuse;
    control.allowHistoryUpdateUpdateData = refuse;
    control.allowHistoryUpdateDeleteRawModified = refuse;
    return true;
}

void UaServer::watchConnections()
{
    UA_ServerConfig *config = UA_Server_getConfig(server);
    static const QByteArray tcp = QByteArrayLiteral("tcp");
    const UA_String tcpProtocol = UaNode::string(tcp);
    for (UA_EventSource *source = config->eventLoop->eventSources; source != nullptr;
         source = source->next) {
        if (source->eventSourceType != UA_EVENTSOURCETYPE_CONNECTIONMANAGER)
            continue;
        auto *manager = reinterpret_cast<UA_ConnectionManager *>(source);
        // A manager already hooked by an earlier start is skipped. Otherwise defaultOpenConnection
        // would point at the hook itself, and every open would call itself without end.
        if (!UA_String_equal(&manager->protocol, &tcpProtocol) ||
            manager->openConnection == &UaServer::openConnection)
            continue;
        defaultOpenConnection = manager->openConnection;
        manager->openConnection = &UaServer::openConnection;
    }
}

UaNode UaServer::objectsFolder() const
{
    // The standard Objects folder in namespace 0.
    return UaNode(server, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER));
}

UaNode UaServer::addFolder(const UaNode &parent, const QString &browseName)
{
    // A folder is an object of the standard FolderType.
    return addObject(parent, browseName, UaNode(server, UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE)));
}

UaNode UaServer::addObject(const UaNode &parent, const QString &browseName, const UaNode &type)
{
    if (server == nullptr || parent.isNull() || type.isNull())
        return {};
    const QByteArray name = browseName.toUtf8();
    UA_ObjectAttributes attributes = UA_ObjectAttributes_default;
    attributes.displayName = UaNode::text(name);
    UA_NodeId id = UA_NODEID_NULL;
    // newId lets the server choose the numeric id, and it comes back in id. The child hangs under
    // parent by an Organizes reference.
    const UA_StatusCode status = UA_Server_addObjectNode(
        server, UaNode::newId(), parent.id(), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
        UaNode::browseName(name), type.id(), attributes, nullptr, &id);
    return status == UA_STATUSCODE_GOOD ? UaNode(server, id) : UaNode();
}

UA_StatusCode UaServer::invoke(const UA_NodeId &methodId, const UA_NodeId &objectId)
{
    // An unregistered method has a null owner.
    const UaTypeRegistry::Method method = types.method(methodId);
    const bool own = objectId.namespaceIndex == UaNode::ownNamespace &&
                     objectId.identifierType == UA_NODEIDTYPE_NUMERIC;
    // Only numeric ids in the own namespace can name an instance; any other id gives a null
    // object.
    UaObject *object = own ? instances.value(objectId.identifier.numeric).data() : nullptr;
    // The instance's class must be the method's class or derive from it, so a method cannot run on
    // an object of an unrelated type.
    if (method.owner == nullptr || object == nullptr ||
        !object->metaObject()->inherits(method.owner))
        return UA_STATUSCODE_BADMETHODINVALID;
    // callGate can veto a call; its status goes to the client unchanged.
    if (callGate) {
        const UA_StatusCode verdict = callGate(*object);
        if (verdict != UA_STATUSCODE_GOOD)
            return verdict;
    }
    // A direct connection runs the method now, in this thread; a failed invoke is reported as an
    // internal error.
    return method.owner->method(method.index).invoke(object, Qt::DirectConnection)
               ? UA_STATUSCODE_GOOD
               : UA_STATUSCODE_BADINTERNALERROR;
}

void UaServer::announce(const UA_NodeId &sessionId)
{
    // A session may be activated again, on a new connection; it is one
    // client all the same.
    const QString key = nodeIdText(sessionId);
    if (clients.contains(key))
        return;
    // The peer is known only because activateSession runs inside the connection callback, where
    // onConnectionEvent has set the current connection.
    const Client client{connections.currentPeer(), applicationNameOf(sessionId)};
    clients.insert(key, client);
    emit clientConnected(client.peer.address, client.peer.port, client.applicationName);
}

void UaServer::withdraw(const UA_NodeId &sessionId)
{
    // Sessions that never logged in are closed too; nobody heard of them.
    const auto found = clients.find(nodeIdText(sessionId));
    if (found == clients.end())
        return;
    const Client client = found.value();
    clients.erase(found);
    emit clientDisconnected(client.peer.address, client.peer.port, client.applicationName);
}

QString UaServer::applicationNameOf(const UA_NodeId &sessionId) const
{
    // The session's clientDescription attribute carries the client's application description; the
    // name stays empty when it is missing or of another type.
    static const QByteArray key = QByteArrayLiteral("clientDescription");
    UA_QualifiedName attribute;
    attribute.namespaceIndex = 0;
    attribute.name = UaNode::string(key);
    UA_Variant value;
    UA_Variant_init(&value);
    QString name;
    if (UA_Server_getSessionAttributeCopy(server, &sessionId, attribute, &value) ==
            UA_STATUSCODE_GOOD &&
        UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_APPLICATIONDESCRIPTION]))
        name = UaNode::toQString(
            static_cast<const UA_ApplicationDescription *>(value.data)->applicationName.text);
    UA_Variant_clear(&value);
    return name;
}

UaServer *UaServer::ownerOf(UA_Server *server)
{
    // config.context was set to this in configure.
    return static_cast<UaServer *>(UA_Server_getConfig(server)->context);
}

UaServer *UaServer::ownerOf(UA_ConnectionManager *manager)
{
    // The connection callbacks carry no pointer of the server's own; the
    // event loop shares the server's logger, whose context is this object.
    return static_cast<UaServer *>(manager->eventSource.eventLoop->logger->context);
}

void UaServer::writeLog(void *context, UA_LogLevel level, UA_LogCategory category,
                        const char *format, va_list arguments)
{
    if (level < lowestLogLevel)
        return;
    // vsnprintf writes at most size - 1 characters plus a terminator and returns the full length
    // it wanted. A 1500-character line returns 1500 and is cut to 1023.
    QByteArray line(maxLogLineBytes, '\0');
    const int written =
        std::vsnprintf(line.data(), static_cast<size_t>(line.size()), format, arguments);
    if (written < 0)
        return;
    line.truncate(qMin(written, line.size() - 1));
    const int index = static_cast<int>(category);
    const QByteArray name = index >= 0 && index < int(std::size(categoryNames))
                                ? QByteArray(categoryNames[index])
                                : QByteArray();
    emit static_cast<UaServer *>(context)->logMessage(QUaLog{
        // The stack's levels step by 100 from trace at 100, so 300 maps to 2, Info, and 400 to 3,
        // Warning.
        line, static_cast<QUaLogLevel>(level / 100 - 1), name, QDateTime::currentDateTime()});
}

UA_StatusCode UaServer::checkLogin(const UA_String *userName, const UA_ByteString *password, size_t,
                                   const UA_UsernamePasswordLogin *, void **, void *loginContext)
{
    // loginContext is the pointer passed when access control was installed, so it is always this
    // server.
    const auto *self = static_cast<const UaServer *>(loginContext);
    return self->logins.accepts(bytesOf(*userName), bytesOf(*password))
               ? UA_STATUSCODE_GOOD
               : UA_STATUSCODE_BADUSERACCESSDENIED;
}

UA_StatusCode UaServer::activateSession(UA_Server *server, UA_AccessControl *control,
                                        const UA_EndpointDescription *endpoint,
                                        const UA_ByteString *certificate,
                                        const UA_NodeId *sessionId,
                                        const UA_ExtensionObject *identityToken,
                                        void **sessionContext)
{
    // Any token other than anonymous or user name is refused before the default check runs.
    if (!isLoginToken(identityToken))
        return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
    UaServer *self = ownerOf(server);
    const UA_StatusCode status = self->defaultActivateSession(
        server, control, endpoint, certificate, sessionId, identityToken, sessionContext);
    // A client is announced only once it has logged in; a failed activation leaves no trace in
    // clients.
    if (status == UA_STATUSCODE_GOOD)
        self->announce(*sessionId);
    return status;
}

void UaServer::closeSession(UA_Server *server, UA_AccessControl *control,
                            const UA_NodeId *sessionId, void *sessionContext)
{
    UaServer *self = ownerOf(server);
    // The default runs first; withdraw ignores sessions that were never announced.
    self->defaultCloseSession(server, control, sessionId, sessionContext);
    self->withdraw(*sessionId);
}

UA_Boolean UaServer::isExecutable(UA_Server *server, UA_AccessControl *, const UA_NodeId *, void *,
                                  const UA_NodeId *methodId, void *)
{
    return ownerOf(server)->types.method(*methodId).owner != nullptr;
}

UA_Boolean UaServer::isExecutableOnObject(UA_Server *server, UA_AccessControl *, const UA_NodeId *,
                                          void *, const UA_NodeId *methodId, void *,
                                          const UA_NodeId *, void *)
{
    // The object is not checked here; invoke refuses a method on an object of the wrong type.
    return ownerOf(server)->types.method(*methodId).owner != nullptr;
}

UA_StatusCode UaServer::callMethod(UA_Server *server, const UA_NodeId *, void *,
                                   const UA_NodeId *methodId, void *, const UA_NodeId *objectId,
                                   void *, size_t, const UA_Variant *, size_t, UA_Variant *)
{
    // Arguments and outputs are ignored, since only methods without arguments are published.
    return ownerOf(server)->invoke(*methodId, *objectId);
}

UA_StatusCode UaServer::openConnection(UA_ConnectionManager *manager,
                                       const UA_KeyValueMap *parameters, void *application,
                                       void *context,
                                       UA_ConnectionManager_connectionCallback callback)
{
    UaServer *self = ownerOf(manager);
    // Only the stack's latest callback is kept, and every hooked connection shares it.
    self->serverConnectionCallback = callback;
    return self->defaultOpenConnection(manager, parameters, application, context,
                                       &UaServer::onConnectionEvent);
}

void UaServer::onConnectionEvent(UA_ConnectionManager *manager, uintptr_t id, void *application,
                                 void **context, UA_ConnectionState state,
                                 const UA_KeyValueMap *parameters, UA_ByteString message)
{
    UaServer *self = ownerOf(manager);
    const bool closing = state == UA_CONNECTIONSTATE_CLOSING;
    // Known ids are not added again. A closing event for an id never seen is not recorded, and
    // remove then finds nothing to remove.
    if (!closing && !self->connections.isKnown(id))
        self->connections.add(id, isListening(parameters));
    // The current id is set only around the stack's callback, so currentPeer is valid during its
    // message handling and empty at other times.
    self->connections.setCurrent(id);
    self->serverConnectionCallback(manager, id, application, context, state, parameters, message);
    self->connections.clearCurrent();
    // The id is removed after the callback, so the peer is still known while the stack handles the
    // close.
    if (closing)
        self->connections.remove(id);
}
