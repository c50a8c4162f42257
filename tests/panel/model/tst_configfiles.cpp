// "/Base/configPP.cnu" and "/Base/descriptions.bin": the exact text the
// server writes, what it makes of hand-edited or damaged files, the file's
// owner-only mode, and descriptions files with corrupt counts.
#include "core/Paths.h"
#include "panel/model/ConfigC2000PP.h"
#include "tools/fixtures/FixtureImage.h"

#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Expected error texts from load, compared verbatim; each loadFiles_data row passes one of these,
// or a null QString for success.
const QString typeError = QStringLiteral("Не верный тип прибора.");
const QString lengthError = QStringLiteral("Не верная длина конфигурации.");

// The fixture as the server writes it, one entry per line, without line ends.
QByteArrayList fixtureLines()
{
    // Data line k holds image bytes (k-1)*32 to (k-1)*32+31, so 132 lines cover 4224 bytes; the
    // length line says 4223, one below the byte count, just as saveKeepsOnlyWholeLines expects
    // 4239 for 4240 bytes.
    const QByteArray image = FixtureImage().image();
    QByteArrayList lines = {"[36]", "DeviceType=36", "DeviceVersion=310", "NewConfiguration=1",
                            "LengthConfiguration=4223"};
    for (int k = 1; k <= 132; ++k) {
        QByteArray line = "Line" + QByteArray::number(k) + '=';
        // Each value is the byte read as unsigned and followed by two spaces, so every data line
        // ends in "  ", which saveWritesExactText checks at the end of Line132.
        for (int j = 0; j < 32; ++j)
            line += QByteArray::number(quint8(image.at((k - 1) * 32 + j))) + "  ";
        lines.append(line);
    }
    lines.append("LineCount=132");
    return lines;
}

// Puts CRLF between lines and after the last one, so the text ends with a line end as the written
// file does.
QByteArray crlf(const QByteArrayList &lines)
{
    return lines.join("\r\n") + "\r\n";
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, which the tests then compare against the
    // expected contents.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // Succeeds only if the file opened and every byte was written; a short write counts as
    // failure.
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Takes the image by value, so the caller's array is left unchanged.
QByteArray withByte(QByteArray image, int position, char value)
{
    image[position] = value;
    return image;
}

// Serialises each list in the Qt 5.13 stream format that the descriptions file is checked against;
// tail appends raw bytes, so corrupt rows can put malformed data after well-formed lists.
QByteArray descriptionsStream(const QList<QStringList> &lists, const QByteArray &tail = {})
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_13);
    for (const QStringList &list : lists)
        out << list;
    return data + tail;
}

// Names are numbered from 1, so index 254 of a list holds the 255th name.
QStringList names(int count)
{
    QStringList result;
    for (int i = 0; i < count; ++i)
        result.append(QStringLiteral("Имя %1").arg(i + 1));
    return result;
}

// Counts non-null entries; an empty but non-null string counts as filled, a null one does not.
int filledEntries(const QVector<QString> &list)
{
    return int(
        std::count_if(list.cbegin(), list.cend(), [](const QString &s) { return !s.isNull(); }));
}

} // namespace

class TestConfigFiles : public QObject {
    Q_OBJECT
private slots:
    void init();
    void saveWritesExactText();
    void saveKeepsOnlyWholeLines();
    void acceptedStreamImageStoredWhole_data();
    void acceptedStreamImageStoredWhole();
    void configFileIsOwnerOnly();
    void loadFiles_data();
    void loadFiles();
    void loadMissingFile();
    void saveEmptyImageKeepsOldFile();
    void saveFailures_data();
    void saveFailures();
    void descriptionsRoundTrip();
    void descriptionsFromQtWriter();
    void corruptDescriptions_data();
    void corruptDescriptions();
    void missingDescriptionsKeepLists();

private:
    // Recreated before every test function, so each test starts with an empty directory; reset
    // deletes the previous one.
    QScopedPointer<QTemporaryDir> dir;
    QString configPath;
    QString descriptionsPath;
};

