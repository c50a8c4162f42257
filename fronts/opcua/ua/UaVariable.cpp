/*
 * Writes Qt values into OPC UA variable nodes through a fixed table of six Qt meta types and their
 * stack data types. setValue converts the value to the chosen meta type, rewrites the node's data
 * type when it must change, builds a variant copy with toVariant and writes it; setDataType only
 * changes the type.
 */
#include "fronts/opcua/ua/UaVariable.h"

#include <open62541/server.h>

namespace {

struct TypePair {
    int metaType;
    int uaTypeIndex;
};

// Any meta type missing from this table makes uaType return null, and both setters refuse it.
constexpr TypePair typePairs[] = {
    {QMetaType::QString, UA_TYPES_STRING}, {QMetaType::UChar, UA_TYPES_BYTE},
    {QMetaType::Bool, UA_TYPES_BOOLEAN},   {QMetaType::Double, UA_TYPES_DOUBLE},
    {QMetaType::LongLong, UA_TYPES_INT64}, {QMetaType::ULongLong, UA_TYPES_UINT64},
};

const UA_DataType *uaType(int metaType)
{
    for (const TypePair &pair : typePairs) {
        if (pair.metaType == metaType)
            return &UA_TYPES[pair.uaTypeIndex];
    }
    return nullptr;
}

template <typename T>
UA_StatusCode setScalar(UA_Variant *variant, const QVariant &value, const UA_DataType *type)
{
    // The value was already converted to the matching meta type, so value<T> only unwraps it.
    const T scalar = value.value<T>();
    return UA_Variant_setScalarCopy(variant, &scalar, type);
}

UA_StatusCode toVariant(const QVariant &value, const UA_DataType *type, UA_Variant *variant)
{
    // After convert the userType equals the looked-up meta type, so each table entry reaches its
    // own case here.
    switch (value.userType()) {
    case QMetaType::QString: {
        const QByteArray utf8 = value.toString().toUtf8();
        const UA_String text = UaNode::string(utf8);
        // text only points into utf8; the scalar copy owns its own bytes, so the variant outlives
        // utf8.
        return UA_Variant_setScalarCopy(variant, &text, type);
    }
    case QMetaType::UChar:
        return setScalar<UA_Byte>(variant, value, type);
    case QMetaType::Bool:
        return setScalar<UA_Boolean>(variant, value, type);
    case QMetaType::Double:
        return setScalar<UA_Double>(variant, value, type);
    case QMetaType::LongLong:
        return setScalar<UA_Int64>(variant, value, type);
    case QMetaType::ULongLong:
        return setScalar<UA_UInt64>(variant, value, type);
    default:
        return UA_STATUSCODE_BADTYPEMISMATCH;
    }
}

} // namespace

bool UaVariable::setDataType(int metaType) const
{
    const UA_DataType *type = uaType(metaType);
    if (type == nullptr || isNull()) {
        qCritical("[UaVariable::setDataType] Тип %d не поддерживается", metaType);
        return false;
    }
    return writeDataType(type->typeId);
}

bool UaVariable::setValue(const QVariant &value, int newMetaType) const
{
    const bool changesType = newMetaType != QMetaType::UnknownType;
    const int metaType = changesType ? newMetaType : value.userType();
    const UA_DataType *type = uaType(metaType);
    QVariant converted = value;
    // convert can fail on content, not just type: the string "abc" asked for as Double is refused
    // here.
    if (type == nullptr || isNull() || !converted.convert(metaType)) {
        qCritical("[UaVariable::setValue] Значение типа %d не записано", value.userType());
        return false;
    }

    UA_NodeId current = UA_NODEID_NULL;
    // If this read fails, current stays null, so the untyped check below is false and only an
    // explicit newMetaType causes a retype.
    UA_Server_readDataType(node.server(), node.id(), &current);
    const UA_NodeId baseDataType = UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATATYPE);
    const bool untyped = UA_NodeId_equal(&current, &baseDataType);
    // Example: a BaseDataType node given a double first becomes Double; an Int64 node given a
    // QString with no newMetaType keeps its type, and the write below is left to the server's
    // check.
    const bool retype = (changesType || untyped) && !UA_NodeId_equal(&current, &type->typeId);
    UA_NodeId_clear(&current);
    if (retype && !writeDataType(type->typeId))
        return false;

    UA_Variant variant;
    UA_Variant_init(&variant);
    UA_StatusCode status = toVariant(converted, type, &variant);
    if (status == UA_STATUSCODE_GOOD)
        status = UA_Server_writeValue(node.server(), node.id(), variant);
    // Cleared whether or not the write ran, since toVariant may have allocated a copy either way.
    UA_Variant_clear(&variant);
    if (status != UA_STATUSCODE_GOOD) {
        qCritical("[UaVariable::setValue] %s", UA_StatusCode_name(status));
        return false;
    }
    return true;
}

bool UaVariable::writeDataType(const UA_NodeId &typeId) const
{
    const UA_StatusCode status = UA_Server_writeDataType(node.server(), node.id(), typeId);
    if (status != UA_STATUSCODE_GOOD)
        qCritical("[UaVariable::writeDataType] %s", UA_StatusCode_name(status));
    return status == UA_STATUSCODE_GOOD;
}
