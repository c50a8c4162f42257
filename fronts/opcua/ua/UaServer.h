#pragma once

#include "fronts/opcua/QUaLog.h"
#include "fronts/opcua/ua/UaConnections.h"
#include "fronts/opcua/ua/UaLogins.h"
#include "fronts/opcua/ua/UaNode.h"
#include "fronts/opcua/ua/UaObject.h"
#include "fronts/opcua/ua/UaTypeRegistry.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <functional>

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/eventloop.h>
#include <open62541/server.h>

class Clock;
class ClockTimer;

// An OPC UA server (TCP, security policy None) driven by the event loop of
// the thread it lives in, which must not be blocked for long: each turn of a
// short timer handles what the network brought, without waiting for more.
// Clients may browse, read, subscribe and call the methods of the object
// types registered here, and nothing else: they cannot write, add, delete
// or re-reference nodes, nor call any other method.
class UaServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 4840;
    // The longest the server leaves the network and its timers alone.
    static constexpr int maxIterateIntervalMs = 10;
    static constexpr UA_UInt16 maxSessions = 32;
    // A few more than sessions, so that a client can still reach the server
    // to be told that the sessions are used up.
    static constexpr UA_UInt16 maxSecureChannels = 40;
    static constexpr UA_UInt32 maxSubscriptionsPerSession = 10;
    static constexpr UA_UInt32 maxMonitoredItemsPerSubscription = 10000;
    static constexpr UA_UInt32 maxMonitoredItems = 50000;

    // What one connection may make the server hold, whether logged in or
    // not. The largest request a client needs (the node ids, values or
    // monitored items of every variable of a full panel, some 3400, in one
    // call) is about 200 KiB; a message is refused above ten times that,
    // and so is a chunk above the usual 64 KiB. The chunk count lets a
    // client with the smallest chunks the protocol allows (8 KiB) still
    // send the largest message.
    static constexpr UA_UInt32 maxChunkBytes = 65535;
    static constexpr UA_UInt32 maxMessageBytes = 2 * 1024 * 1024;
    static constexpr UA_UInt32 maxChunks = maxMessageBytes / 8192;
    // Per request: every variable of a full panel with room to spare; every
    // child of the largest folder (512 zones) in one browse result.
    static constexpr UA_UInt32 maxNodesPerRequest = 10000;
    static constexpr UA_UInt32 maxReferencesPerNode = 1024;
    // Per session: requests waiting for a notification to carry, and
    // notifications kept per subscription until the client acknowledges
    // them.
    static constexpr UA_UInt32 maxPublishRequestsPerSession = 20;
    static constexpr UA_UInt32 maxRetransmissionQueueSize = 100;
    static constexpr UA_UInt32 maxNotificationsPerPublish = 5000;
    // Per monitored item: values kept between two notifications.
    static constexpr UA_UInt32 maxQueueSize = 100;

    // A client may ask for a notification every 10 ms, and for its values to
    // be sampled every 10 ms and no faster, since any client may make
    // thousands of monitored items sample on the server's thread. A client
    // that asks for no sampling interval (0) is given each value as it is
    // written, at no cost while nothing changes, so a change is on its way
    // within one publishing cycle.
    static constexpr UA_Double minPublishingIntervalMs = 10.0;
    static constexpr UA_Double minSamplingIntervalMs = 10.0;

    // Its turns are timed by clock; the stack keeps its own time.
    explicit UaServer(Clock &clock, QObject *parent = nullptr);
    ~UaServer() override;

    void setApplicationName(const QString &name);
    void setProductName(const QString &name);
    void setManufacturerName(const QString &name);
    void setSoftwareVersion(const QString &version);
    void setProductUri(const QString &uri);
    void setApplicationUri(const QString &uri);

    // The port, the logins and the anonymous login take effect at the next
    // start. Anonymous login is refused while any user login exists.
    void setPort(quint16 value) { port = value; }
    void setAnonymousLoginAllowed(bool allowed) { anonymousAllowed = allowed; }
    void addUser(const QString &name, const QString &password) { logins.add(name, password); }

    // Listens on the port on every address. A port that cannot be had for
    // IPv4 fails the start, reported as an error line of the log.
    void start();
    void stop();

    UaNode objectsFolder() const;
    UaNode addFolder(const UaNode &parent, const QString &browseName);

    // Asked before a method of an object runs: anything but Good is the
    // answer to the client instead, and the method does not run.
    using CallGate = std::function<UA_StatusCode(const UaObject &object)>;
    void setCallGate(CallGate gate) { callGate = std::move(gate); }

    template <typename T> bool registerType()
    {
        return server != nullptr && types.add(server, T::staticMetaObject, &UaServer::callMethod);
    }
    // A new object of a registered type below parent, owned by this server;
    // null when the server refuses it.
    template <typename T> T *addInstance(const UaNode &parent, const QString &browseName)
    {
        const UaNode node = addObject(parent, browseName, types.typeNode(T::staticMetaObject));
        if (node.isNull())
            return nullptr;
        T *object = new T(this, node);
        instances.insert(node.id().identifier.numeric, object);
        return object;
    }

