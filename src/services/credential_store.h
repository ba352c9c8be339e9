#pragma once

#include "platform/protected_store.h"
#include "services/service_interfaces.h"

#include <QString>

#include <optional>

namespace orvex {

// Device tokens and the accepted terms version in the protected per-user
// store, and the sharing-consent version the installer leaves in a plain file.
class SecureCredentialStore final : public CredentialStore
{
public:
    // Where the protected store keeps its data file and the per-user key that
    // seals it. Both folders of the recovery step share one key file, so a
    // data file carried over from the previous folder stays readable.
    struct StorageFiles
    {
        QString dataFile;
        QString keyFile;
    };
    static StorageFiles storageFiles(const QString &roamingFolder);

    // `storage` must outlive the store. `localAppData` locates the installer's
    // consent file; none or empty means there is none.
    SecureCredentialStore(platform::ProtectedStore &storage, std::optional<QString> localAppData);

    QCoro::Task<std::optional<QString>> readConsumerToken() override;
    QCoro::Task<std::optional<QString>> readContributorToken() override;
    QCoro::Task<> writeTokens(QString consumerToken, QString contributorToken) override;
    QCoro::Task<> clearTokens() override;
    QCoro::Task<bool> readTermsAccepted() override;
    QCoro::Task<> acceptTerms(QString version) override;
    QCoro::Task<QString> readProvisionedConsentVersion() override;

    // Carries the data file over from the product's previous folder when only
    // that one holds it. Runs before any credential is read; never fails
    // because of the file system (the store then starts empty).
    static QCoro::Task<> recoverWindowsStorage(std::optional<QString> roamingFolder);

private:
    std::optional<QString> _provisionedConsentFile() const;

    platform::ProtectedStore &m_storage;
    std::optional<QString> m_localAppData;
};

} // namespace orvex
