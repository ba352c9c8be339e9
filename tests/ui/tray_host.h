#pragma once

#include "support/run_task.h"

#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <memory>

namespace orvex::test {

// A real notification area on the test's X display: Debian's trayer, an
// XEmbed tray host. Started and stopped by the test.
class TrayHost
{
public:
    ~TrayHost() { stop(); }

    // True once the tray is ready to take icons.
    bool start()
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("trayer"));
        if (program.isEmpty())
            return false;
        m_process = std::make_unique<QProcess>();
        m_process->setProgram(program);
        m_process->setArguments({QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                                 QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                 QStringLiteral("--width"), QStringLiteral("200"), QStringLiteral("--height"),
                                 QStringLiteral("24")});
        m_process->start();
        if (!m_process->waitForStarted(5000))
            return false;
        return waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::chrono::seconds(10));
    }

    void stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(3000))
            m_process->kill();
        m_process->waitForFinished(3000);
        m_process.reset();
    }

    qint64 processId() const { return m_process ? m_process->processId() : 0; }

private:
    std::unique_ptr<QProcess> m_process;
};

} // namespace orvex::test
