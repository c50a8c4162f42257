/*
 * Ties a QObject, parented to the server, to its address-space node and looks up the node's
 * children by browse name, logging any that are missing.
 */
#include "fronts/opcua/ua/UaObject.h"

#include "fronts/opcua/ua/UaServer.h"

UaObject::UaObject(UaServer *server, const UaNode &node) : QObject(server), node(node) {}

UaVariable UaObject::child(const char *browseName) const
{
    const UaNode found = node.child(QString::fromUtf8(browseName));
    if (found.isNull())
        qCritical("[UaObject::child] %s: нет узла %s", metaObject()->className(), browseName);
    return UaVariable(found);
}
