// The proxy backup file, read at every start while it exists. Whatever it
// holds, reading it ends in a restore plan or in one of the product's own
// failures (the file then stays for the next try); every saved entry turns
// into exactly one write, and the plan of a file is the plan of its rewrite.
#include "core/errors.h"
#include "core/json.h"
#include "services/proxy_backup.h"
#include "fuzz_check.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <optional>

namespace {

using orvex::Json;
using orvex::RegistryRestore;

constexpr std::array<const char *, 5> kBackupKeys{"proxyEnable", "proxyServer", "proxyOverride", "autoConfigUrl",
                                                  "autoDetect"};

bool sameRestore(const RegistryRestore &a, const RegistryRestore &b)
{
    return a.action == b.action && a.number == b.number && a.text == b.text && a.type == b.type;
}

// The plan for every managed value, or none when the file cannot be read.
std::optional<std::array<RegistryRestore, 5>> planOf(const QByteArray &file)
{
    try {
        const Json backup = orvex::proxyBackupFromBytes(file);
        std::array<RegistryRestore, 5> plan{};
        for (std::size_t i = 0; i < kBackupKeys.size(); ++i) {
            const Json &saved = orvex::json::member(backup, kBackupKeys[i]);
            plan[i] = orvex::restoreOf(saved);
            FUZZ_CHECK((plan[i].action == RegistryRestore::Action::Delete) == !saved.is_object());
            if (plan[i].action == RegistryRestore::Action::SetString)
                FUZZ_CHECK(plan[i].type == QLatin1String("REG_SZ") || plan[i].type == QLatin1String("REG_EXPAND_SZ"));
        }
        return plan;
    } catch (const orvex::AppError &) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(size));
    const std::optional<std::array<RegistryRestore, 5>> plan = planOf(file);
    if (!plan)
        return 0;
    const std::optional<std::array<RegistryRestore, 5>> again =
        planOf(orvex::json::dump(orvex::proxyBackupFromBytes(file)));
    FUZZ_CHECK(again.has_value());
    for (std::size_t i = 0; i < plan->size(); ++i)
        FUZZ_CHECK(sameRestore((*plan)[i], (*again)[i]));
    return 0;
}