signals:
    void isRunningChanged(bool running);
    void logMessage(const QUaLog &log);
    // A client session that logged in and ended; the address and port are
    // those of the client's connection.
    void clientConnected(const QString &address, quint16 port, const QString &applicationName);
    void clientDisconnected(const QString &address, quint16 port, const QString &applicationName);

private:
    struct Client {
        UaConnections::Peer peer;
        QString applicationName;
    };

    void configure(UA_ServerConfig &config);
    static void configureMessageLimits(UA_ServerConfig &config);
    static void configureSubscriptions(UA_ServerConfig &config);
    bool applyPort();
    bool applyAccessControl();
    void watchConnections();
    void iterate();
    void reportStartFailure(const QString &reason);
    UaNode addObject(const UaNode &parent, const QString &browseName, const UaNode &type);
    UA_StatusCode invoke(const UA_NodeId &methodId, const UA_NodeId &objectId);
    void announce(const UA_NodeId &sessionId);
    void withdraw(const UA_NodeId &sessionId);
    QString applicationNameOf(const UA_NodeId &sessionId) const;

    static UaServer *ownerOf(UA_Server *server);
    static UaServer *ownerOf(UA_ConnectionManager *manager);
    static void writeLog(void *context, UA_LogLevel level, UA_LogCategory category,
                         const char *format, va_list arguments);
    static UA_StatusCode checkLogin(const UA_String *userName, const UA_ByteString *password,
                                    size_t loginCount, const UA_UsernamePasswordLogin *loginList,
                                    void **sessionContext, void *loginContext);
    static UA_StatusCode activateSession(UA_Server *server, UA_AccessControl *control,
                                         const UA_EndpointDescription *endpoint,
                                         const UA_ByteString *certificate,
                                         const UA_NodeId *sessionId,
                                         const UA_ExtensionObject *identityToken,
                                         void **sessionContext);
    static void closeSession(UA_Server *server, UA_AccessControl *control,
                             const UA_NodeId *sessionId, void *sessionContext);
    static UA_Boolean isExecutable(UA_Server *server, UA_AccessControl *control,
                                   const UA_NodeId *sessionId, void *sessionContext,
                                   const UA_NodeId *methodId, void *methodContext);
    static UA_Boolean isExecutableOnObject(UA_Server *server, UA_AccessControl *control,
                                           const UA_NodeId *sessionId, void *sessionContext,
                                           const UA_NodeId *methodId, void *methodContext,
                                           const UA_NodeId *objectId, void *objectContext);
    static UA_StatusCode callMethod(UA_Server *server, const UA_NodeId *sessionId,
                                    void *sessionContext, const UA_NodeId *methodId,
                                    void *methodContext, const UA_NodeId *objectId,
                                    void *objectContext, size_t inputSize, const UA_Variant *input,
                                    size_t outputSize, UA_Variant *output);
    static UA_StatusCode openConnection(UA_ConnectionManager *manager,
                                        const UA_KeyValueMap *parameters, void *application,
                                        void *context,
                                        UA_ConnectionManager_connectionCallback callback);
    static void onConnectionEvent(UA_ConnectionManager *manager, uintptr_t id, void *application,
                                  void **context, UA_ConnectionState state,
                                  const UA_KeyValueMap *parameters, UA_ByteString message);

    UA_Logger logger{};
    UA_Server *server = nullptr;
    ClockTimer *iterateTimer = nullptr;
    quint16 port = defaultPort;
    bool anonymousAllowed = true;
    bool running = false;
    UaLogins logins;
    UaTypeRegistry types;
    // By the numeric id of the object node.
    QHash<UA_UInt32, QPointer<UaObject>> instances;
    UaConnections connections;
    CallGate callGate;
    // Sessions announced through clientConnected, by session id.
    QHash<QString, Client> clients;

    // The stack's own handlers that the server's wrap.
    decltype(UA_AccessControl::activateSession) defaultActivateSession = nullptr;
    decltype(UA_AccessControl::closeSession) defaultCloseSession = nullptr;
    decltype(UA_ConnectionManager::openConnection) defaultOpenConnection = nullptr;
    UA_ConnectionManager_connectionCallback serverConnectionCallback = nullptr;
};
