#pragma once

#include "services/service_interfaces.h"

#include <QString>

#include <optional>

namespace orvex {

// The user's chosen location and resume flag in
// <local app data>/OrvexProxy/settings.json.
class FileAppPreferenceStore final : public AppPreferenceStore
{
public:
    // `localAppData` none or empty: the current working folder takes its place.
    explicit FileAppPreferenceStore(std::optional<QString> localAppData);

    // Any problem (missing, unreadable, not JSON, wrong types) gives the defaults.
    QCoro::Task<AppPreferences> read() override;
    // Replaces the whole file through a temporary file, so a crash never leaves
    // half a record; fails with the file system's error.
    QCoro::Task<> write(AppPreferences preferences) override;

    // Computed on every call: the working folder may change between calls.
    QString settingsFile() const;

private:
    std::optional<QString> m_localAppData;
};

} // namespace orvex
