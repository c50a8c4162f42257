#pragma once

#include "fronts/opcua/ua/UaNode.h"

#include <QMetaType>
#include <QVariant>

// A variable or property of an object. Values are Qt values of the types
// the address space uses: QString (String), uchar (Byte), bool (Boolean),
// double (Double), qlonglong (Int64) and qulonglong (UInt64). A value is
// written with status Good and stamped by the server.
class UaVariable {
public:
    UaVariable() = default;
    explicit UaVariable(const UaNode &node) : node(node) {}

    bool isNull() const { return node.isNull(); }
    const UaNode &uaNode() const { return node; }

    bool setDisplayName(const QString &text) const { return node.setDisplayName(text); }
    bool setDataType(int metaType) const;
    // A variable without a data type of its own takes the value's. With
    // newMetaType the value is converted to that type, and the data type
    // changes to it first, since the server refuses a value of another type.
    bool setValue(const QVariant &value, int newMetaType = QMetaType::UnknownType) const;

private:
    bool writeDataType(const UA_NodeId &typeId) const;

    UaNode node;
};