// QtTest calls init before each test function; both paths point below the fresh temporary
// directory.
void TestConfigFiles::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    configPath = dir->path() + Paths::configPP;
    descriptionsPath = dir->path() + Paths::descriptions;
}

void TestConfigFiles::saveWritesExactText()
{
    ConfigC2000PP config = FixtureImage().config();
    config.errorText = QStringLiteral("old");
    // errorText was set beforehand, so this check proves that a successful save resets it to null
    // rather than leaving it alone.
    QVERIFY(config.save(configPath));
    QVERIFY(config.errorText.isNull());
    const QByteArray written = readFile(configPath);
    // Compared byte for byte with the text fixtureLines builds, then spot-checked at both ends so
    // a failure shows which end differs.
    QCOMPARE(written, crlf(fixtureLines()));
    QVERIFY(
        written.startsWith("[36]\r\nDeviceType=36\r\nDeviceVersion=310\r\n"
                           "NewConfiguration=1\r\nLengthConfiguration=4223\r\nLine1=3  10  17  "));
    QVERIFY(written.endsWith("  \r\nLineCount=132\r\n"));

    ConfigC2000PP loaded;
    loaded.errorText = QStringLiteral("old");
    QVERIFY(loaded.load(configPath));
    QVERIFY(loaded.errorText.isNull());
    QCOMPARE(loaded.image, config.image);
    QCOMPARE(loaded.DeviceVersion, quint16(310));
    QCOMPARE(loaded.NewConfiguration, quint16(1));
    QCOMPARE(loaded.shList, FixtureImage().shList());
    QCOMPARE(loaded.userCode, FixtureImage().userCode());

    // Saving what was loaded must reproduce the same bytes, so a load/save cycle does not rewrite
    // the file.
    QVERIFY(loaded.save(configPath));
    QCOMPARE(readFile(configPath), written);
}

// Bytes past the last whole line of 32 are not written; the length line
// still sizes the image, so they load back as zeros.
void TestConfigFiles::saveKeepsOnlyWholeLines()
{
    ConfigC2000PP config = FixtureImage().config();
    // 4224 + 16 = 4240 bytes: the length line becomes 4239, but only the 132 whole lines are
    // written and the 16 bytes of 0x77 are lost.
    config.image.append(QByteArray(16, char(0x77)));
    QVERIFY(config.save(configPath));
    const QByteArray written = readFile(configPath);
    QVERIFY(written.contains("\r\nLengthConfiguration=4239\r\n"));
    QVERIFY(written.endsWith("\r\nLineCount=132\r\n"));
    QVERIFY(!written.contains("Line133="));
    ConfigC2000PP loaded;
    QVERIFY(loaded.load(configPath));
    // The length line sizes the loaded image to 4240 bytes, and the bytes that have no data line
    // stay zero.
    QCOMPARE(loaded.image, FixtureImage().image() + QByteArray(16, '\0'));
}

void TestConfigFiles::acceptedStreamImageStoredWhole_data()
{
    // Bytes appended to the 4224-byte fixture image; only the rows adding a multiple of 32 expect
    // the stream reader to accept the image.
    QTest::addColumn<int>("extra");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("normal image") << 0 << true;
    QTest::newRow("one more line") << 32 << true;
    QTest::newRow("one byte more") << 1 << false;
    QTest::newRow("one byte short of a line") << 31 << false;
}

// Whatever an upload or a restore accepts in the stream form reads back the
// same from the file after a restart; an image that the file could not keep
// whole is refused instead.
void TestConfigFiles::acceptedStreamImageStoredWhole()
{
    QFETCH(int, extra);
    QFETCH(bool, accepted);
    ConfigC2000PP sent = FixtureImage().config();
    sent.image.append(QByteArray(extra, char(0x77)));
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_13);
    out << sent;

    ConfigC2000PP received;
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_5_13);
    in >> received;
    // The stream status is the only sign of refusal; a refused image must also leave
    // received.image empty.
    QCOMPARE(in.status() == QDataStream::Ok, accepted);
    if (!accepted) {
        QVERIFY(received.image.isEmpty());
        return;
    }
    // Only accepted images reach the file, and they must load back identical, including the extra
    // 32-byte line of the second row.
    QVERIFY(received.save(configPath));
    ConfigC2000PP loaded;
    QVERIFY(loaded.load(configPath));
    QCOMPARE(loaded.image, sent.image);
}

