#pragma once

#include "fronts/opcua/ua/UaNode.h"
#include "fronts/opcua/ua/UaVariable.h"

#include <QObject>

class UaServer;

// The C++ side of an object of the address space. A class derived from it is
// an object type (UaServer::registerType): its class name is the type's
// browse name, its class info entries "UaProperty" and "UaDataVariable" name
// the children every instance gets, and its invokable methods without
// arguments are the methods clients may call, run in the server's thread.
// Instances are made by the server (UaServer::addInstance), which owns them.
class UaObject : public QObject {
    Q_OBJECT
public:
    const UaNode &uaNode() const { return node; }

protected:
    UaObject(UaServer *server, const UaNode &node);

    // The instance's child of that browse name; a null variable, with a
    // critical message, when the type does not have it.
    UaVariable child(const char *browseName) const;

private:
    UaNode node;
};
