/*
 * Keeps the panel's configuration image and derives from it the lists, bit sets and maps of zones,
 * relays, partitions and users. The image comes in from input registers through setRegisters(),
 * from the text file through load(), or from a data stream through operator>>. load() and
 * operator>> end with decode(), but setRegisters() does not. decode() clears every derived member
 * first, so the derived state matches the image as it was at the last decode. File writes go
 * through writeWhole(), and every file failure leaves its reason in errorText.
 */
#include "panel/model/ConfigC2000PP.h"

#include "core/BoundedStreamReader.h"
#include "core/DataStream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// Image layout: zone nSh starts at zoneBase + 5·nSh, relay nRl at
// relayBase + 2·nRl, partition nPart at partBase + 2·nPart.
constexpr int zoneBase = 507;
constexpr int relayBase = 3070;
// Users 1 to 64 fill bytes 3584 to 4095, eight bytes each.
constexpr int userStart = 3584;
constexpr int userEntrySize = 8;
// Partition 1 starts at byte 4096 and partition 64 ends at byte 4223, the last byte of a full
// image.
constexpr int partBase = 4094;
constexpr int adcModeByte = 44;
constexpr char adcModeBit = 0x02;

// Registers below 2048 map to zone entries, registers up to 2559 to relays, and the rest up to
// 2623 to partitions.
constexpr int zoneRegisters = 2048;
constexpr int relayRegisters = 2560;

// load() demands this DeviceType, and save() writes it.
constexpr quint16 deviceTypeC2000PP = 36;
// Line k of the text file holds bytes 32·(k−1) to 32·k−1.
constexpr int bytesPerLine = 32;
// "LengthConfiguration=" holds the size minus one as a 16-bit number, so a
// larger image could be stored but never loaded back.
constexpr int maxImageSize = 65536;
// operator>> reads at most this many bytes per step, so a large claimed count never allocates a
// large buffer up front.
constexpr int streamChunk = 4096;

// The panel marks unused entries with 0 or 255.
bool inUse(int value)
{
    return value >= 1 && value <= 254;
}

quint16 toU16(const QString &text)
{
    // Anything that is not a whole number from 0 to 65535 gives 0; for example, "-1" and "70000"
    // both give 0.
    bool ok = false;
    const quint16 value = text.toUShort(&ok);
    return ok ? value : 0;
}

} // namespace

ConfigC2000PP::ConfigC2000PP()
{
    // Gives the four name lists their full lengths from construction on.
    sizeDescriptions();
}

void ConfigC2000PP::clear()
{
    image.clear();
    DeviceVersion = 0;
    NewConfiguration = 0;
    clearDerived();
}

void ConfigC2000PP::clearDerived()
{
    shBits.clear();
    rlBits.clear();
    partBits.clear();
    userIsKey.clear();
    userCode.clear();
    partZonesMap.clear();
    shList.clear();
    rlList.clear();
    partList.clear();
    shType6List.clear();
    shType7List.clear();
    shType8List.clear();
}

bool ConfigC2000PP::decode()
{
    // Cleared before the length test, so a short image leaves no stale lists behind.
    clearDerived();
    // A longer image passes; decoding reads no byte past 4223.
    if (image.size() < imageSize)
        return false;
    decodeZones();
    decodeRelays();
    decodeParts();
    decodeUsers();
    return true;
}

void ConfigC2000PP::decodeZones()
{
    shBits.resize(zoneCount);
    for (quint16 nSh = 1; nSh <= zoneCount; ++nSh) {
        const int part = getShPart(nSh);
        const int type = getShType(nSh);
        // Address and number 0 are real positions on the panel's bus.
        if (getShDev(nSh) == 255 || getShNum(nSh) == 255 || !inUse(part) || !inUse(type))
            continue;
        // Bit nSh−1 stands for zone nSh, so zone 1 is bit 0.
        shBits.setBit(nSh - 1);
        shList.append(nSh);
        // Zones of types 6, 7 and 8 also stay in shList.
        if (type == 6)
            shType6List.append(nSh);
        else if (type == 7)
            shType7List.append(nSh);
        else if (type == 8)
            shType8List.append(nSh);
        // Keyed by the partition byte stored in the zone entry; operator[] creates that
        // partition's set on first use.
        partZonesMap[quint8(part)].insert(nSh);
    }
}

void ConfigC2000PP::decodeRelays()
{
    rlBits.resize(relayCount);
    for (int nRl = 1; nRl <= relayCount; ++nRl) {
        // A relay counts only when both of its bytes lie within 1 to 254.
        if (!inUse(getRlByte1(quint8(nRl))) || !inUse(getRlByte2(quint8(nRl))))
            continue;
        rlBits.setBit(nRl - 1);
        rlList.append(quint8(nRl));
    }
}