// The file holds the panel users' codes.
void TestConfigFiles::configFileIsOwnerOnly()
{
    QVERIFY(QDir().mkpath(QFileInfo(configPath).path()));
    QVERIFY(writeFile(configPath, "old"));
    // Starts from a world-readable file, so the test proves that save sets the mode on an existing
    // file and not only on a new one.
    QVERIFY(::chmod(QFile::encodeName(configPath).constData(), 0644) == 0);
    ConfigC2000PP config = FixtureImage().config();
    QVERIFY(config.save(configPath));
    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(configPath).constData(), &info), 0);
    // The 07777 mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
    // bits, so exactly 0600 is required.
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    QVERIFY(QFile::remove(configPath));
    // The second save creates the file anew, and the new file must get the same mode.
    QVERIFY(config.save(configPath));
    QCOMPARE(::stat(QFile::encodeName(configPath).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
}

void TestConfigFiles::loadFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");
    // Ignored for failing rows, which pass an empty array.
    QTest::addColumn<QByteArray>("image"); // expected on success

    const QByteArrayList lines = fixtureLines();
    const QByteArray image = FixtureImage().image();
    // A default QString is null, which loadFiles takes to mean success.
    const QString ok;

    QTest::newRow("as written") << crlf(lines) << ok << image;

    QByteArrayList loose;
    // Each double space becomes space, tab, two spaces, and every line gets leading and trailing
    // blanks; the lines are joined with bare LF and have no final line end.
    for (const QByteArray &line : lines)
        loose.append("  " + QByteArray(line).replace("  ", " \t  ") + "   ");
    QTest::newRow("LF only, extra blanks") << loose.join('\n') << ok << image;

    QByteArrayList noise = lines;
    // Each line is inserted at index 6, after Line1 and before Line2, so the last insert ends up
    // first; none may change the image: malformed or lowercase keys, keys without a value, and
    // Line numbers 0, 200 and 65535, which have no place in the 132-line image.
    noise.insert(6, "Line0=9 9 9");
    noise.insert(6, "LineCount=7");
    noise.insert(6, "Line5");
    noise.insert(6, "Line=1 2 3");
    noise.insert(6, "Linex=1 2 3");
    noise.insert(6, "DeviceVersion");
    noise.insert(6, "=");
    noise.insert(6, "");
    noise.insert(6, "[Section]");
    noise.insert(6, "linecount=1");
    noise.insert(6, "Line200=1 2 3");
    noise.insert(6, "Line65535=1 2 3");
    // Line3 with no values must not clear the real Line3 that follows later.
    noise.insert(6, "Line3=");
    QTest::newRow("ignored and dropped lines") << crlf(noise) << ok << image;

    QByteArrayList type35 = lines;
    // Index 1 is the DeviceType line.
    type35[1] = "DeviceType=35";
    QTest::newRow("device type 35") << crlf(type35) << typeError << QByteArray();
    type35[1] = "DeviceType=abc";
    QTest::newRow("device type not a number") << crlf(type35) << typeError << QByteArray();
    type35[1] = "DeviceType";
    QTest::newRow("device type without value") << crlf(type35) << typeError << QByteArray();
    QByteArrayList noType = lines;
    noType.removeAt(1);
    QTest::newRow("no device type") << crlf(noType) << typeError << QByteArray();

    QByteArrayList shortLength = lines;
    // Index 4 is the length line; 4222 gives the length error when the type line comes first.
    shortLength[4] = "LengthConfiguration=4222";
    QTest::newRow("length 4222 after the type") << crlf(shortLength) << lengthError << QByteArray();
    // Moves the length line to index 1, ahead of DeviceType; the same file then reports the type
    // error instead.
    shortLength.move(4, 1);
    QTest::newRow("length 4222 before the type") << crlf(shortLength) << typeError << QByteArray();
    QByteArrayList badLength = lines;
    badLength[4] = "LengthConfiguration=99999";
    // 99999 does not fit in 16 bits and gives the same error as a missing length.
    QTest::newRow("length beyond 16 bits") << crlf(badLength) << lengthError << QByteArray();
    badLength.removeAt(4);
    QTest::newRow("no length") << crlf(badLength) << lengthError << QByteArray();

    QByteArrayList longest = lines;
    longest[4] = "LengthConfiguration=65535";
    // With 65535 the image becomes 65536 bytes: the 4224 fixture bytes followed by 61312 zeros.
    QTest::newRow("length 65535") << crlf(longest) << ok << image + QByteArray(65536 - 4224, '\0');

    QByteArrayList early = lines;
    // Moves Line1 to index 1, ahead of the type and length lines; its values are dropped, so the
    // first 32 bytes load as zeros and the rest stays intact.
    early.move(5, 1);
    QTest::newRow("data line before the length")
        << crlf(early) << ok << QByteArray(32, '\0') + image.mid(32);

    QByteArrayList values = lines;
    // mid(6) strips "Line1="; splitting on single spaces gives value, empty, value, empty and so
    // on, so mid(8) skips the first four values, which the four new values replace.
    values[5] = "Line1=300 abc 70000 -1 " + lines[5].mid(6).split(' ').mid(8).join(' ');
    QByteArray valuesImage = image;
    // Expected bytes: 300 is stored as 0x2c, that is 300 - 256 = 44, while abc, 70000 and -1 each
    // store 0.
    valuesImage.replace(0, 4, QByteArray::fromHex("2c000000"));
    QTest::newRow("values 300, abc, 70000, -1") << crlf(values) << ok << valuesImage;

    QByteArrayList overrun = lines;
    overrun.append(lines[5] + "77");
    QTest::newRow("33 values") << crlf(overrun) << ok << withByte(image, 32, 77);
    QByteArrayList lastOverrun = lines;
    // Index 136 is Line132; its 33rd and 34th values would fall past byte 4223 and are dropped,
    // leaving the image unchanged.
    lastOverrun[136] += " 77 78";
    QTest::newRow("33 values on the last line") << crlf(lastOverrun) << ok << image;

    QTest::newRow("empty file") << QByteArray() << typeError << QByteArray();
    // 5000 bytes with no line ends or keys: no DeviceType is found, so the type error is reported.
    QTest::newRow("binary garbage") << QByteArray(5000, char(0x9C)) << typeError << QByteArray();
}

