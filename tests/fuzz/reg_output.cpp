// What reg.exe prints for `reg query KEY /v NAME`. Whatever the output holds,
// the reader finds a typed value or none. A value printed the way reg.exe
// prints it is read back as it was (trimmed), and then survives the backup:
// saved, read from the file and restored, it is written back with the same
// data, so the user's proxy setting always comes back.
#include "core/errors.h"
#include "core/json.h"
#include "services/proxy_backup.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace {

using orvex::RegistryRestore;
using orvex::RegistryValue;

constexpr std::array<const char *, 5> kNames{"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL",
                                             "AutoDetect"};
constexpr std::array<const char *, 7> kTypes{"REG_SZ",     "REG_EXPAND_SZ", "REG_DWORD", "REG_MULTI_SZ",
                                             "REG_BINARY", "REG_QWORD",     "REG_NONE"};
const QByteArray kKeyLine = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// One value's line the way reg.exe prints it, within its whole answer.
QByteArray printed(const QString &name, const QString &type, const QString &data)
{
    return "\r\n" + kKeyLine + "\r\n    " + name.toUtf8() + "    " + type.toUtf8() + "    " + data.toUtf8() + "\r\n\r\n";
}

// Saved to the backup file and read back from it, as enable and a restore do.
RegistryRestore throughTheBackup(const RegistryValue &value)
{
    orvex::Json backup = orvex::Json::object();
    backup["proxyServer"] = orvex::proxyBackupEntry(value);
    const orvex::Json read = orvex::proxyBackupFromBytes(orvex::json::dump(backup));
    return orvex::restoreOf(orvex::json::member(read, "proxyServer"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    FuzzedDataProvider input(bytes, size);
    const QString name = QString::fromLatin1(kNames[input.ConsumeIntegralInRange<std::size_t>(0, kNames.size() - 1)]);

    // Any output at all.
    const std::string anything = input.ConsumeRandomLengthString(512);
    const std::optional<RegistryValue> found =
        orvex::registryValueFromQueryOutput(name, QByteArray(anything.data(), static_cast<qsizetype>(anything.size())));
    if (found) {
        FUZZ_CHECK(found->type.startsWith(QLatin1String("REG_"), Qt::CaseInsensitive));
        FUZZ_CHECK(found->value == found->value.trimmed());
    }

    // A value as reg.exe prints it: one line, so no line break inside.
    const QString type = QString::fromLatin1(kTypes[input.ConsumeIntegralInRange<std::size_t>(0, kTypes.size() - 1)]);
    const std::uint32_t number = input.ConsumeIntegral<std::uint32_t>();
    const std::string text = input.ConsumeRemainingBytesAsString();
    QString data = type == QLatin1String("REG_DWORD") ? QStringLiteral("0x") + QString::number(number, 16)
                                                      : QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    data.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    const std::optional<RegistryValue> read = orvex::registryValueFromQueryOutput(name, printed(name, type, data));
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK(read->type == type && read->value == data.trimmed());

    const RegistryRestore restore = throughTheBackup(*read);
    if (type == QLatin1String("REG_DWORD")) {
        FUZZ_CHECK(restore.action == RegistryRestore::Action::SetDword && restore.number == number);
    } else {
        FUZZ_CHECK(restore.action == RegistryRestore::Action::SetString && restore.text == data.trimmed());
        FUZZ_CHECK(restore.type == (type == QLatin1String("REG_EXPAND_SZ") ? type : QStringLiteral("REG_SZ")));
    }
    return 0;
}