void ConfigC2000PP::decodeParts()
{
    partBits.resize(partCount);
    for (int nPart = 1; nPart <= partCount; ++nPart) {
        const int number = getPartNum(quint8(nPart));
        // The 16-bit value 0 and the value 0xFFFF both mark an unused partition.
        if (number < 1 || number > 0xFFFE)
            continue;
        partBits.setBit(nPart - 1);
        partList.append(quint8(nPart));
    }
}

void ConfigC2000PP::decodeUsers()
{
    for (int u = 1; u <= userCount; ++u) {
        // User u occupies the 8 bytes from 3584 + 8·(u−1); byte 7 marks whether the entry is in
        // use.
        const QByteArray entry = image.mid(userStart + userEntrySize * (u - 1), userEntrySize);
        if (!inUse(quint8(entry.at(7))))
            continue;
        // Reversed, so the last stored byte prints first in the hex text.
        QByteArray reversed;
        for (int i = entry.size() - 1; i >= 0; --i)
            reversed.append(entry.at(i));
        // A first byte of 0xF0 marks a code; any other value makes a key, whose 8 bytes print as
        // 16 hex digits.
        const bool isKey = quint8(entry.at(0)) != 0xF0;
        QByteArray text;
        if (isKey) {
            text = reversed.toHex();
        } else {
            // A code is stored as bytes s1..s6 padded with leading F digits.
            text = reversed.mid(1, 6).toHex();
            // For example, "ffffffff1234" becomes "1234"; with no f at all, lastIndexOf gives -1
            // and all 12 digits stay.
            text = text.mid(text.lastIndexOf('f') + 1);
        }
        userIsKey.insert(quint8(u), isKey);
        userCode.insert(quint8(u), text);
    }
}

void ConfigC2000PP::resizeImage(int size)
{
    // QByteArray::resize leaves new bytes uninitialised.
    if (size > image.size())
        image.append(QByteArray(size - image.size(), '\0'));
    else
        image.truncate(size);
}

void ConfigC2000PP::setRegisters(int first, const QVector<quint16> &values)
{
    // A short image is padded with zeros to full size so that every register position exists; a
    // longer image keeps its length.
    if (image.size() < imageSize)
        resizeImage(imageSize);
    for (int k = 0; k < values.size(); ++k)
        storeRegister(first + k, values.at(k));
}

void ConfigC2000PP::storeRegister(int r, quint16 value)
{
    const char lo = char(value & 0xFF);
    const char hi = char(value >> 8);
    // Registers outside 0 to 2623 are dropped without notice.
    if (r < 0 || r >= registerCount)
        return;
    if (r < zoneRegisters) {
        // Four registers per zone, five bytes: the partition register keeps
        // both of its bytes.
        const int base = 512 + 5 * (r / 4);
        // For example, r = 6 is zone 2's partition: base 517, byte 519 gets the low byte and byte
        // 520 the high byte.
        static constexpr int offset[4] = {0, 1, 2, 4};
        image[base + offset[r % 4]] = lo;
        if (r % 4 == 2)
            image[base + 3] = hi;
    } else if (r < relayRegisters) {
        // One byte per register: register 2048 lands on byte 3072, relay 1's first byte, and
        // register 2049 on its second.
        image[r + 1024] = lo;
    } else {
        // Two bytes per register, low byte first: register 2560 fills bytes 4096 and 4097
        // (partition 1), and register 2623 fills bytes 4222 and 4223.
        image[2 * r - 1024] = lo;
        image[2 * r - 1023] = hi;
    }
}

int ConfigC2000PP::zoneByte(quint16 nSh, int offset) const
{
    // Zone 1's device byte is at 512; an image cut short gives -1 for every zone beyond its end.
    const int pos = zoneBase + 5 * nSh + offset;
    if (nSh < 1 || nSh > zoneCount || pos >= image.size())
        return -1;
    return quint8(image.at(pos));
}

int ConfigC2000PP::getShDev(quint16 nSh) const
{
    return zoneByte(nSh, 0);
}

int ConfigC2000PP::getShNum(quint16 nSh) const
{
    return zoneByte(nSh, 1);
}

int ConfigC2000PP::getShPart(quint16 nSh) const
{
    return zoneByte(nSh, 2);
}

int ConfigC2000PP::getShType(quint16 nSh) const
{
    // Offset 3 holds the high half of the partition register and is not read here.
    return zoneByte(nSh, 4);
}

int ConfigC2000PP::relayByte(quint8 nRl, int offset) const
{
    const int pos = relayBase + 2 * nRl + offset;
    // The quint8 type already caps nRl at 255, so only the lower bound and the image size are
    // checked.
    if (nRl < 1 || pos >= image.size())
        return -1;
    return quint8(image.at(pos));
}