// Whatever the file holds, load returns the documented result; a failure
// leaves the object empty but keeps the descriptions.
void TestConfigFiles::loadFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QFETCH(QByteArray, image);
    QVERIFY(QDir().mkpath(QFileInfo(configPath).path()));
    QVERIFY(writeFile(configPath, content));

    ConfigC2000PP config = FixtureImage().config();
    // A description set before load lets the checks below confirm that load, even a failing one,
    // leaves the descriptions alone.
    config.shDescriptions[9] = QStringLiteral("Склад");
    config.errorText = QStringLiteral("old");
    QCOMPARE(config.load(configPath), error.isNull());
    QCOMPARE(config.errorText, error);
    // Nullness is compared on its own because QString equality treats a null and an empty string
    // as equal.
    QCOMPARE(config.errorText.isNull(), error.isNull());
    QCOMPARE(config.shDescriptions.at(9), QStringLiteral("Склад"));
    if (error.isNull()) {
        // Compared as hex so that a mismatch prints readable bytes.
        QCOMPARE(config.image.toHex(), image.toHex());
        QCOMPARE(config.DeviceVersion, quint16(310));
        QVERIFY(!config.shList.isEmpty());
    } else {
        // Every parsed field must be reset, not just the image.
        QVERIFY(config.image.isEmpty());
        QCOMPARE(config.DeviceVersion, quint16(0));
        QCOMPARE(config.NewConfiguration, quint16(0));
        QVERIFY(config.shList.isEmpty());
        QCOMPARE(config.shBits.size(), 0);
        QVERIFY(config.userCode.isEmpty());
    }
}

