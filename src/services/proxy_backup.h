#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The registry's answers and the proxy backup file, read and written without
// any input or output of their own.
namespace orvex {

// A registry value as reg.exe prints it: its type ("REG_SZ", "REG_DWORD", …)
// and its data as text (a DWORD in hexadecimal with "0x").
struct RegistryValue
{
    QString type;
    QString value;
    friend bool operator==(const RegistryValue &, const RegistryValue &) = default;
};

// The value `name` in the output of `reg query KEY /v NAME`, its data
// trimmed; none when no line of the output holds it.
std::optional<RegistryValue> registryValueFromQueryOutput(const QString &name, const QByteArray &output);

// A backup entry: an object with "type" and "value", or null for a value that did not exist.
Json proxyBackupEntry(const std::optional<RegistryValue> &value);

// The backup file's content: a JSON object, else a FormatError (or a TypeError).
Json proxyBackupFromBytes(const QByteArray &bytes);

// What puts a saved entry back: a value that was not there is deleted; a DWORD
// is written as the number it was printed as (0 when that cannot be read);
// an expandable string keeps its type; every other type goes back as REG_SZ.
struct RegistryRestore
{
    enum class Action { Delete, SetDword, SetString };
    Action action = Action::Delete;
    qint64 number = 0;
    QString text;
    QString type;
};
RegistryRestore restoreOf(const Json &saved);

} // namespace orvex