int ConfigC2000PP::getRlByte1(quint8 nRl) const
{
    return relayByte(nRl, 0);
}

int ConfigC2000PP::getRlByte2(quint8 nRl) const
{
    return relayByte(nRl, 1);
}

int ConfigC2000PP::getPartNum(quint8 nPart) const
{
    const int pos = partBase + 2 * nPart;
    if (nPart < 1 || nPart > partCount || pos + 1 >= image.size())
        return -1;
    // Low byte first.
    return quint8(image.at(pos)) | quint8(image.at(pos + 1)) << 8;
}

bool ConfigC2000PP::adcMode() const
{
    // False for an image of 44 bytes or fewer.
    return image.size() > adcModeByte && (image.at(adcModeByte) & adcModeBit);
}

QSet<quint16> ConfigC2000PP::partZones(quint8 nPart) const
{
    // value() returns an empty set for a partition without zones and inserts nothing.
    return partZonesMap.value(nPart);
}

void ConfigC2000PP::setDescriptions(const QVector<QString> &sh, const QVector<QString> &rl,
                                    const QVector<QString> &part, const QVector<QString> &user)
{
    shDescriptions = sh;
    rlDescriptions = rl;
    partDescriptions = part;
    userDescriptions = user;
    // Pads short lists with null strings and cuts long ones.
    sizeDescriptions();
}

void ConfigC2000PP::sizeDescriptions()
{
    // New entries are null strings.
    shDescriptions.resize(zoneCount);
    rlDescriptions.resize(relayCount);
    partDescriptions.resize(partCount);
    userDescriptions.resize(userCount);
}

bool ConfigC2000PP::load(const QString &path)
{
    // Cleared first, so a file that fails to open also leaves the object empty.
    clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        errorText = file.errorString();
        return false;
    }
    quint16 deviceType = 0;
    bool stop = false;
    // stop is set by a LengthConfiguration that is too small; the image then stays empty and
    // decode() fails.
    while (!stop && !file.atEnd())
        parseLine(QString::fromUtf8(file.readLine()).simplified(), deviceType, stop);
    file.close();
    // Checked only after the whole file is read, so the keys may come in any order.
    if (deviceType != deviceTypeC2000PP) {
        errorText = QStringLiteral("Не верный тип прибора.");
        clear();
        return false;
    }
    if (!decode()) {
        errorText = QStringLiteral("Не верная длина конфигурации.");
        clear();
        return false;
    }
    errorText = QString();
    return true;
}

void ConfigC2000PP::parseLine(const QString &line, quint16 &deviceType, bool &stop)
{
    // Keys are matched case-sensitively at the start of the line;
    // "LineCount=" goes first because "Line" is its prefix.
    if (line.startsWith(QLatin1String("LineCount=")))
        return;
    if (line.startsWith(QLatin1String("Line"))) {
        parseDataLine(line);
        return;
    }
    const QStringList parts = line.split(QLatin1Char('='));
    // Lines without '=', such as "[36]", are skipped.
    if (parts.size() < 2)
        return;
    const quint16 value = toU16(parts.at(1));
    if (line.startsWith(QLatin1String("DeviceType="))) {
        deviceType = value;
    } else if (line.startsWith(QLatin1String("DeviceVersion="))) {
        DeviceVersion = value;
    } else if (line.startsWith(QLatin1String("NewConfiguration="))) {
        NewConfiguration = value;
    } else if (line.startsWith(QLatin1String("LengthConfiguration="))) {
        // A value below 4223 would make the image shorter than imageSize.
        if (value < imageSize - 1) {
            stop = true;
            return;
        }
        // Data lines read before this one find an empty image and are lost, because
        // parseDataLine() writes only inside the image.
        resizeImage(value + 1);
    }
}

void ConfigC2000PP::parseDataLine(const QString &line)
{
    const QStringList parts = line.split(QLatin1Char('='));
    if (parts.size() < 2)
        return;
    // "Line3" gives k = 3, which is bytes 64 to 95; a bad or zero number skips the line.
    const quint16 k = toU16(parts.at(0).mid(4));
    if (k == 0)
        return;
    const QStringList values = parts.at(1).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Positions follow from the line number alone, so a line with more than
    // 32 values runs on into the next line's positions.
    const qint64 start = qint64(k - 1) * bytesPerLine;
    for (int j = 0; j < values.size(); ++j) {
        const qint64 pos = start + j;
        if (pos < image.size())
            image[int(pos)] = char(toU16(values.at(j)) & 0xFF);
    }
}