void TestConfigFiles::loadMissingFile()
{
    ConfigC2000PP config = FixtureImage().config();
    // No file exists, since init created only the temporary directory.
    QVERIFY(!config.load(configPath));
    QFile probe(configPath);
    QVERIFY(!probe.open(QIODevice::ReadOnly));
    // The error text must be whatever QFile reports for the same path, which opening the file here
    // provides.
    QCOMPARE(config.errorText, probe.errorString());
    QVERIFY(config.image.isEmpty());
    QVERIFY(config.shList.isEmpty());
    QCOMPARE(config.DeviceVersion, quint16(0));
}

void TestConfigFiles::saveEmptyImageKeepsOldFile()
{
    ConfigC2000PP config = FixtureImage().config();
    QVERIFY(config.save(configPath));
    const QByteArray before = readFile(configPath);
    // clear empties the image, so save must refuse without touching the file written above.
    config.clear();
    QVERIFY(!config.save(configPath));
    QCOMPARE(config.errorText, QStringLiteral("Пустая конфигурация"));
    QCOMPARE(readFile(configPath), before);
}

void TestConfigFiles::saveFailures_data()
{
    QTest::addColumn<bool>("descriptions");
    QTest::newRow("configuration") << false;
    QTest::newRow("descriptions") << true;
}

// A directory that cannot be created names itself; a target that cannot be
// replaced gives the file's own error and stays as it was.
void TestConfigFiles::saveFailures()
{
    QFETCH(bool, descriptions);
    ConfigC2000PP config = FixtureImage().config();
    // Runs each check against save or saveDescriptions, depending on the row, so both writers are
    // held to the same rules.
    const auto save = [&](const QString &path) {
        return descriptions ? config.saveDescriptions(path) : config.save(path);
    };

    const QString blocker = dir->path() + QStringLiteral("/Base");
    // A regular file named Base stands where the directory for both paths must be created, so
    // creating it fails and the error names this file's path.
    QVERIFY(writeFile(blocker, "a file, not a directory"));
    QVERIFY(!save(dir->path() + (descriptions ? Paths::descriptions : Paths::configPP)));
    QCOMPARE(config.errorText, QStringLiteral("Не удалось создать каталог:\n%1").arg(blocker));
    // The blocking file must not be replaced.
    QCOMPARE(readFile(blocker), QByteArray("a file, not a directory"));

    const QString target = dir->path() + QStringLiteral("/target");
    QVERIFY(QDir().mkpath(target + QStringLiteral("/inside")));
    config.errorText.clear();
    // The target is a non-empty directory, which no file can replace; the error text comes from
    // the file operation, and the directory keeps its contents.
    QVERIFY(!save(target));
    QVERIFY(!config.errorText.isEmpty());
    QVERIFY(QFileInfo(target + QStringLiteral("/inside")).isDir());

    // Missing parent directories, two levels here, are created.
    QVERIFY(save(dir->path() + QStringLiteral("/new/deeper/file")));
    QVERIFY(config.errorText.isNull());

    // A disk that fills up half-way: the old file stays whole.
    const QString full = dir->path() + QStringLiteral("/new/deeper/file");
    const QByteArray before = readFile(full);
    // Adds 4000 characters (8000 bytes in UTF-16) to the descriptions and flips one image bit, so
    // the new content of either file differs from the old.
    config.shDescriptions[0] = QString(4000, QLatin1Char('x'));
    config.image[100] = char(config.image.at(100) ^ 1);
    {
        // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of killing
        // the test process.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = 512;
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool saved512 = save(full);
        // The limit is restored before QVERIFY, because a failing QVERIFY returns at once and
        // would leave later writes limited to 512 bytes.
        setrlimit(RLIMIT_FSIZE, &saved);
        QVERIFY(!saved512);
    }
    QVERIFY(!config.errorText.isEmpty());
    // The file saved earlier must be unchanged, not cut off at 512 bytes.
    QCOMPARE(readFile(full), before);
}

