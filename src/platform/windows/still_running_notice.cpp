/*
 * Stores the per-user flag as a DWORD under the current user's registry key. Both calls finish
 * synchronously inside their coroutine, since the registry helpers block.
 */
#include "platform/still_running_notice.h"

#include "platform/windows/win32/user_registry.h"

namespace orvex::platform {

namespace {

constexpr const wchar_t *kSubKey = L"Software\\OrvexProxy";
constexpr const wchar_t *kValue = L"StillRunningNoticeShown";

class RegistryNoticeFlag final : public StillRunningNoticeFlag
{
public:
    QCoro::Task<std::optional<quint32>> read() override
    {
        const std::optional<unsigned long> value = win32::readUserDword(kSubKey, kValue);
        if (!value)
            co_return std::nullopt;
        // A missing or unreadable value reads as none, not zero.
        co_return static_cast<quint32>(*value);
    }

    QCoro::Task<bool> write(quint32 value) override
    {
        // Returns the helper's success as is; a failed write yields false.
        co_return win32::writeUserDword(kSubKey, kValue, value);
    }
};

} // namespace

std::unique_ptr<StillRunningNoticeFlag> createStillRunningNoticeFlag()
{
    return std::make_unique<RegistryNoticeFlag>();
}

} // namespace orvex::platform
