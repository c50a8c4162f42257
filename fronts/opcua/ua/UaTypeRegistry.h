#pragma once

#include "fronts/opcua/ua/UaNode.h"

#include <QHash>

#include <open62541/server.h>

// The object types made from classes derived from UaObject, and the method
// nodes they publish. A type's supertype is its C++ base class, registered
// before it; UaObject itself stands for the standard base object type.
class UaTypeRegistry {
public:
    struct Method {
        const QMetaObject *owner = nullptr;
        int index = -1;
    };

    // Adds the type with its children and methods; the methods call
    // `callback`. False, with a critical message, when any part of it could
    // not be added. A type added before is not added again.
    bool add(UA_Server *server, const QMetaObject &type, UA_MethodCallback callback);
    // Null when the type was not added.
    UaNode typeNode(const QMetaObject &type) const { return types.value(&type); }
    // Owner null when the node is none of the published methods.
    Method method(const UA_NodeId &id) const;

private:
    UaNode addTypeNode(UA_Server *server, const QMetaObject &type) const;
    bool addChildren(const UaNode &typeNode, const QMetaObject &type) const;
    bool addVariable(const UaNode &typeNode, const QByteArray &name, bool property) const;
    bool addMethods(const UaNode &typeNode, const QMetaObject &type, UA_MethodCallback callback);
    static bool makeMandatory(UA_Server *server, const UA_NodeId &id);

    QHash<const QMetaObject *, UaNode> types;
    // By the numeric id of the method node in the own namespace.
    QHash<UA_UInt32, Method> methods;
};
