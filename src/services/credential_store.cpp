/*
 * Keeps the two device tokens and the accepted terms version as named entries of a platform
 * ProtectedStore held by reference, and reads the sharing-consent version from a plain text file
 * under the local app-data folder. Every coroutine here runs to its end without suspending: the
 * store calls are synchronous and the Task return type only matches the CredentialStore interface.
 * The static storageFiles and recoverWindowsStorage need only the roaming folder, so recovery can
 * run before any store object exists. Recovery copies the sealed data file from the previous
 * product folder into the current one when only the previous one holds it.
 */
#include "services/credential_store.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/paths.h"

#include <QFile>
#include <QFileInfo>

namespace orvex {

namespace {

// Entry names inside the protected store; renaming one makes values already stored under the old
// name unreadable.
const QString kConsumerToken = QStringLiteral("consumer_device_token");
const QString kContributorToken = QStringLiteral("contributor_device_token");
const QString kTermsAcceptedVersion = QStringLiteral("terms_accepted_version");
const QString kProvisionedConsentVersion = QStringLiteral("provisioned_consent_version");

// Parent of both the current and the previous product folder, and home of the key file, so both
// data files are sealed with one key.
QString companyFolder(const QString &roamingFolder)
{
    return platform::joinPath(roamingFolder, QStringLiteral("com.orvexproxy"));
}

// Example: roaming folder R and product folder "OrvexProxy" give R/com.orvexproxy/OrvexProxy/
// followed by the store's data file name.
QString dataFileIn(const QString &roamingFolder, const QString &productFolder)
{
    return platform::joinPath(platform::joinPath(companyFolder(roamingFolder), productFolder),
                              platform::FileProtectedStore::kDataFileName);
}

} // namespace

SecureCredentialStore::StorageFiles SecureCredentialStore::storageFiles(const QString &roamingFolder)
{
    return {dataFileIn(roamingFolder, QStringLiteral("OrvexProxy")),
            platform::joinPath(companyFolder(roamingFolder), QStringLiteral("protection.key"))};
}

SecureCredentialStore::SecureCredentialStore(platform::ProtectedStore &storage, std::optional<QString> localAppData)
    : m_storage(storage)
    , m_localAppData(std::move(localAppData))
{
}

QCoro::Task<std::optional<QString>> SecureCredentialStore::readConsumerToken()
{
    co_return m_storage.read(kConsumerToken);
}

QCoro::Task<std::optional<QString>> SecureCredentialStore::readContributorToken()
{
    co_return m_storage.read(kContributorToken);
}

QCoro::Task<> SecureCredentialStore::writeTokens(QString consumerToken, QString contributorToken)
{
    // An empty consumer token is stored as such: it reads as "not registered".
    m_storage.write(kConsumerToken, consumerToken.trimmed());
    // A blank or whitespace-only contributor token removes the entry rather than storing empty
    // text.
    const QString contributor = contributorToken.trimmed();
    if (contributor.isEmpty())
        m_storage.remove(kContributorToken);
    else
        m_storage.write(kContributorToken, contributor);
    co_return;
}

QCoro::Task<> SecureCredentialStore::clearTokens()
{
    // Only the tokens go; the terms and consent versions stay.
    m_storage.remove(kConsumerToken);
    m_storage.remove(kContributorToken);
    co_return;
}

QCoro::Task<bool> SecureCredentialStore::readTermsAccepted()
{
    // The terms are accepted in the installer; every start counts them as accepted.
    co_return true;
}

QCoro::Task<> SecureCredentialStore::acceptTerms(QString version)
{
    // One version is written under both names.
    m_storage.write(kTermsAcceptedVersion, version);
    m_storage.write(kProvisionedConsentVersion, version);
    co_return;
}

std::optional<QString> SecureCredentialStore::_provisionedConsentFile() const
{
    // With no local app-data folder there is no consent file, and readProvisionedConsentVersion
    // then gives empty text.
    if (!m_localAppData || m_localAppData->isEmpty())
        return std::nullopt;
    // Example: local app-data L gives L/OrvexProxy/provisioning/sharing-consent.version.
    const QString provisioning = platform::joinPath(platform::joinPath(*m_localAppData, QStringLiteral("OrvexProxy")),
                                                    QStringLiteral("provisioning"));
    return platform::joinPath(provisioning, QStringLiteral("sharing-consent.version"));
}

QCoro::Task<QString> SecureCredentialStore::readProvisionedConsentVersion()
{
    const std::optional<QString> path = _provisionedConsentFile();
    // Whatever is there but a file (a folder, say) holds no consent either.
    if (!path || !QFileInfo(*path).isFile())
        co_return QString();
    QFile file(*path);
    // A file that exists but cannot be opened is an error, unlike an absent one.
    if (!file.open(QIODevice::ReadOnly))
        throw PlainError(QStringLiteral("Cannot read %1: %2").arg(*path, file.errorString()));
    // Surrounding whitespace, such as a trailing line break, is dropped.
    co_return json::decodeUtf8(file.readAll()).trimmed();
}

QCoro::Task<> SecureCredentialStore::recoverWindowsStorage(std::optional<QString> roamingFolder)
{
    // Without a roaming folder there is nothing to locate, so recovery is skipped silently.
    if (!roamingFolder || roamingFolder->isEmpty())
        co_return;
    const QString current = dataFileIn(*roamingFolder, QStringLiteral("OrvexProxy"));
    const QString previous = dataFileIn(*roamingFolder, QStringLiteral("OrvexProxy VPN"));
    try {
        // An existing current file, even an empty one, always wins; the previous one is copied
        // only when it is a regular file.
        if (QFileInfo::exists(current) || !QFileInfo(previous).isFile())
            co_return;
        QFile source(previous);
        if (!source.open(QIODevice::ReadOnly))
            co_return;
        const QByteArray sealed = source.readAll();
        // A read that ends in error copies nothing, so half a file is never put in place.
        if (source.error() != QFileDevice::NoError)
            co_return;
        // Through a temporary file: a crash mid-copy must not leave a
        // truncated current file that would hide the previous one for good.
        writeFileAtomically(current, sealed);
    } catch (const AppError &) {
        // The store then simply starts empty.
    }
}

} // namespace orvex
