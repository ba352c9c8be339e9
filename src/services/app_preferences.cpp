/*
 * Keeps AppPreferences as JSON in a settings.json file inside an OrvexProxy folder. The path is
 * rebuilt on every read and write. A read falls back to the defaults whenever the file cannot be
 * opened, and a write replaces the whole file through writeFileAtomically.
 */
#include "services/app_preferences.h"

#include "core/atomic_file.h"
#include "core/json.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>

namespace orvex {

FileAppPreferenceStore::FileAppPreferenceStore(std::optional<QString> localAppData)
    : m_localAppData(std::move(localAppData))
{
}

QString FileAppPreferenceStore::settingsFile() const
{
    // A missing or empty local app data path falls back to the working folder, in native
    // separators, so the file lands in <cwd>\OrvexProxy\settings.json.
    const QString folder = m_localAppData && !m_localAppData->isEmpty() ? *m_localAppData
                                                                           : QDir::toNativeSeparators(QDir::currentPath());
    return platform::joinPath(platform::joinPath(folder, QStringLiteral("OrvexProxy")), QStringLiteral("settings.json"));
}

QCoro::Task<AppPreferences> FileAppPreferenceStore::read()
{
    QFile file(settingsFile());
    // A file that is absent, or one that exists but will not open, both give the defaults without
    // an error.
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        co_return AppPreferences::defaults();
    co_return AppPreferences::fromFile(file.readAll());
}

QCoro::Task<> FileAppPreferenceStore::write(AppPreferences preferences)
{
    // The record is serialised in full on each call, so every write replaces every field.
    writeFileAtomically(settingsFile(), json::dump(preferences.toJson()));
    co_return;
}

} // namespace orvex
