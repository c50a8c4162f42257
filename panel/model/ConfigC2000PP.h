#pragma once

#include <QBitArray>
#include <QByteArray>
#include <QDataStream>
#include <QFileDevice>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVector>

// The panel's configuration image as its interface delivers it, the zones,
// relays, partitions and users decoded from it, and the operator's names for
// them. A plain value: the panel link owns one, everybody else reads it or
// receives copies.
//
// The members are public because nearly every part of the server reads the
// lists and bit sets directly. Every derived member is rebuilt by decode()
// alone; an empty object has bit sets without any bits, so test the position
// against size() first.
class ConfigC2000PP {
public:
    static constexpr int imageSize = 4224;
    static constexpr int zoneCount = 512;
    static constexpr int relayCount = 255;
    static constexpr int partCount = 64;
    static constexpr int userCount = 64;
    // The highest input register the image mirrors, plus one.
    static constexpr int registerCount = 2624;

    ConfigC2000PP();

    // Empties the image, the versions and everything derived; keeps the
    // descriptions and errorText.
    void clear();
    // False, with every derived member empty, when the image is too short.
    bool decode();
    // Stores consecutive input registers, starting at register `first`.
    void setRegisters(int first, const QVector<quint16> &values);

    // -1 for a number out of range or an entry beyond the image.
    int getShDev(quint16 nSh) const;
    int getShNum(quint16 nSh) const;
    int getShPart(quint16 nSh) const;
    int getShType(quint16 nSh) const;
    int getRlByte1(quint8 nRl) const;
    int getRlByte2(quint8 nRl) const;
    int getPartNum(quint8 nPart) const;
    bool adcMode() const;
    QSet<quint16> partZones(quint8 nPart) const;

    // Replaces the four lists and sizes them 512/255/64/64.
    void setDescriptions(const QVector<QString> &sh, const QVector<QString> &rl,
                         const QVector<QString> &part, const QVector<QString> &user);

    // "/Base/configPP.cnu": the image as text. Failures leave the reason in
    // errorText; a failed load leaves the object empty.
    bool load(const QString &path);
    bool save(const QString &path);
    // "/Base/descriptions.bin". A missing or broken file is not an error: the
    // lists keep or lose what they must and are sized as usual.
    void loadDescriptions(const QString &path);
    bool saveDescriptions(const QString &path);
    bool makePath(const QString &dir);

    QString errorText;
    quint16 DeviceVersion = 0;
    quint16 NewConfiguration = 0;
    QByteArray image;
    QBitArray shBits;
    QBitArray rlBits;
    QBitArray partBits;
    QMap<quint8, bool> userIsKey;
    // Secret: the panel users' codes and key numbers. Never log them.
    QMap<quint8, QByteArray> userCode;
    QVector<QString> shDescriptions;
    QVector<QString> rlDescriptions;
    QVector<QString> partDescriptions;
    QVector<QString> userDescriptions;
    QMap<quint8, QSet<quint16>> partZonesMap;
    QList<quint16> shList;
    QList<quint8> rlList;
    QList<quint8> partList;
    QList<quint16> shType6List;
    QList<quint16> shType7List;
    QList<quint16> shType8List;

private:
    bool writeWhole(const QString &path, const QByteArray &data,
                    QFileDevice::Permissions permissions);
    void clearDerived();
    void resizeImage(int size);
    int zoneByte(quint16 nSh, int offset) const;
    int relayByte(quint8 nRl, int offset) const;
    void storeRegister(int r, quint16 value);
    void decodeZones();
    void decodeRelays();
    void decodeParts();
    void decodeUsers();
    void sizeDescriptions();
    void parseLine(const QString &line, quint16 &deviceType, bool &stop);
    void parseDataLine(const QString &line);
};

// The stream form: versions, byte count and image; descriptions excluded.
QDataStream &operator<<(QDataStream &out, const ConfigC2000PP &config);
QDataStream &operator>>(QDataStream &in, ConfigC2000PP &config);
