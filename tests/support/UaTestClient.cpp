/*
 * Drives open62541's client against the server on loopback for tests. Nodes are addressed by
 * slash-separated browse-name paths that resolve() turns into node ids with one
 * TranslateBrowsePaths call, and every reading, browsing and calling method goes through it.
 * Values come back as QVariant through toVariant(), which maps only a few scalar types. The first
 * subscribe() on a connection creates the subscription, and its data changes are appended to a
 * caller's list only while pump() runs the client's loop; disconnect() forgets the subscription so
 * the next connection makes a new one.
 */
#include "tests/support/UaTestClient.h"

#include <QDeadlineTimer>
#include <QStringList>

#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log_stdout.h>

namespace {

// Namespace index given to every browse name of a resolve() path, so only nodes named in this
// namespace can be reached.
constexpr UA_UInt16 serverNamespace = 1;

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

// Borrows the bytes without copying: the returned string points into `bytes`, which must outlive
// every use of it and must never be freed through open62541.
UA_String view(const QByteArray &bytes)
{
    UA_String text;
    text.length = static_cast<size_t>(bytes.size());
    text.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(bytes.constData()));
    return text;
}

// Decodes with the given length, so the UA string need not be zero-terminated.
QString fromUa(const UA_String &text)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(text.data), int(text.length));
}

// Data-change callback of subscribe(): `context` is the caller's list passed there, and each
// notification appends the converted value, an invalid QVariant for unmapped types. It runs only
// inside UA_Client_run_iterate, that is, during pump().
void onDataChange(UA_Client *, UA_UInt32, void *, UA_UInt32, void *context, UA_DataValue *value)
{
    static_cast<QList<QVariant> *>(context)->append(UaTestClient::toVariant(value->value));
}

} // namespace

UaTestClient::UaTestClient(const QString &applicationName)
{
    UA_ClientConfig config;
    // Zeroed so that no field holds garbage before the defaults are filled in; only errors are
    // logged.
    memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
    UA_ClientConfig_setDefault(&config);
    // The default application name is cleared before the copy replaces it; the copy is deep, so
    // `name` may go out of scope afterwards.
    UA_LocalizedText_clear(&config.clientDescription.applicationName);
    const QByteArray name = applicationName.toUtf8();
    UA_LocalizedText text;
    text.locale = UA_STRING_NULL;
    text.text = view(name);
    UA_LocalizedText_copy(&text, &config.clientDescription.applicationName);
    client = UA_Client_newWithConfig(&config);
}

UaTestClient::~UaTestClient()
{
    disconnect();
    UA_Client_delete(client);
}

UA_StatusCode UaTestClient::connect(quint16 port)
{
    return connectTo(port);
}

UA_StatusCode UaTestClient::connect(quint16 port, const QString &user, const QString &password)
{
    UA_ClientConfig_setAuthenticationUsername(UA_Client_getConfig(client), utf8(user).constData(),
                                              utf8(password).constData());
    return connectTo(port);
}

UA_StatusCode UaTestClient::connectTo(quint16 port)
{
    const QByteArray url = "opc.tcp://127.0.0.1:" + QByteArray::number(port);
    return UA_Client_connect(client, url.constData());
}

void UaTestClient::disconnect()
{
    UA_Client_disconnect(client);
    // The subscription belonged to the session just closed, so the next subscribe() must create a
    // new one.
    subscriptionId = 0;
}

UA_NodeId UaTestClient::resolve(const QString &path) const
{
    // Each slash-separated part becomes one path element; an empty path still gives one element
    // with an empty name.
    const QStringList names = path.split(QLatin1Char('/'));
    QList<QByteArray> utf8Names;
    QVector<UA_RelativePathElement> elements;
    // The UTF-8 copies are kept in their own list because each element's targetName only borrows
    // from them through view(); they must stay alive until the request has been sent.
    for (const QString &name : names)
        utf8Names.append(name.toUtf8());
    for (const QByteArray &name : qAsConst(utf8Names)) {
        UA_RelativePathElement element;
        UA_RelativePathElement_init(&element);
        // Any hierarchical reference, subtypes included, may lead from one step to the next.
        element.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
        element.includeSubtypes = true;
        element.targetName.namespaceIndex = serverNamespace;
        element.targetName.name = view(name);
        elements.append(element);
    }
    UA_BrowsePath browsePath;
    UA_BrowsePath_init(&browsePath);
    browsePath.startingNode = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
    // The path and request point at local arrays and own nothing, so they are not cleared; only
    // the response is freed.
    browsePath.relativePath.elements = elements.data();
    browsePath.relativePath.elementsSize = static_cast<size_t>(elements.size());

    UA_TranslateBrowsePathsToNodeIdsRequest request;
    UA_TranslateBrowsePathsToNodeIdsRequest_init(&request);
    request.browsePaths = &browsePath;
    request.browsePathsSize = 1;
    UA_TranslateBrowsePathsToNodeIdsResponse response =
        UA_Client_Service_translateBrowsePathsToNodeIds(client, request);
    UA_NodeId id = UA_NODEID_NULL;
    // Only a single good target counts: a path with several matches resolves to the null node id
    // just like a missing one.
    if (response.responseHeader.serviceResult == UA_STATUSCODE_GOOD && response.resultsSize == 1 &&
        response.results[0].statusCode == UA_STATUSCODE_GOOD &&
        response.results[0].targetsSize == 1)
        UA_NodeId_copy(&response.results[0].targets[0].targetId.nodeId, &id);
    UA_TranslateBrowsePathsToNodeIdsResponse_clear(&response);
    return id;
}

