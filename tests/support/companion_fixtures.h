#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <optional>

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