bool ConfigC2000PP::save(const QString &path)
{
    if (image.isEmpty()) {
        errorText = QStringLiteral("Пустая конфигурация");
        return false;
    }
    if (!makePath(QFileInfo(path).absolutePath()))
        return false;
    // Integer division: the bytes of a partial last line are not written.
    const int lineCount = image.size() / bytesPerLine;
    // LengthConfiguration is written as the size minus one, which load() adds back.
    QByteArray text = QStringLiteral("[36]\r\nDeviceType=%1\r\nDeviceVersion=%2\r\n"
                                     "NewConfiguration=%3\r\nLengthConfiguration=%4\r\n")
                          .arg(deviceTypeC2000PP)
                          .arg(DeviceVersion)
                          .arg(NewConfiguration)
                          .arg(image.size() - 1)
                          .toLatin1();
    for (int k = 1; k <= lineCount; ++k) {
        text += "Line" + QByteArray::number(k) + '=';
        for (int pos = (k - 1) * bytesPerLine; pos < k * bytesPerLine; ++pos)
            text += QByteArray::number(quint8(image.at(pos))) + "  ";
        text += "\r\n";
    }
    // Written last; load() ignores it.
    text += "LineCount=" + QByteArray::number(lineCount) + "\r\n";
    // The image holds the panel users' codes: owner only.
    if (!writeWhole(path, text, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    errorText = QString();
    return true;
}

// Unbuffered, with the write checked before the commit: a buffered save file
// that fails at its final flush would still replace the old file with a
// truncated one.
bool ConfigC2000PP::writeWhole(const QString &path, const QByteArray &data,
                               QFileDevice::Permissions permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        errorText = file.errorString();
        return false;
    }
    // Set before the first byte, so not even the temporary file is readable
    // by others.
    if (permissions)
        file.setPermissions(permissions);
    // Without commit() the QSaveFile discards its temporary file when it is destroyed, so the old
    // file stays intact.
    if (file.write(data) != data.size() || !file.commit()) {
        errorText = file.errorString();
        return false;
    }
    return true;
}

bool ConfigC2000PP::makePath(const QString &dir)
{
    if (QDir(dir).exists() || QDir().mkpath(dir))
        return true;
    errorText = QStringLiteral("Не удалось создать каталог:\n%1").arg(dir);
    return false;
}

void ConfigC2000PP::loadDescriptions(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray data = file.readAll();
        file.close();
        DataStream in(data);
        BoundedStreamReader reader(in);
        reader.read(shDescriptions);
        reader.read(rlDescriptions);
        reader.read(partDescriptions);
        reader.read(userDescriptions);
    }
    // Runs whether or not the file opened, so the four lists always end up 512, 255, 64 and 64
    // long.
    sizeDescriptions();
}

bool ConfigC2000PP::saveDescriptions(const QString &path)
{
    if (!makePath(QFileInfo(path).absolutePath()))
        return false;
    QByteArray data;
    DataStream out(&data);
    // The order must match the reads in loadDescriptions().
    out << shDescriptions << rlDescriptions << partDescriptions << userDescriptions;
    if (!writeWhole(path, data, QFileDevice::Permissions()))
        return false;
    errorText = QString();
    return true;
}

QDataStream &operator<<(QDataStream &out, const ConfigC2000PP &config)
{
    // The versions are written as qint16 and read back into quint16; both are two bytes with the
    // same bits.
    out << qint16(config.DeviceVersion) << qint16(config.NewConfiguration)
        << qint32(config.image.size());
    out.writeRawData(config.image.constData(), config.image.size());
    return out;
}

QDataStream &operator>>(QDataStream &in, ConfigC2000PP &config)
{
    // Cleared first, so every early failure returns an empty object.
    config.clear();
    quint32 n = 0;
    in >> config.DeviceVersion >> config.NewConfiguration >> n;
    // An image that the text file cannot hold whole counts as incomplete, or
    // it would be stored now and silently lost at the next start: one longer
    // than the file's length field describes, or one that ends in part of a
    // line, since the file keeps whole lines of 32 bytes only.
    if (n > quint32(maxImageSize) || n % bytesPerLine != 0)
        in.setStatus(QDataStream::ReadCorruptData);
    QByteArray chunk;
    while (in.status() == QDataStream::Ok && quint32(config.image.size()) < n) {
        // Grown only by what actually arrived, whatever the count claims.
        chunk.resize(int(qMin<quint32>(streamChunk, n - quint32(config.image.size()))));
        if (in.readRawData(chunk.data(), chunk.size()) != chunk.size())
            in.setStatus(QDataStream::ReadPastEnd);
        else
            config.image += chunk;
    }
    // decode() also rejects images shorter than 4224 bytes, so a count of 0 ends with an empty
    // object.
    if (in.status() != QDataStream::Ok || !config.decode())
        config.clear();
    return in;
}
