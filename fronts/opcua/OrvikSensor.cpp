/*
 * Sets up a zone or partition object with a description, a numeric state, a state text and two
 * flags, and turns client calls to arm, disarm, controlOn and controlOff into signals. One state
 * code given to setState drives all four state nodes.
 */
#include "fronts/opcua/OrvikSensor.h"

#include "panel/model/EventVocabulary.h"

namespace {

constexpr quint8 armedState = 24;

} // namespace

OrvikSensor::OrvikSensor(UaServer *server, const UaNode &node)
    : UaObject(server, node), descriptionNode(child("description")), stateNode(child("state")),
      stateDescriptionNode(child("stateDescription")), isAlarmNode(child("isAlarm")),
      isGuardNode(child("isGuard"))
{
    descriptionNode.setDisplayName(QStringLiteral("Описание"));
    descriptionNode.setDataType(QMetaType::QString);
    stateNode.setDisplayName(QStringLiteral("Состояние"));
    stateNode.setDataType(QMetaType::UChar);
    stateDescriptionNode.setDisplayName(QStringLiteral("Описание состояния"));
    stateDescriptionNode.setDataType(QMetaType::QString);
    isAlarmNode.setDisplayName(QStringLiteral("Тревога"));
    isAlarmNode.setValue(false);
    isGuardNode.setDisplayName(QStringLiteral("На охране"));
    isGuardNode.setValue(false);
}

void OrvikSensor::setState(quint8 state) const
{
    stateNode.setValue(QVariant::fromValue<uchar>(state));
    // Guard is shown only for a state exactly equal to armedState; the alarm flag and the text
    // come from EventVocabulary for the same code in the same call.
    isGuardNode.setValue(state == armedState);
    isAlarmNode.setValue(EventVocabulary::isAlarmCode(state));
    stateDescriptionNode.setValue(EventVocabulary::convertStateToString(state));
}

void OrvikSensor::arm()
{
    emit signalArm();
}

void OrvikSensor::disarm()
{
    emit signalDisarm();
}

void OrvikSensor::controlOn()
{
    emit signalControlOn();
}

void OrvikSensor::controlOff()
{
    emit signalControlOff();
}
