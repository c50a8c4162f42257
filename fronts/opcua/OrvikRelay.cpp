/*
 * Sets up a relay object's description and Boolean state nodes, with the state starting false;
 * turnOn and turnOff only emit signals and leave the relay itself to the owner.
 */
#include "fronts/opcua/OrvikRelay.h"

OrvikRelay::OrvikRelay(UaServer *server, const UaNode &node)
    : UaObject(server, node), descriptionNode(child("description")), stateNode(child("state"))
{
    descriptionNode.setDisplayName(QStringLiteral("Описание"));
    descriptionNode.setDataType(QMetaType::QString);
    stateNode.setDisplayName(QStringLiteral("Состояние"));
    stateNode.setDataType(QMetaType::Bool);
    stateNode.setValue(false);
}

void OrvikRelay::turnOn()
{
    emit signalTurnOn();
}

void OrvikRelay::turnOff()
{
    emit signalTurnOff();
}
