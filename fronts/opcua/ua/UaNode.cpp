/*
 * Builds node handles from stack node ids, finds children by browse name, and wraps Qt text as the
 * stack's string types. A node holds only the server pointer and a numeric id, so copies are cheap
 * and nothing needs freeing.
 */
#include "fronts/opcua/ua/UaNode.h"

#include <open62541/server.h>

#include <climits>

UaNode::UaNode(UA_Server *server, const UA_NodeId &id)
{
    // A null server, or a string, GUID or opaque id, leaves the handle null, so isNull reports the
    // node as missing.
    if (server == nullptr || id.identifierType != UA_NODEIDTYPE_NUMERIC)
        return;
    handle = server;
    namespaceIndex = id.namespaceIndex;
    identifier = id.identifier.numeric;
}

bool UaNode::setDisplayName(const QString &text) const
{
    if (isNull())
        return false;
    const QByteArray utf8 = text.toUtf8();
    return UA_Server_writeDisplayName(handle, id(), UaNode::text(utf8)) == UA_STATUSCODE_GOOD;
}

UaNode UaNode::child(const QString &browseName) const
{
    if (isNull())
        return {};
    const QByteArray utf8 = browseName.toUtf8();
    const UA_QualifiedName path = UaNode::browseName(utf8);
    UA_BrowsePathResult result = UA_Server_browseSimplifiedBrowsePath(handle, id(), 1, &path);
    UaNode found;
    // Zero matches, several matches, or a target on another server all give a null node.
    if (result.statusCode == UA_STATUSCODE_GOOD && result.targetsSize == 1 &&
        UA_ExpandedNodeId_isLocal(&result.targets[0].targetId))
        found = UaNode(handle, result.targets[0].targetId.nodeId);
    // The result owns its targets. found has already copied the numeric id, so clearing here frees
    // memory and loses nothing.
    UA_BrowsePathResult_clear(&result);
    return found;
}

UA_String UaNode::string(const QByteArray &utf8)
{
    UA_String result;
    result.length = static_cast<size_t>(utf8.size());
    // The view points into the caller's buffer, which must outlive every use; nothing is copied or
    // freed here.
    result.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(utf8.constData()));
    return result;
}

UA_QualifiedName UaNode::browseName(const QByteArray &utf8Name)
{
    UA_QualifiedName name;
    name.namespaceIndex = ownNamespace;
    name.name = string(utf8Name);
    return name;
}

UA_LocalizedText UaNode::text(const QByteArray &utf8Text)
{
    UA_LocalizedText result;
    result.locale = UA_STRING_NULL;
    result.text = string(utf8Text);
    return result;
}

QString UaNode::toQString(const UA_String &utf8)
{
    // QString takes an int length, so a longer string is cut at INT_MAX bytes.
    const int size = static_cast<int>(qMin<size_t>(utf8.length, INT_MAX));
    return QString::fromUtf8(reinterpret_cast<const char *>(utf8.data), size);
}
