#pragma once

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtTest>

#include "support/run_task.h"

#include <chrono>

// For tests that run in a private desktop session (tests/support/desktop-session).
namespace orvex::test {

// Fails the test unless it runs in its own session: run directly from a
// desktop, it would change the user's own settings.
inline bool inPrivateDesktopSession()
{
    const QString home = qEnvironmentVariable("ORVEX_PRIVATE_DESKTOP_SESSION");
    return !home.isEmpty() && qEnvironmentVariable("HOME") == home
        && qEnvironmentVariable("XDG_CONFIG_HOME").startsWith(home)
        && qEnvironmentVariable("XDG_RUNTIME_DIR").startsWith(home)
        && qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
}

// For tests that run the program's own start-up outside such a session: no
// desktop to switch and a session bus that leads nowhere, so no keyring is
// found, even when the binary is run by hand from a desktop. (CTest gives
// every such test the same environment; this keeps a run by hand as safe.)
inline void leaveTheUsersDesktopAlone()
{
    qputenv("XDG_CURRENT_DESKTOP", "");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvexproxy-tests");
}

struct CommandResult
{
    int exitCode = -1;
    QString output;
    QString errors;
};

// Runs a tool of the session to its end, with extra environment entries. The
// event loop runs meanwhile, so services of the test itself go on answering.
inline CommandResult runCommand(const QString &program, const QStringList &arguments,
                                const QStringList &environment = {}, const QByteArray &input = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    QProcess process;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const QString &entry : environment)
        variables.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(variables);
    process.start(program, arguments);
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeout)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

} // namespace orvex::test