QVariant UaTestClient::read(const QString &path) const
{
    return read(resolve(path));
}

// A failed read or an unmapped type yields an invalid QVariant; a null id from resolve() makes the
// read fail.
QVariant UaTestClient::read(const UA_NodeId &id) const
{
    UA_Variant value;
    UA_Variant_init(&value);
    QVariant result;
    if (UA_Client_readValueAttribute(client, id, &value) == UA_STATUSCODE_GOOD)
        result = toVariant(value);
    UA_Variant_clear(&value);
    return result;
}

QString UaTestClient::displayName(const QString &path) const
{
    UA_LocalizedText text;
    UA_LocalizedText_init(&text);
    QString result;
    if (UA_Client_readDisplayNameAttribute(client, resolve(path), &text) == UA_STATUSCODE_GOOD)
        result = fromUa(text.text);
    UA_LocalizedText_clear(&text);
    return result;
}

UA_NodeId UaTestClient::dataType(const QString &path) const
{
    UA_NodeId type = UA_NODEID_NULL;
    UA_Client_readDataTypeAttribute(client, resolve(path), &type);
    return type;
}

QString UaTestClient::typeName(const QString &path) const
{
    // Follows HasTypeDefinition forward from the node and asks only for browse names.
    UA_BrowseDescription description;
    UA_BrowseDescription_init(&description);
    description.nodeId = resolve(path);
    description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HASTYPEDEFINITION);
    description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    description.resultMask = UA_BROWSERESULTMASK_BROWSENAME;
    UA_BrowseRequest request;
    UA_BrowseRequest_init(&request);
    request.nodesToBrowse = &description;
    request.nodesToBrowseSize = 1;
    UA_BrowseResponse response = UA_Client_Service_browse(client, request);
    QString result;
    // Exactly one type definition is expected; none, several, or an empty result list give an
    // empty string.
    if (response.resultsSize == 1 && response.results[0].referencesSize == 1)
        result = fromUa(response.results[0].references[0].browseName.name);
    UA_BrowseResponse_clear(&response);
    return result;
}

// The method is looked up as a child named `method` of the object and called with no input
// arguments; its outputs are discarded.
UA_StatusCode UaTestClient::call(const QString &objectPath, const QString &method) const
{
    size_t outputSize = 0;
    UA_Variant *output = nullptr;
    const UA_StatusCode status =
        UA_Client_call(client, resolve(objectPath), resolve(objectPath + QLatin1Char('/') + method),
                       0, nullptr, &outputSize, &output);
    UA_Array_delete(output, outputSize, &UA_TYPES[UA_TYPES_VARIANT]);
    return status;
}

bool UaTestClient::subscribe(const QString &path, QList<QVariant> *values, double publishingMs,
                             double samplingMs, quint32 queueSize)
{
    // Only the first call on a connection creates the subscription, so later calls ignore
    // publishingMs.
    if (subscriptionId == 0) {
        UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
        request.requestedPublishingInterval = publishingMs;
        const UA_CreateSubscriptionResponse response =
            UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
        if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD)
            return false;
        subscriptionId = response.subscriptionId;
        grantedPublishing = response.revisedPublishingInterval;
    }
    // Each call adds one monitored item, with its value list as the callback context.
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(resolve(path));
    item.requestedParameters.samplingInterval = samplingMs;
    item.requestedParameters.queueSize = queueSize;
    const UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
        client, subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, values, &onDataChange, nullptr);
    grantedSampling = result.revisedSamplingInterval;
    return result.statusCode == UA_STATUSCODE_GOOD;
}

void UaTestClient::pump(int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    // Runs the client's network loop in slices of up to 10 ms until the deadline; notifications
    // arrive only here.
    while (!deadline.hasExpired())
        UA_Client_run_iterate(client, 10);
}

QVariant UaTestClient::toVariant(const UA_Variant &value)
{
    // Arrays and empty variants give an invalid QVariant, and so does any scalar type not listed
    // below, such as Int32 or Float.
    if (UA_Variant_isEmpty(&value) || !UA_Variant_isScalar(&value))
        return {};
    const UA_DataType *type = value.type;
    if (type == &UA_TYPES[UA_TYPES_BYTE])
        return QVariant::fromValue<uchar>(*static_cast<const UA_Byte *>(value.data));
    if (type == &UA_TYPES[UA_TYPES_BOOLEAN])
        return bool(*static_cast<const UA_Boolean *>(value.data));
    if (type == &UA_TYPES[UA_TYPES_DOUBLE])
        return *static_cast<const UA_Double *>(value.data);
    if (type == &UA_TYPES[UA_TYPES_INT64])
        return qlonglong(*static_cast<const UA_Int64 *>(value.data));
    if (type == &UA_TYPES[UA_TYPES_UINT64])
        return qulonglong(*static_cast<const UA_UInt64 *>(value.data));
    if (type == &UA_TYPES[UA_TYPES_STRING])
        return fromUa(*static_cast<const UA_String *>(value.data));
    return {};
}
