#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

// One application message: what a PUBLISH carries. A message the broker
// delivers with retain set is one it kept from earlier, not a new one.
class MqttMessage {
public:
    QString topic;
    QByteArray payload;
    bool retain = false;

    bool operator==(const MqttMessage &other) const;
};

Q_DECLARE_METATYPE(MqttMessage)
