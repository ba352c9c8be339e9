/*
 * Runs the registry tool program as a child process over a registry file and a machine-id file in
 * a temporary directory, and checks the exact bytes it writes to stdout, the start of stderr and
 * the exit code. commands() drives a table of setup steps that must all succeed, one command, and
 * an optional query whose output shows the resulting state; a failing command must leave the
 * registry file byte-identical. Separate tests check that a damaged registry file is neither
 * overwritten nor read as an empty one, and that values persist across runs with no lock file left
 * behind.
 */
#include "platform/registry_tool.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The registry stand-in is driven as a real child process over a registry
// file of its own; its bytes on stdout are what reg.exe's callers parse.

namespace {

// The key as typed in commands, with the short root name HKCU.
const QString kInternet = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
// The same key as the tool prints it, with the root written out in full.
const QByteArray kInternetFull = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const QByteArray kDone = "The operation completed successfully.\r\n";
// The message printed on stderr for a missing key or value; rows compare only its start.
const QString kNotFound = QStringLiteral("ERROR: The system was unable to find the specified registry key or value.");

struct Outcome
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// One query match as printed: for key K and line L, "\r\nK\r\n    L\r\n\r\n", the value line
// indented by four spaces.
QByteArray hit(const QByteArray &key, const QByteArray &line)
{
    return "\r\n" + key + "\r\n    " + line + "\r\n\r\n";
}

QStringList query(const QString &name)
{
    return {QStringLiteral("query"), kInternet, QStringLiteral("/v"), name};
}

// Always passes /f, so no overwrite question is asked.
QStringList addValue(const QString &name, const QString &type, const QString &data)
{
    return {QStringLiteral("add"), kInternet, QStringLiteral("/v"), name, QStringLiteral("/t"), type,
            QStringLiteral("/d"), data, QStringLiteral("/f")};
}

} // namespace

class RegToolTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Inside a state sub-directory; damagedFileIsNeverOverwritten creates that directory itself
    // before writing there.
    QString registryFile() const { return m_dir.filePath(QStringLiteral("state/registry.json")); }
    QString machineIdFile() const { return m_dir.filePath(QStringLiteral("machine-id")); }

    // Runs one command to completion and collects the exit code and both output streams; a failure
    // to start or finish aborts the whole test run, not just one row.
    Outcome run(const QStringList &arguments) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The registry file is added on top of the inherited system environment, so no run touches
        // any other registry data.
        environment.insert(QStringLiteral("ORVEXPROXY_REGISTRY_FILE"), registryFile());
        // The machine id is the test's own, never this machine's.
        environment.insert(QStringLiteral("ORVEXPROXY_MACHINE_ID_FILE"), machineIdFile());
        process.setProcessEnvironment(environment);
        process.start(orvex::platform::registryToolProgram(), arguments);
        if (!process.waitForStarted())
            qFatal("the registry tool did not start: %s", qPrintable(process.errorString()));
        process.closeWriteChannel(); // a question on stdin is answered with end of input
        if (!process.waitForFinished(30000))
            qFatal("the registry tool did not finish");
        Outcome outcome;
        // A run that did not exit normally gets -1, which never matches an expected 0 or 1.
        outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.out = process.readAllStandardOutput();
        outcome.err = process.readAllStandardError();
        return outcome;
    }

    QByteArray registryBytes() const
    {
        QFile file(registryFile());
        // "<absent>" tells a missing file apart from an empty one when the states before and after
        // are compared.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile id(machineIdFile());
        QVERIFY(id.open(QIODevice::WriteOnly));
        // A fixed 32-digit id; the tool is expected to report it as the dashed lower-case
        // MachineGuid in guidHit below.
        id.write("3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
    }

    // QtTest calls init before each test function and each data row, so every row starts without a
    // registry file.
    void init() { QFile::remove(registryFile()); }

    void commands_data()
    {
        QTest::addColumn<QList<QStringList>>("setup");
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QString>("err");     // start of standard error; empty: nothing printed
        QTest::addColumn<QStringList>("then"); // a query run afterwards, empty for none
        // Expected stdout of the follow-up query; empty means the query must fail with exit code
        // 1.
        QTest::addColumn<QByteArray>("thenOut");

        // REG_DWORD data is printed in hexadecimal, so the 1 stored by enabled reads back as 0x1.
        const QByteArray enableLine = "ProxyEnable    REG_DWORD    0x1";
        const QList<QStringList> enabled = {addValue(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"),
                                                     QStringLiteral("1"))};
        const QStringList none;

        QTest::newRow("query hit") << enabled << query(QStringLiteral("ProxyEnable")) << 0
                                   << hit(kInternetFull, enableLine) << QString() << none << QByteArray();
        QTest::newRow("query with /reg:64")
            << enabled << (query(QStringLiteral("ProxyEnable")) << QStringLiteral("/reg:64")) << 0
            << hit(kInternetFull, enableLine) << QString() << none << QByteArray();
        // Command, key and option match case-insensitively; the key is printed as typed except
        // that the root is expanded, while the value name prints as stored.
        QTest::newRow("key and name ignore case, key printed as typed with the full root")
            << enabled
            << QStringList{QStringLiteral("QUERY"), QStringLiteral("hkey_current_user\\SOFTWARE\\microsoft\\Windows"
                                                                   "\\CurrentVersion\\Internet Settings"),
                           QStringLiteral("/V"), QStringLiteral("proxyenable")}
            << 0
            << hit("HKEY_CURRENT_USER\\SOFTWARE\\microsoft\\Windows\\CurrentVersion\\Internet Settings", enableLine)
            << QString() << none << QByteArray();
        // A missing value, a missing key and an empty registry all give exit 1, nothing on stdout
        // and the same message.
        QTest::newRow("query missing value") << enabled << query(QStringLiteral("ProxyServer")) << 1 << QByteArray()
                                             << kNotFound << none << QByteArray();
        QTest::newRow("query missing key")
            << enabled
            << QStringList{QStringLiteral("query"), QStringLiteral("HKCU\\Software\\Nowhere"), QStringLiteral("/v"),
                           QStringLiteral("ProxyEnable")}
            << 1 << QByteArray() << kNotFound << none << QByteArray();
        QTest::newRow("query in an empty registry") << QList<QStringList>() << query(QStringLiteral("ProxyEnable"))
                                                    << 1 << QByteArray() << kNotFound << none << QByteArray();
        // HKCU exists even in an empty registry and is listed with no values or sub-keys.
        QTest::newRow("a root key is there in an empty registry")
            << QList<QStringList>() << QStringList{QStringLiteral("query"), QStringLiteral("HKCU")} << 0
            << QByteArray("\r\nHKEY_CURRENT_USER\r\n\r\n") << QString() << none << QByteArray();
        // Only the direct child Software is listed, as a full path after a blank line, though
        // setup created the deeper key.
        QTest::newRow("a root key lists its sub-keys as full paths")
            << enabled << QStringList{QStringLiteral("query"), QStringLiteral("HKCU")} << 0
            << QByteArray("\r\nHKEY_CURRENT_USER\r\n\r\nHKEY_CURRENT_USER\\Software\r\n") << QString() << none
            << QByteArray();

        // String data is stored verbatim, blanks and semicolons included.
        QTest::newRow("add REG_SZ with blanks and semicolons")
            << QList<QStringList>()
            << addValue(QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"), QStringLiteral("a.example; <local>;"))
            << 0 << kDone << QString() << query(QStringLiteral("ProxyOverride"))
            << hit(kInternetFull, "ProxyOverride    REG_SZ    a.example; <local>;");
        // An empty string is printed with the column padding after the type and nothing after it.
        QTest::newRow("add empty REG_SZ")
            << QList<QStringList>() << addValue(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QString())
            << 0 << kDone << QString() << query(QStringLiteral("ProxyServer"))
            << hit(kInternetFull, "ProxyServer    REG_SZ    ");
        // Decimal 12 is stored and printed as 0xc.
        QTest::newRow("add REG_DWORD in decimal prints hexadecimal")
            << QList<QStringList>() << addValue(QStringLiteral("AutoDetect"), QStringLiteral("REG_DWORD"), "12") << 0
            << kDone << QString() << query(QStringLiteral("AutoDetect"))
            << hit(kInternetFull, "AutoDetect    REG_DWORD    0xc");
        // Hexadecimal input is accepted in upper case and printed in lower case: 0x1F reads back
        // as 0x1f.
        QTest::newRow("add REG_DWORD in hexadecimal")
            << QList<QStringList>() << addValue(QStringLiteral("AutoDetect"), QStringLiteral("REG_DWORD"), "0x1F")
            << 0 << kDone << QString() << query(QStringLiteral("AutoDetect"))
            << hit(kInternetFull, "AutoDetect    REG_DWORD    0x1f");
        // 4294967295 is 2^32-1, the largest DWORD, printed as 0xffffffff; one more is rejected in
        // the bad rows below.
        QTest::newRow("add largest REG_DWORD")
            << QList<QStringList>()
            << addValue(QStringLiteral("AutoDetect"), QStringLiteral("REG_DWORD"), QStringLiteral("4294967295")) << 0
            << kDone << QString() << query(QStringLiteral("AutoDetect"))
            << hit(kInternetFull, "AutoDetect    REG_DWORD    0xffffffff");
        // Percent-variables in REG_EXPAND_SZ data are kept as written.
        QTest::newRow("add REG_EXPAND_SZ keeps the variable unexpanded")
            << QList<QStringList>()
            << addValue(QStringLiteral("AutoConfigURL"), QStringLiteral("REG_EXPAND_SZ"),
                        QStringLiteral("file://%USERPROFILE%\\p.pac"))
            << 0 << kDone << QString() << query(QStringLiteral("AutoConfigURL"))
            << hit(kInternetFull, "AutoConfigURL    REG_EXPAND_SZ    file://%USERPROFILE%\\p.pac");
        // Value names match case-insensitively: PROXYENABLE replaces ProxyEnable, which keeps its
        // stored spelling.
        QTest::newRow("add replaces a value whose name differs in case")
            << enabled << addValue(QStringLiteral("PROXYENABLE"), QStringLiteral("REG_DWORD"), QStringLiteral("0"))
            << 0 << kDone << QString() << query(QStringLiteral("ProxyEnable"))
            << hit(kInternetFull, "ProxyEnable    REG_DWORD    0x0");
        // Without /f the tool asks on stdout; stdin is already closed, so end of input counts as
        // no answer, and it fails with exit 1 and keeps the value.
        QTest::newRow("add without /f on an existing value asks and keeps it")
            << enabled
            << QStringList{QStringLiteral("add"), kInternet, QStringLiteral("/v"), QStringLiteral("ProxyEnable"),
                           QStringLiteral("/t"), QStringLiteral("REG_DWORD"), QStringLiteral("/d"), "0"}
            << 1 << QByteArray("Value ProxyEnable exists, overwrite (Yes/No)? ") << QStringLiteral("ERROR:")
            << query(QStringLiteral("ProxyEnable")) << hit(kInternetFull, enableLine);

        // After the deletion the follow-up query expects empty output, which means exit 1.
        QTest::newRow("delete hit")
            << enabled
            << QStringList{QStringLiteral("delete"), kInternet, QStringLiteral("/v"), QStringLiteral("proxyENABLE"),
                           QStringLiteral("/f")}
            << 0 << kDone << QString() << query(QStringLiteral("ProxyEnable")) << QByteArray();
        QTest::newRow("delete missing value")
            << enabled
            << QStringList{QStringLiteral("delete"), kInternet, QStringLiteral("/v"), QStringLiteral("ProxyServer"),
                           QStringLiteral("/f")}
            << 1 << QByteArray() << kNotFound << query(QStringLiteral("ProxyEnable")) << hit(kInternetFull, enableLine);

        // Syntax errors fail with exit 1 and leave the file as it was, which commands() checks.
        const QString syntax = QStringLiteral("ERROR: Invalid syntax.");
        QTest::newRow("unknown command") << enabled << QStringList{QStringLiteral("copy"), kInternet} << 1
                                         << QByteArray() << syntax << query(QStringLiteral("ProxyEnable"))
                                         << hit(kInternetFull, enableLine);
        QTest::newRow("no arguments") << enabled << QStringList() << 1 << QByteArray() << syntax << none
                                      << QByteArray();
        QTest::newRow("query without a key") << enabled << QStringList{QStringLiteral("query")} << 1 << QByteArray()
                                             << syntax << none << QByteArray();
        QTest::newRow("/v without a name")
            << enabled << QStringList{QStringLiteral("add"), kInternet, QStringLiteral("/v")} << 1 << QByteArray()
            << syntax << query(QStringLiteral("ProxyEnable")) << hit(kInternetFull, enableLine);
        QTest::newRow("unknown option")
            << enabled << (query(QStringLiteral("ProxyEnable")) << QStringLiteral("/z")) << 1 << QByteArray() << syntax
            << none << QByteArray();
        QTest::newRow("unknown type")
            << enabled << addValue(QStringLiteral("ProxyEnable"), QStringLiteral("REG_FOO"), QStringLiteral("0")) << 1
            << QByteArray() << syntax << query(QStringLiteral("ProxyEnable")) << hit(kInternetFull, enableLine);
        const QString badNumber = QStringLiteral("ERROR: Invalid syntax. Specify valid numeric value for '/d'.");
        // Non-numeric, negative, one past the largest DWORD and trailing junk all get the same
        // numeric-value error.
        for (const char *data : {"abc", "-1", "4294967296", "12x"}) {
            QTest::addRow("bad REG_DWORD %s", data)
                << enabled << addValue(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QLatin1String(data))
                << 1 << QByteArray() << badNumber << query(QStringLiteral("ProxyEnable"))
                << hit(kInternetFull, enableLine);
        }
        // An unknown root gets its own error and changes nothing.
        QTest::newRow("unknown root")
            << enabled << QStringList{QStringLiteral("add"), QStringLiteral("HKXX\\Software"), QStringLiteral("/v"),
                                      QStringLiteral("A"), QStringLiteral("/d"), QStringLiteral("b"),
                                      QStringLiteral("/f")}
            << 1 << QByteArray() << QStringLiteral("ERROR: Invalid key name.") << query(QStringLiteral("ProxyEnable"))
            << hit(kInternetFull, enableLine);

        const QString crypto = QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography");
        const QStringList guidQuery = {QStringLiteral("query"), crypto, QStringLiteral("/v"),
                                       QStringLiteral("MachineGuid"), QStringLiteral("/reg:64")};
        // What the tool prints for MachineGuid when none is stored: the machine-id fixture in
        // lower-case dashed form.
        const QByteArray guidHit = hit("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography",
                                       "MachineGuid    REG_SZ    3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
        QTest::newRow("machine GUID from the machine id")
            << QList<QStringList>() << guidQuery << 0 << guidHit << QString() << none << QByteArray();
        // Deleting the GUID is denied, and the follow-up query still returns it.
        QTest::newRow("machine GUID cannot be deleted")
            << QList<QStringList>()
            << QStringList{QStringLiteral("delete"), crypto, QStringLiteral("/v"), QStringLiteral("MachineGuid"),
                           QStringLiteral("/f")}
            << 1 << QByteArray() << QStringLiteral("ERROR: Access is denied.") << guidQuery << guidHit;
        // Once a MachineGuid is added under the key, it is printed instead of the machine-id
        // value, with braces and case as given.
        QTest::newRow("a stored machine GUID takes the place of the machine id")
            << QList<QStringList>{{QStringLiteral("add"), crypto, QStringLiteral("/v"), QStringLiteral("MachineGuid"),
                                   QStringLiteral("/d"), QStringLiteral("{ABC}"), QStringLiteral("/f")}}
            << guidQuery << 0
            << hit("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid    REG_SZ    {ABC}")
            << QString() << none << QByteArray();
    }

    void commands()
    {
        QFETCH(QList<QStringList>, setup);
        QFETCH(QStringList, command);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QString, err);
        QFETCH(QStringList, then);
        QFETCH(QByteArray, thenOut);

        for (const QStringList &step : setup) {
            const Outcome prepared = run(step);
            // Setup steps must all succeed, or the row's starting state would be unknown.
            QCOMPARE(prepared.exitCode, 0);
        }
        // Snapshot for the check that a failing command leaves the file unchanged.
        const QByteArray before = registryBytes();

        const Outcome outcome = run(command);
        QCOMPARE(outcome.out, out);
        if (err.isEmpty())
            QCOMPARE(outcome.err, QByteArray());
        else
            QVERIFY2(outcome.err.startsWith(err.toUtf8()) && outcome.err.endsWith("\r\n"), outcome.err.constData());
        QCOMPARE(outcome.exitCode, exitCode);
        // A failing command must leave the file byte-identical, or still absent.
        if (exitCode != 0)
            QCOMPARE(registryBytes(), before);

        if (!then.isEmpty()) {
            const Outcome after = run(then);
            QCOMPARE(after.out, thenOut);
            // The exit code follows from thenOut: any output means a hit with 0, none means a miss
            // with 1.
            QCOMPARE(after.exitCode, thenOut.isEmpty() ? 1 : 0);
        }
    }

    void damagedFileIsNeverOverwritten_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Each row is a file the tool must refuse: broken JSON, a top-level array, a DWORD held as
        // a string, an unknown type, and invalid UTF-8.
        QTest::newRow("not JSON") << QByteArray("{\"HKEY_CURRENT_USER\\\\X\": {");
        QTest::newRow("not an object") << QByteArray("[1, 2]");
        QTest::newRow("DWORD held as text")
            << QByteArray(R"({"HKEY_CURRENT_USER\\X": {"V": {"type": "REG_DWORD", "data": "1"}}})");
        QTest::newRow("unknown type")
            << QByteArray(R"({"HKEY_CURRENT_USER\\X": {"V": {"type": "REG_WHAT", "data": "1"}}})");
        QTest::newRow("invalid UTF-8") << QByteArray("{\"HKEY_CURRENT_USER\\\\X\": {\"\xff\": {}}}");
    }

    void damagedFileIsNeverOverwritten()
    {
        QFETCH(QByteArray, content);
        // The directory is made here, since no tool run has created it yet.
        QVERIFY(QDir().mkpath(QFileInfo(registryFile()).absolutePath()));
        {
            QFile file(registryFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        const Outcome added =
            run(addValue(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1")));
        QCOMPARE(added.exitCode, 1);
        // The failed add must print nothing, name the damage on stderr and leave the file's exact
        // bytes, so nothing is lost.
        QVERIFY2(added.err.contains("damaged"), added.err.constData());
        QCOMPARE(added.out, QByteArray());
        QCOMPARE(registryBytes(), content);

        // A reader must not take a damaged file for a missing value either.
        const Outcome queried = run(query(QStringLiteral("ProxyEnable")));
        QCOMPARE(queried.exitCode, 1);
        QVERIFY2(queried.err.contains("damaged"), queried.err.constData());
    }

    void valuesSurviveInTheFileAcrossRuns()
    {
        QCOMPARE(run(addValue(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("127.0.0.1:1081")))
                     .exitCode,
                 0);
        QCOMPARE(run(addValue(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"))).exitCode,
                 0);
        // The same value name under a different key must not touch the Internet Settings value.
        QCOMPARE(run({QStringLiteral("add"), QStringLiteral("HKCU\\Software\\Other"), QStringLiteral("/v"),
                      QStringLiteral("ProxyServer"), QStringLiteral("/d"), QStringLiteral("elsewhere"),
                      QStringLiteral("/f")})
                     .exitCode,
                 0);
        // Every value keeps its own key; the listing shows both in the order written.
        const Outcome listed = run({QStringLiteral("query"), kInternet});
        QCOMPARE(listed.exitCode, 0);
        // Only the two values of the Internet Settings key appear, in write order, each indented
        // four spaces, with no sub-key section.
        QCOMPARE(listed.out, "\r\n" + kInternetFull + "\r\n    ProxyServer    REG_SZ    127.0.0.1:1081\r\n"
                                 "    ProxyEnable    REG_DWORD    0x1\r\n\r\n");
        QCOMPARE(run(query(QStringLiteral("ProxyServer"))).out,
                 hit(kInternetFull, "ProxyServer    REG_SZ    127.0.0.1:1081"));
        // No lock file is left once the runs have ended.
        QVERIFY(!QFile::exists(registryFile() + QStringLiteral(".lock")));
    }
};

QTEST_GUILESS_MAIN(RegToolTest)
#include "test_reg_tool.moc"
