/*
 * Checks the machine identity code in two layers. machineHash is expected to trim blanks at the
 * ends, lower-case the value and return the SHA-256 hex of a fixed prefix plus that text.
 * _windowsMachineGuid and installedMachineId run a registry query program and parse what it
 * prints. Each program test writes a small shell script into one temporary directory, runs the
 * code against it through runTask, then compares the recorded arguments and the parsed result. A
 * final test runs the real registry tool program, when built, over a machine-id file of the test's
 * own and pins the resulting identity.
 */
#include "core/build_settings.h"
#include "core/errors.h"
#include "services/machine_id.h"
#include "support/run_task.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// Output laid out as a registry query prints it: CRLF line ends, a blank line, the full key path,
// then the value line with four-space columns for name, type and data.
const QByteArray kRegOutput = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                              "    MachineGuid    REG_SZ    {4C4C4544-0042-3510-8052-B4C04F4A4B32}\r\n\r\n";

// Independent reference: SHA-256 over the prefix and the normalised GUID.
QString referenceHash(const QString &normalizedGuid)
{
    // No separator is put between prefix and GUID; prefixIsFixedAscii checks that the prefix
    // itself ends with ':'.
    const QByteArray input = QByteArray(settings::kMachineHashPrefix) + normalizedGuid.toUtf8();
    // toHex yields lower-case digits, so the result is 64 characters in [0-9a-f], the form the
    // hash tests match against.
    return QString::fromLatin1(QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex());
}

} // namespace

class MachineIdTest : public QObject
{
    Q_OBJECT

private:
    // One directory for the whole test object: every script, its .out file and its .args file stay
    // here until the object is destroyed.
    QTemporaryDir m_dir;
    // Counts scripts so each call gets a fresh name (reg1, reg2, ...) and data rows never
    // overwrite each other's files.
    int m_scripts = 0;

    // A stand-in registry tool: records its arguments, prints `output`, exits
    // with `exitCode` (or, hanging, never ends).
    QString fakeRegistryTool(const QByteArray &output, int exitCode, bool hang = false)
    {
        const QString name = QStringLiteral("reg%1").arg(++m_scripts);
        const QString outputFile = m_dir.filePath(name + QStringLiteral(".out"));
        QFile out(outputFile);
        // The bytes go to a separate file that the script cats, so CRs, quotes or empty output
        // reach stdout exactly, without shell quoting.
        if (!out.open(QIODevice::WriteOnly) || out.write(output) != output.size())
            qFatal("cannot write fixture output");
        out.close();
        const QString script = m_dir.filePath(name);
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write fixture script");
        file.write("#!/bin/sh\n");
        // Writes each argument on its own line into <script>.args; printf '%s' keeps the
        // backslashes of the key path literal.
        file.write("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argumentsFile(script).toUtf8() + "'\n");
        file.write("cat '" + outputFile.toUtf8() + "'\n");
        // exec replaces the shell with sleep, so after the value is printed the process still runs
        // and has to be stopped by the caller's time limit.
        if (hang)
            file.write("exec sleep 60\n");
        file.write("exit " + QByteArray::number(exitCode) + "\n");
        file.close();
        // Owner read, write and execute only; execute is what lets the program be started by path
        // through its #! line.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return script;
    }

    static QString argumentsFile(const QString &script) { return script + QStringLiteral(".args"); }

    // Returns an empty list when the .args file is missing, meaning the script never ran. The
    // final newline leaves an empty last part that is dropped: five printed arguments split into
    // six parts, of which five are kept.
    static QStringList recordedArguments(const QString &script)
    {
        QFile file(argumentsFile(script));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void prefixIsFixedAscii()
    {
        const QByteArray prefix(settings::kMachineHashPrefix);
        // Pinned at 19 bytes ending in ':'; any change to the prefix changes every hash.
        QCOMPARE(prefix.size(), 19);
        QVERIFY(prefix.endsWith(':'));
    }

    void hashIgnoresCaseAndSurroundingBlanks_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("lower case") << QStringLiteral("{4c4c4544-0042-3510-8052-b4c04f4a4b32}");
        QTest::newRow("upper case") << QStringLiteral("{4C4C4544-0042-3510-8052-B4C04F4A4B32}");
        QTest::newRow("mixed case") << QStringLiteral("{4c4C4544-0042-3510-8052-b4C04f4A4b32}");
        QTest::newRow("blanks around") << QStringLiteral("  \t{4C4C4544-0042-3510-8052-B4C04F4A4B32}\r\n ");
    }

    void hashIgnoresCaseAndSurroundingBlanks()
    {
        QFETCH(QString, value);
        const QString hash = machineHash(value);
        // Every row must give the hash of the lower-case braced form; braces stay, only the blanks
        // at the ends and the case are normalised.
        QCOMPARE(hash, referenceHash(QStringLiteral("{4c4c4544-0042-3510-8052-b4c04f4a4b32}")));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(hash).hasMatch());
    }

    void differentValuesHashDifferently()
    {
        QVERIFY(machineHash(QStringLiteral("a")) != machineHash(QStringLiteral("b")));
        // Blanks inside the value are part of it.
        QVERIFY(machineHash(QStringLiteral("a b")) != machineHash(QStringLiteral("ab")));
    }

