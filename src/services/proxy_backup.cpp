/*
 * Turns reg.exe query output into a type and text pair, stores such pairs as JSON backup entries,
 * checks that backup bytes parse to an object, and maps a saved entry back to the registry write
 * that restores it. A missing value becomes nullopt, then JSON null, then a Delete action.
 */
#include "services/proxy_backup.h"

#include "core/errors.h"

#include <QRegularExpression>

namespace orvex {

std::optional<RegistryValue> registryValueFromQueryOutput(const QString &name, const QByteArray &output)
{
    // Anchored at any line start. The escaped name matches literally and case-insensitively. For
    // example, "    ProxyEnable    REG_DWORD    0x1" yields type "REG_DWORD" and data "0x1".
    const QRegularExpression pattern(QStringLiteral("^\\s*") + QRegularExpression::escape(name)
                                         + QStringLiteral("\\s+(REG_\\w+)\\s*(.*)$"),
                                     QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(QString::fromLocal8Bit(output));
    if (!match.hasMatch())
        return std::nullopt;
    return RegistryValue{match.captured(1), match.captured(2).trimmed()};
}

Json proxyBackupEntry(const std::optional<RegistryValue> &value)
{
    if (!value)
        return nullptr;
    Json entry = Json::object();
    entry["type"] = json::toStd(value->type);
    entry["value"] = json::toStd(value->value);
    return entry;
}

Json proxyBackupFromBytes(const QByteArray &bytes)
{
    Json backup = json::parse(bytes);
    if (!backup.is_object())
        throw FormatError(QStringLiteral("Invalid OrvexProxy proxy backup."));
    return backup;
}

RegistryRestore restoreOf(const Json &saved)
{
    RegistryRestore restore;
    // A null entry keeps the default Delete action.
    if (!saved.is_object())
        return restore;
    const QString type = json::text(saved, "type").toUpper();
    const QString data = json::text(saved, "value");
    if (type == QLatin1String("REG_DWORD")) {
        bool ok = false;
        qint64 number = 0;
        // "0x1" is read as hexadecimal without its prefix, giving 1; anything else is read as
        // decimal.
        if (data.toLower().startsWith(QLatin1String("0x")))
            number = static_cast<qint64>(data.mid(2).toULongLong(&ok, 16));
        else
            number = data.toLongLong(&ok, 10);
        restore.action = RegistryRestore::Action::SetDword;
        // When the text cannot be parsed, 0 is written rather than failing the restore.
        restore.number = ok ? number : 0;
        return restore;
    }
    restore.action = RegistryRestore::Action::SetString;
    restore.text = data;
    // An expandable string keeps its type: written back as plain text, a PAC
    // address such as %USERPROFILE%\proxy.pac would stop working. Every other
    // type goes back as REG_SZ with the same text.
    restore.type = type == QLatin1String("REG_EXPAND_SZ") ? type : QStringLiteral("REG_SZ");
    return restore;
}

} // namespace orvex