void TestConfigFiles::descriptionsRoundTrip()
{
    QVector<QString> zones(512);
    zones[0] = QStringLiteral("Вход, главный 🚪");
    // zones[1] is empty while zones[2] stays null, so the round trip checks that the file keeps
    // the two apart.
    zones[1] = QStringLiteral("");
    zones[511] = QStringLiteral("Last zone");
    QVector<QString> relays(255);
    relays[254] = QStringLiteral("Сирена");
    QVector<QString> parts(64, QStringLiteral("Раздел"));
    QVector<QString> users(64);
    users[63] = QStringLiteral("Иванов И. И.");
    ConfigC2000PP config;
    config.setDescriptions(zones, relays, parts, users);
    config.errorText = QStringLiteral("old");
    QVERIFY(config.saveDescriptions(descriptionsPath));
    QVERIFY(config.errorText.isNull());

    // Big-endian counts, a null string as length 0xFFFFFFFF, an empty one
    // as length 0.
    const QByteArray written = readFile(descriptionsPath);
    // 0x200 is the zone count 512; 0x20 is 32 bytes, the UTF-16 length of zones[0]: 14 letters,
    // commas and spaces plus the emoji's surrogate pair make 16 units.
    QVERIFY(written.startsWith(QByteArray::fromHex("00000200") + QByteArray::fromHex("00000020")));
    // The empty zones[1] (length 0) followed directly by the null zones[2].
    QVERIFY(written.contains(QByteArray::fromHex("00000000ffffffff")));
    QCOMPARE(written, descriptionsStream({QStringList(zones.cbegin(), zones.cend()),
                                          QStringList(relays.cbegin(), relays.cend()),
                                          QStringList(parts.cbegin(), parts.cend()),
                                          QStringList(users.cbegin(), users.cend())}));

    ConfigC2000PP loaded;
    // Nothing returned by loadDescriptions is checked here; the lists show the result.
    loaded.loadDescriptions(descriptionsPath);
    QCOMPARE(loaded.shDescriptions, zones);
    QCOMPARE(loaded.rlDescriptions, relays);
    QCOMPARE(loaded.partDescriptions, parts);
    QCOMPARE(loaded.userDescriptions, users);
    QVERIFY(loaded.shDescriptions.at(2).isNull());
    QVERIFY(!loaded.shDescriptions.at(1).isNull());
    QVERIFY(loaded.shDescriptions.at(1).isEmpty());
}

// Files of other lengths, as Qt's own writer makes them, are read and then
// sized: short lists filled with null strings, long ones cut.
void TestConfigFiles::descriptionsFromQtWriter()
{
    QVERIFY(QDir().mkpath(QFileInfo(descriptionsPath).path()));
    // Lists of 10, 300, 0 and 64 names, against the fixed sizes 512, 255, 64 and 64.
    QVERIFY(
        writeFile(descriptionsPath, descriptionsStream({names(10), names(300), {}, names(64)})));
    ConfigC2000PP config;
    config.loadDescriptions(descriptionsPath);
    QCOMPARE(config.shDescriptions.size(), 512);
    QCOMPARE(filledEntries(config.shDescriptions), 10);
    QCOMPARE(config.shDescriptions.at(9), QStringLiteral("Имя 10"));
    QCOMPARE(config.rlDescriptions.size(), 255);
    // The 300-name list is cut to 255, so the last entry kept is the 255th name.
    QCOMPARE(config.rlDescriptions.at(254), QStringLiteral("Имя 255"));
    QCOMPARE(config.partDescriptions.size(), 64);
    // The empty third list becomes 64 null strings.
    QCOMPARE(filledEntries(config.partDescriptions), 0);
    QCOMPARE(filledEntries(config.userDescriptions), 64);
}

