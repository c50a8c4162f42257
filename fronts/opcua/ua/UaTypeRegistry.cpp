/*
 * Builds OPC UA object type nodes from Qt meta-objects and remembers which Qt method each
 * published method node stands for. add places the type under its base class's type node, then
 * adds one read-only variable per UaProperty or UaDataVariable class info and one method node per
 * plain invokable method the class itself declares, each marked mandatory. A base class must be
 * added before the classes derived from it, or the derived type fails. method later maps a called
 * node id back to its meta-object and method index for the shared callback.
 */
#include "fronts/opcua/ua/UaTypeRegistry.h"

#include "fronts/opcua/ua/UaObject.h"

#include <QMetaClassInfo>
#include <QMetaMethod>

namespace {

constexpr char propertyInfo[] = "UaProperty";
constexpr char dataVariableInfo[] = "UaDataVariable";

} // namespace

bool UaTypeRegistry::add(UA_Server *server, const QMetaObject &type, UA_MethodCallback callback)
{
    // A repeat call for a type returns true without touching the server again.
    if (types.contains(&type))
        return true;
    const UaNode typeNode = addTypeNode(server, type);
    if (typeNode.isNull() || !addChildren(typeNode, type) ||
        !addMethods(typeNode, type, callback)) {
        qCritical("[UaTypeRegistry::add] Тип %s не добавлен", type.className());
        return false;
    }
    types.insert(&type, typeNode);
    return true;
}

UaTypeRegistry::Method UaTypeRegistry::method(const UA_NodeId &id) const
{
    // Every node this registry adds has a numeric id in the own namespace, so any other id cannot
    // be one of its methods and gets a Method with a null owner.
    if (id.namespaceIndex != UaNode::ownNamespace || id.identifierType != UA_NODEIDTYPE_NUMERIC)
        return {};
    return methods.value(id.identifier.numeric);
}

UaNode UaTypeRegistry::addTypeNode(UA_Server *server, const QMetaObject &type) const
{
    const QMetaObject *base = type.superClass();
    UA_NodeId parent = UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE);
    // A direct subclass of UaObject hangs under BaseObjectType; any deeper class needs its base's
    // node already in types, else the null node fails add.
    if (base != &UaObject::staticMetaObject) {
        const UaNode baseNode = types.value(base);
        if (baseNode.isNull())
            return {};
        parent = baseNode.id();
    }

    const QByteArray name = type.className();
    UA_ObjectTypeAttributes attributes = UA_ObjectTypeAttributes_default;
    attributes.displayName = UaNode::text(name);
    UA_NodeId id = UA_NODEID_NULL;
    const UA_StatusCode status = UA_Server_addObjectTypeNode(
        server, UaNode::newId(), parent, UA_NODEID_NUMERIC(0, UA_NS0ID_HASSUBTYPE),
        UaNode::browseName(name), attributes, nullptr, &id);
    return status == UA_STATUSCODE_GOOD ? UaNode(server, id) : UaNode();
}

bool UaTypeRegistry::addChildren(const UaNode &typeNode, const QMetaObject &type) const
{
    // Starting at the offset skips class infos declared by base classes, which belong to the
    // base's own type node.
    for (int i = type.classInfoOffset(); i < type.classInfoCount(); ++i) {
        const QMetaClassInfo info = type.classInfo(i);
        const bool property = qstrcmp(info.name(), propertyInfo) == 0;
        // Class infos with other names are ignored; the info's value, not its name, becomes the
        // child's browse name.
        if (!property && qstrcmp(info.name(), dataVariableInfo) != 0)
            continue;
        if (!addVariable(typeNode, info.value(), property))
            return false;
    }
    return true;
}

bool UaTypeRegistry::addVariable(const UaNode &typeNode, const QByteArray &name,
                                 bool property) const
{
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    attributes.displayName = UaNode::text(name);
    attributes.valueRank = UA_VALUERANK_SCALAR;
    // Clients only read; every change comes from the server's own side.
    attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
    attributes.userAccessLevel = UA_ACCESSLEVELMASK_READ;
    const UA_NodeId reference =
        UA_NODEID_NUMERIC(0, property ? UA_NS0ID_HASPROPERTY : UA_NS0ID_HASCOMPONENT);
    const UA_NodeId definition =
        UA_NODEID_NUMERIC(0, property ? UA_NS0ID_PROPERTYTYPE : UA_NS0ID_BASEDATAVARIABLETYPE);
    UA_NodeId id = UA_NODEID_NULL;
    const UA_StatusCode status =
        UA_Server_addVariableNode(typeNode.server(), UaNode::newId(), typeNode.id(), reference,
                                  UaNode::browseName(name), definition, attributes, nullptr, &id);
    return status == UA_STATUSCODE_GOOD && makeMandatory(typeNode.server(), id);
}

bool UaTypeRegistry::addMethods(const UaNode &typeNode, const QMetaObject &type,
                                UA_MethodCallback callback)
{
    // As with class infos, only the methods this class declares itself; inherited ones were
    // published on the base type.
    for (int i = type.methodOffset(); i < type.methodCount(); ++i) {
        const QMetaMethod method = type.method(i);
        // Signals, slots and constructors are skipped; only plain invokable methods become method
        // nodes.
        if (method.methodType() != QMetaMethod::Method)
            continue;
        // The method nodes are added with no input or output arguments, so a method that takes any
        // parameter fails the whole type.
        if (method.parameterCount() != 0)
            return false;
        const QByteArray name = method.name();
        UA_MethodAttributes attributes = UA_MethodAttributes_default;
        attributes.displayName = UaNode::text(name);
        attributes.executable = true;
        attributes.userExecutable = true;
        UA_NodeId id = UA_NODEID_NULL;
        const UA_StatusCode status = UA_Server_addMethodNode(
            typeNode.server(), UaNode::newId(), typeNode.id(),
            UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT), UaNode::browseName(name), attributes,
            callback, 0, nullptr, 0, nullptr, nullptr, &id);
        if (status != UA_STATUSCODE_GOOD || !makeMandatory(typeNode.server(), id))
            return false;
        // The stored index is the absolute one, usable directly with QMetaObject::method on the
        // owner.
        methods.insert(id.identifier.numeric, Method{&type, i});
    }
    return true;
}

bool UaTypeRegistry::makeMandatory(UA_Server *server, const UA_NodeId &id)
{
    // Only mandatory children are copied into every instance of the type.
    return UA_Server_addReference(server, id, UA_NODEID_NUMERIC(0, UA_NS0ID_HASMODELLINGRULE),
                                  UA_EXPANDEDNODEID_NUMERIC(0, UA_NS0ID_MODELLINGRULE_MANDATORY),
                                  true) == UA_STATUSCODE_GOOD;
}
