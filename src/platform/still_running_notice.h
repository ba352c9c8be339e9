#pragma once

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace orvex::platform {

// The per-user record that the "still running" notice was shown: the DWORD
// StillRunningNoticeShown under HKCU\Software\OrvexProxy (the registry on
// Windows; here the registry stand-in).
class StillRunningNoticeFlag
{
public:
    virtual ~StillRunningNoticeFlag() = default;
    // None when the value is missing or cannot be read.
    virtual QCoro::Task<std::optional<quint32>> read() = 0;
    // False when the value cannot be written.
    virtual QCoro::Task<bool> write(quint32 value) = 0;
};

std::unique_ptr<StillRunningNoticeFlag> createStillRunningNoticeFlag();

} // namespace orvex::platform