void TestConfigFiles::corruptDescriptions_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QVector<int>>("filled"); // zones, relays, partitions, users

    const QByteArray good = descriptionsStream({names(3), names(2)});
    // Count 0x7fffffff followed by one empty and one null string; nothing may be filled.
    QTest::newRow("huge first count")
        << QByteArray::fromHex("7fffffff00000000ffffffff") << QVector<int>{0, 0, 0, 0};
    // 0xFFFFFFFF as a list count, followed by zeros.
    QTest::newRow("count 0xFFFFFFFF")
        << QByteArray::fromHex("ffffffff") + QByteArray(64, '\0') << QVector<int>{0, 0, 0, 0};
    // Two good lists, then a count of 0x20000000 with 400 zero bytes: the first two lists are
    // kept, and the last two come back empty.
    QTest::newRow("huge count in the third list")
        << good + QByteArray::fromHex("20000000") + QByteArray(400, '\0')
        << QVector<int>{3, 2, 0, 0};
    // Byte 3 is the low byte of the first count; 0x64 makes it 100, while only three strings
    // follow.
    QTest::newRow("count above the bytes that follow")
        << descriptionsStream({names(3)}).replace(3, 1, "\x64") << QVector<int>{0, 0, 0, 0};
    // Every entry a null string, so the bytes are there; the count alone is
    // far too large.
    QByteArray manyNulls = QByteArray::fromHex("00011170");
    for (int i = 0; i < 70000; ++i)
        manyNulls += QByteArray::fromHex("ffffffff");
    QTest::newRow("count far above any list") << manyNulls << QVector<int>{0, 0, 0, 0};
    // Cutting 7 bytes ends the file inside the fifth relay name; the zones survive, the relays do
    // not.
    QTest::newRow("relay list cut short")
        << descriptionsStream({names(3), names(5)}).chopped(7) << QVector<int>{3, 0, 0, 0};
    // A third list with one string whose byte length, 3, is odd, followed by 3 bytes.
    QTest::newRow("odd string length")
        << good + QByteArray::fromHex("0000000100000003004100") << QVector<int>{3, 2, 0, 0};
    // A string claiming 0x7ffffffe bytes with only 2 present.
    QTest::newRow("huge string length")
        << good + QByteArray::fromHex("000000017ffffffe0041") << QVector<int>{3, 2, 0, 0};
    QTest::newRow("empty file") << QByteArray() << QVector<int>{0, 0, 0, 0};
}

// A corrupt descriptions file comes back on every start: it must give empty
// lists, never a crash or an allocation sized by the corrupt count.
void TestConfigFiles::corruptDescriptions()
{
    QFETCH(QByteArray, content);
    QFETCH(QVector<int>, filled);
    QVERIFY(QDir().mkpath(QFileInfo(descriptionsPath).path()));
    QVERIFY(writeFile(descriptionsPath, content));
    ConfigC2000PP config;
    // Every list starts full, so a 0 in filled shows that the load replaced it with an empty list
    // instead of keeping the old entries.
    const QVector<QString> previous(512, QStringLiteral("прежнее"));
    config.setDescriptions(previous, previous, previous, previous);
    config.errorText = QStringLiteral("untouched");
    config.loadDescriptions(descriptionsPath);
    // After any load the four lists have their fixed sizes, even though setDescriptions was given
    // 512 entries for each.
    QCOMPARE(config.shDescriptions.size(), 512);
    QCOMPARE(config.rlDescriptions.size(), 255);
    QCOMPARE(config.partDescriptions.size(), 64);
    QCOMPARE(config.userDescriptions.size(), 64);
    QCOMPARE(QVector<int>(
                 {filledEntries(config.shDescriptions), filledEntries(config.rlDescriptions),
                  filledEntries(config.partDescriptions), filledEntries(config.userDescriptions)}),
             filled);
    // loadDescriptions does not report corruption through errorText.
    QCOMPARE(config.errorText, QStringLiteral("untouched"));
}

void TestConfigFiles::missingDescriptionsKeepLists()
{
    ConfigC2000PP config;
    // A one-entry list: loading from a missing file keeps its entry and resizes the list to 512.
    config.shDescriptions = {QStringLiteral("Один")};
    config.userDescriptions[5] = QStringLiteral("Шестой");
    config.loadDescriptions(descriptionsPath);
    QCOMPARE(config.shDescriptions.size(), 512);
    QCOMPARE(config.shDescriptions.at(0), QStringLiteral("Один"));
    QCOMPARE(config.userDescriptions.at(5), QStringLiteral("Шестой"));
}

// Runs the tests without creating a Qt application object.
QTEST_APPLESS_MAIN(TestConfigFiles)
#include "tst_configfiles.moc"