    void blankValueHashesToEmptyText_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces") << QStringLiteral("    ");
        QTest::newRow("tabs and newlines") << QStringLiteral("\t\r\n ");
    }

    // A blank-only value yields a null QString, not the hash of an empty string.
    void blankValueHashesToEmptyText()
    {
        QFETCH(QString, value);
        QCOMPARE(machineHash(value), QString());
    }

    void runsRegistryToolWithTheFiveArguments()
    {
        const QString tool = fakeRegistryTool(kRegOutput, 0);
        // The program path is a parameter, so the script written above is what runs.
        const std::optional<QString> guid = runTask(_windowsMachineGuid(tool));
        QCOMPARE(recordedArguments(tool),
                 (QStringList{QStringLiteral("query"), QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
                              QStringLiteral("/v"), QStringLiteral("MachineGuid"), QStringLiteral("/reg:64")}));
        QVERIFY(guid.has_value());
        // As printed: braces and case untouched.
        QCOMPARE(*guid, QStringLiteral("{4C4C4544-0042-3510-8052-B4C04F4A4B32}"));
    }

    void readsGuidFromToolOutput_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("expected");   // empty: none

        QTest::newRow("REG_SZ value") << kRegOutput << 0 << QStringLiteral("{4C4C4544-0042-3510-8052-B4C04F4A4B32}");
        QTest::newRow("tabs between columns")
            << QByteArray("MachineGuid\tREG_SZ\tabc-123\n") << 0 << QStringLiteral("abc-123");
        QTest::newRow("first of two values")
            << QByteArray("MachineGuid    REG_SZ    first\nMachineGuid    REG_SZ    second\n") << 0
            << QStringLiteral("first");
        // A non-zero exit rejects even well-formed output; the rows below reject other value
        // types, another case of the name and an empty value.
        QTest::newRow("exit code 1") << kRegOutput << 1 << QString();
        QTest::newRow("exit code 1 with error text")
            << QByteArray("ERROR: The system was unable to find the specified registry key or value.\r\n") << 1
            << QString();
        QTest::newRow("REG_EXPAND_SZ type")
            << QByteArray("    MachineGuid    REG_EXPAND_SZ    {4C4C4544-0042}\r\n") << 0 << QString();
        QTest::newRow("REG_DWORD type") << QByteArray("    MachineGuid    REG_DWORD    0x1\r\n") << 0 << QString();
        QTest::newRow("name in other case")
            << QByteArray("    machineguid    REG_SZ    {4C4C4544-0042}\r\n") << 0 << QString();
        QTest::newRow("no output") << QByteArray() << 0 << QString();
        QTest::newRow("no value after type") << QByteArray("    MachineGuid    REG_SZ    \r\n") << 0 << QString();
    }

    void readsGuidFromToolOutput()
    {
        QFETCH(QByteArray, output);
        QFETCH(int, exitCode);
        QFETCH(QString, expected);
        const QString tool = fakeRegistryTool(output, exitCode);
        const std::optional<QString> guid = runTask(_windowsMachineGuid(tool));
        if (expected.isEmpty()) {
            // On failure the message shows the value that was returned when none was expected.
            QVERIFY2(!guid.has_value(), qPrintable(guid.value_or(QString())));
        } else {
            QVERIFY(guid.has_value());
            QCOMPARE(*guid, expected);
        }

        // The identity follows: the hash of the value, or empty text without one.
        const QString identity = runTask(installedMachineId(tool));
        // The expected text is lower-cased before hashing, matching machineHash: "abc-123" hashes
        // as is, the braced GUID in its lower-case form.
        QCOMPARE(identity, expected.isEmpty() ? QString() : referenceHash(expected.toLower()));
    }

    void missingToolFailsToStartButIdentityIsEmpty()
    {
        const QString missing = m_dir.filePath(QStringLiteral("no-such-reg"));
        // A program that cannot start makes the GUID reader throw ProcessError, while
        // installedMachineId turns the same failure into empty text.
        QVERIFY_THROWS_EXCEPTION(ProcessError, runTask(_windowsMachineGuid(missing)));
        QCOMPARE(runTask(installedMachineId(missing)), QString());
    }

    void hungToolIsStoppedAndIdentityIsEmpty()
    {
        // The tool prints the value, then never ends.
        const QString tool = fakeRegistryTool(kRegOutput, 0, true);
        // With a 100 ms limit the call must throw ProcessError even though the value was already
        // printed; the 10s given to runTask leaves ample room for that.
        QVERIFY_THROWS_EXCEPTION(ProcessError, runTask(_windowsMachineGuid(tool, 100ms), 10s));
        QCOMPARE(runTask(installedMachineId(tool, 100ms), 10s), QString());
    }

    void registryStandInYieldsThePinnedIdentity()
    {
        const QString tool = platform::registryToolProgram();
        // Skips rather than fails where the registry tool program is not built.
        if (!QFileInfo(tool).isExecutable())
            QSKIP("the registry stand-in is not built in this tree");
        // The test's own machine id: hosts without /etc/machine-id (containers) pass as well.
        const QString idFile = m_dir.filePath(QStringLiteral("machine-id"));
        QFile file(idFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("4C4C4544004235108052B4C04F4A4B32\n");
        file.close();
        // Points the registry tool at the file written above; it is unset after both calls so
        // later tests see the normal environment.
        qputenv("ORVEXPROXY_MACHINE_ID_FILE", idFile.toLocal8Bit());
        const std::optional<QString> guid = runTask(_windowsMachineGuid(tool));
        const QString identity = runTask(installedMachineId());
        qunsetenv("ORVEXPROXY_MACHINE_ID_FILE");
        // The tool is expected to report the 32 digits of the id file as a lower-case dashed GUID
        // without braces.
        QCOMPARE(guid, std::optional<QString>(QStringLiteral("4c4c4544-0042-3510-8052-b4c04f4a4b32")));
        // Pinned: a changed prefix or hash would silently change every installation's identity.
        QCOMPARE(identity, QStringLiteral("06c2100fffb806ce0704cf27f4d995a93039d4f21f970200774744f744b178c4"));
    }
};

QTEST_GUILESS_MAIN(MachineIdTest)
#include "test_machine_id.moc"
