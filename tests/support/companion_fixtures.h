#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <optional>

#include <csignal>

// The companion stand-ins built from tests/fixtures and what they record.
namespace orvex::test {

// The folder holding the stand-ins under the companions' names (orvex-client, orvex-agent).
inline QString companionFixtureFolder()
{
    return QStringLiteral(ORVEX_COMPANION_FIXTURE_DIR);
}

// The shell stand-in, named like the product's shell.
inline QString shellFixture()
{
    return QStringLiteral(ORVEX_SHELL_FIXTURE);
}

// Alive and not a zombie waiting for its parent.
inline bool processAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

// Whether the process has set SIGTERM to be ignored (its SigIgn mask in /proc).
inline bool ignoresTermination(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigIgn:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    return false;
}

// The "key=value" lines a stand-in wrote to its ORVEX_FIXTURE_RECORD file.
class FixtureRecord
{
public:
    static std::optional<FixtureRecord> read(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        FixtureRecord record;
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            const qsizetype equals = line.indexOf(QLatin1Char('='));
            if (equals > 0)
                record.m_entries.append({line.left(equals), line.mid(equals + 1)});
            else if (!line.isEmpty())
                record.m_entries.append({line, QString()});
        }
        return record;
    }

    QString value(const QString &key) const
    {
        for (const auto &[name, value] : m_entries)
            if (name == key)
                return value;
        return {};
    }
    bool has(const QString &key) const
    {
        for (const auto &entry : m_entries)
            if (entry.first == key)
                return true;
        return false;
    }
    QStringList values(const QString &key) const
    {
        QStringList all;
        for (const auto &[name, value] : m_entries)
            if (name == key)
                all.append(value);
        return all;
    }

private:
    QList<QPair<QString, QString>> m_entries;
};

} // namespace orvex::test
