#pragma once

#include <QString>

#include <open62541/common.h>
#include <open62541/types.h>

// A node of the server's address space. The server gives every node this
// layer adds a numeric id, so a node is held as a plain value; a null node
// stands for one that does not exist.
class UaNode {
public:
    // The namespace of everything this layer adds (the server's own).
    static constexpr UA_UInt16 ownNamespace = 1;

    UaNode() = default;
    // Only numeric ids make a node; any other gives a null one.
    UaNode(UA_Server *server, const UA_NodeId &id);

    bool isNull() const { return handle == nullptr; }
    UA_Server *server() const { return handle; }
    UA_NodeId id() const { return UA_NODEID_NUMERIC(namespaceIndex, identifier); }

    bool setDisplayName(const QString &text) const;
    // The child with that browse name in the own namespace, whatever the
    // reference to it; null when there is none.
    UaNode child(const QString &browseName) const;

    // Asks the server for a fresh numeric id in the own namespace.
    static UA_NodeId newId() { return UA_NODEID_NUMERIC(ownNamespace, 0); }
    // Views of the caller's bytes, for the stack to copy what it keeps.
    static UA_String string(const QByteArray &utf8);
    static UA_QualifiedName browseName(const QByteArray &utf8Name);
    static UA_LocalizedText text(const QByteArray &utf8Text);
    static QString toQString(const UA_String &utf8);

private:
    UA_Server *handle = nullptr;
    UA_UInt16 namespaceIndex = 0;
    UA_UInt32 identifier = 0;
};
