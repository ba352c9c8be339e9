#pragma once

#include "platform/registry_tool.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <optional>

// A program in front of the registry tool that numbers and records every
// call, can hold each call until the test releases it, can refuse chosen
// calls as reg.exe refuses them (on standard error as Windows' tool does, or
// on standard output as Wine's does), and can kill the process that started
// it right after a chosen call has completed.
namespace orvex::test {

class RegistryToolWrapper
{
public:
    struct Call
    {
        int number = 0;
        // Whether the watched file existed when the call began; none when nothing is watched.
        std::optional<bool> watchedFileExisted;
        QStringList arguments;
    };

    // `folder` must belong to the test; `watchedFile` may be empty. Calls
    // that are not refused go on to `tool`.
    explicit RegistryToolWrapper(QString folder, const QString &watchedFile = QString(),
                                 const QString &tool = platform::registryToolProgram())
        : m_folder(std::move(folder))
    {
        QDir().mkpath(m_folder);
        QFile script(program());
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\n"
                     "dir='" + m_folder.toLocal8Bit() + "'\n"
                     "watched='" + watchedFile.toLocal8Bit() + "'\n"
                     "exec 9>>\"$dir/lock\"\n"
                     "flock 9\n"
                     "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
                     "echo \"$n\" > \"$dir/count\"\n"
                     "seen=-\n"
                     "if [ -n \"$watched\" ]; then if [ -e \"$watched\" ]; then seen=yes; else seen=no; fi; fi\n"
                     "{ printf '%s\\t%s' \"$n\" \"$seen\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; }"
                     " >> \"$dir/calls\"\n"
                     "exec 9>&-\n"
                     "if [ -e \"$dir/gate\" ]; then\n"
                     "  : > \"$dir/waiting-$n\"\n"
                     "  while [ -e \"$dir/gate\" ] && [ ! -e \"$dir/release-$n\" ]; do sleep 0.005; done\n"
                     "fi\n"
                     "if [ -e \"$dir/refuse\" ] && grep -qxF -e \"$1 $4\" -e \"$1 *\" \"$dir/refuse\"; then\n"
                     "  if [ -e \"$dir/errors-on-standard-output\" ]; then echo '  ERROR: Access is denied.  ';\n"
                     "  else echo '  ERROR: Access is denied.  ' >&2; fi\n"
                     "  exit 1\n"
                     "fi\n"
                     "'" + tool.toLocal8Bit() + "' \"$@\"\n"
                     "code=$?\n"
                     "if [ -e \"$dir/kill-after\" ] && [ \"$n\" -eq \"$(cat \"$dir/kill-after\")\" ]; then kill -KILL $PPID; fi\n"
                     "exit $code\n");
        script.close();
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }

    QString program() const { return m_folder + QStringLiteral("/reg"); }

    QList<Call> calls() const
    {
        QList<Call> result;
        QFile file(m_folder + QStringLiteral("/calls"));
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            QStringList fields = line.split(QLatin1Char('\t'));
            Call call;
            call.number = fields.takeFirst().toInt();
            const QString seen = fields.takeFirst();
            if (seen != QLatin1String("-"))
                call.watchedFileExisted = seen == QLatin1String("yes");
            call.arguments = fields;
            result.append(call);
        }
        return result;
    }

    // Every later call waits until it is released (or the gate opens).
    void closeGate() { touch(QStringLiteral("gate")); }
    void openGate() { QFile::remove(m_folder + QStringLiteral("/gate")); }

    // Waits until call `number` has begun and is being held.
    bool waitForHeldCall(int number) const
    {
        return waitUntil([&] { return QFile::exists(m_folder + QStringLiteral("/waiting-%1").arg(number)); });
    }
    void release(int number) { touch(QStringLiteral("release-%1").arg(number)); }

    // Releases held calls one by one, in order, until a held call matches;
    // answers its number (0 when none came in time).
    int releaseUntil(const std::function<bool(const QStringList &)> &matches)
    {
        for (int number = 1;; ++number) {
            if (!waitForHeldCall(number))
                return 0;
            if (matches(calls().value(number - 1).arguments))
                return number;
            release(number);
        }
    }

    // The process that started call `number` is killed right after that call has completed.
    void killCallerAfter(int number) { write(QStringLiteral("kill-after"), QByteArray::number(number)); }

    // Calls of the command ("add", "query", "delete") for the value fail, until
    // refuseNothing, as reg.exe fails when access is denied; "*" is every value.
    void refuse(const QString &command, const QString &valueName)
    {
        QFile file(m_folder + QStringLiteral("/refuse"));
        file.open(QIODevice::Append);
        file.write((command + QLatin1Char(' ') + valueName + QLatin1Char('\n')).toUtf8());
    }
    void refuseWritesOf(const QString &valueName) { refuse(QStringLiteral("add"), valueName); }
    void refuseNothing() { QFile::remove(m_folder + QStringLiteral("/refuse")); }
    // Refusals are explained on standard output, as Wine's reg.exe does.
    void reportErrorsOnStandardOutput() { touch(QStringLiteral("errors-on-standard-output")); }

    // Starts numbering and recording afresh.
    void reset()
    {
        for (const QString &name : QDir(m_folder).entryList(QDir::Files))
            if (name != QLatin1String("reg"))
                QFile::remove(m_folder + QLatin1Char('/') + name);
    }

    // The calls so far, each as its arguments joined by blanks.
    QStringList commandLines() const
    {
        QStringList lines;
        for (const Call &call : calls())
            lines.append(call.arguments.join(QLatin1Char(' ')));
        return lines;
    }

private:
    void touch(const QString &name) { write(name, QByteArray()); }
    void write(const QString &name, const QByteArray &content)
    {
        QFile file(m_folder + QLatin1Char('/') + name);
        file.open(QIODevice::WriteOnly);
        file.write(content);
    }

    QString m_folder;
};

} // namespace orvex::test
