#pragma once

#include "platform/registry_tool.h"

#include <QByteArray>
#include <QDebug>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <optional>

// The per-user Internet settings as the registry tool shows them: the one
// reader and writer the tests use. The key is written out here, not taken
// from the product: a typo in the product's key must leave these values
// untouched and fail the tests, whatever key the tool accepts.
namespace orvex::test {

inline const QString kInternetSettingsKey =
    QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

// A value as the tool prints it: its type and its data ("" for an empty string).
struct RegistryEntry
{
    QString type;
    QString data;
    bool operator==(const RegistryEntry &other) const { return type == other.type && data == other.data; }
};

inline QDebug operator<<(QDebug debug, const RegistryEntry &entry)
{
    return debug << entry.type + QLatin1Char(' ') + entry.data;
}

inline std::optional<RegistryEntry> dwordEntry(quint32 value)
{
    return RegistryEntry{QStringLiteral("REG_DWORD"), QStringLiteral("0x") + QString::number(value, 16)};
}

inline std::optional<RegistryEntry> stringEntry(const QString &text)
{
    return RegistryEntry{QStringLiteral("REG_SZ"), text};
}

inline const std::optional<RegistryEntry> kAbsent;

class InternetSettings
{
public:
    // The stand-in over ORVEXPROXY_REGISTRY_FILE unless another tool is named
    // (such as a wrapper around a real reg.exe).
    explicit InternetSettings(QString program = platform::registryToolProgram())
        : m_program(std::move(program))
    {
    }

    void set(const QString &name, const QString &type, const QString &data) const
    {
        const Result result = run({QStringLiteral("add"), kInternetSettingsKey, QStringLiteral("/v"), name,
                                   QStringLiteral("/t"), type, QStringLiteral("/d"), data, QStringLiteral("/f")});
        if (result.exitCode != 0)
            qFatal("reg add failed with exit code %d: %s%s", result.exitCode, result.output.constData(),
                   result.error.constData());
    }

    // A real registry outlives the test: a case that needs a clean start removes the key.
    void removeKey() const { run({QStringLiteral("delete"), kInternetSettingsKey, QStringLiteral("/f")}); }

    std::optional<RegistryEntry> get(const QString &name) const
    {
        const Result result = run({QStringLiteral("query"), kInternetSettingsKey, QStringLiteral("/v"), name});
        if (result.exitCode != 0)
            return std::nullopt;
        for (const QString &line : QString::fromUtf8(result.output).split(QStringLiteral("\r\n"))) {
            const QString trimmed = line.trimmed();
            if (!trimmed.startsWith(name + QLatin1Char(' '), Qt::CaseInsensitive))
                continue;
            const QString rest = trimmed.mid(name.size()).trimmed();
            const qsizetype gap = rest.indexOf(QLatin1Char(' '));
            if (gap < 0)
                return RegistryEntry{rest, QString()};
            return RegistryEntry{rest.left(gap), rest.mid(gap).trimmed()};
        }
        return std::nullopt;
    }

private:
    struct Result
    {
        int exitCode;
        QByteArray output;
        QByteArray error;
    };

    Result run(const QStringList &arguments) const
    {
        QProcess process;
        process.start(m_program, arguments);
        if (!process.waitForFinished(10000))
            qFatal("the registry tool did not finish");
        return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    }

    QString m_program;
};

// "TYPE    data" of a value in the stand-in's registry, or empty when absent.
inline QString internetSetting(const QString &name)
{
    const std::optional<RegistryEntry> entry = InternetSettings().get(name);
    return entry ? (entry->type + QStringLiteral("    ") + entry->data).trimmed() : QString();
}

inline void setInternetSetting(const QString &name, const QString &type, const QString &data)
{
    InternetSettings().set(name, type, data);
}

} // namespace orvex::test
