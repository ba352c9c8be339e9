// GLib's headers name struct members "signals", which Qt defines as a macro:
// they come before any Qt header.
#include <libsecret/secret.h>

#include "platform/secret_service.h"

#include "core/errors.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>

namespace orvex::platform {

namespace {

// D-Bus name that secretServiceAvailable looks for on the session bus.
const char kSecretServiceName[] = "org.freedesktop.secrets";

// Each entry is one item, found by its key.
const SecretSchema kSchema = {"io.orvexproxy.OrvexProxy",
                              SECRET_SCHEMA_NONE,
                              {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};

// The Secret Service's message, never a secret.
[[noreturn]] void fail(const char *what, GError *error)
{
    // A null error still throws, just with an empty message.
    const QString message = error ? QString::fromUtf8(error->message) : QString();
    // Frees the GError before the throw so it is not leaked.
    g_clear_error(&error);
    throw PlainError(QStringLiteral("The keyring could not %1 an OrvexProxy entry: %2")
                         .arg(QString::fromLatin1(what), message));
}

// Keyring-backed store. Every public call first runs carryOver, so entries left in the protected
// file reach the keyring before any read, write or remove touches it.
class SecretServiceStore final : public ProtectedStore
{
public:
    explicit SecretServiceStore(std::unique_ptr<FileProtectedStore> previous)
        : m_previous(std::move(previous))
    {
    }

    std::optional<QString> read(const QString &key) override
    {
        carryOver();
        return lookup(key);
    }

    void write(const QString &key, const QString &value) override
    {
        carryOver();
        store(key, value);
    }

    void remove(const QString &key) override
    {
        carryOver();
        const QByteArray name = key.toUtf8();
        GError *error = nullptr;
        // Matches items whose "entry" attribute equals the key; the trailing nullptr ends the
        // attribute list.
        secret_password_clear_sync(&kSchema, nullptr, &error, "entry", name.constData(), nullptr);
        if (error)
            fail("remove", error);
    }

private:
    std::optional<QString> lookup(const QString &key) const
    {
        const QByteArray name = key.toUtf8();
        GError *error = nullptr;
        gchar *secret = secret_password_lookup_sync(&kSchema, nullptr, &error, "entry", name.constData(), nullptr);
        if (error)
            fail("read", error);
        // A missing item comes back as null without an error and maps to std::nullopt.
        if (!secret)
            return std::nullopt;
        const QString value = QString::fromUtf8(secret);
        // Wipes the clear text before freeing it.
        secret_password_free(secret);
        return value;
    }

    void store(const QString &key, const QString &value) const
    {
        const QByteArray name = key.toUtf8();
        // The item's label, e.g. key "token" gives "OrvexProxy token".
        const QByteArray label = QStringLiteral("OrvexProxy %1").arg(key).toUtf8();
        QByteArray secret = value.toUtf8();
        GError *error = nullptr;
        secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.constData(), secret.constData(),
                                   nullptr, &error, "entry", name.constData(), nullptr);
        // Zeroes the UTF-8 copy on success and failure alike, since the fill comes before the
        // error check.
        secret.fill('\0');
        if (error)
            fail("store", error);
    }

    // Once per process: what the protected file holds moves here, then the
    // file goes. A file that is not ours is deleted by its own rules.
    void carryOver()
    {
        // m_previous is null after the first complete carry-over, so later calls return here at
        // once.
        if (!m_previous)
            return;
        // With no file there is nothing to move, but the previous store is still dropped below.
        if (QFile::exists(m_previous->dataFile())) {
            for (const auto &[key, value] : m_previous->entries()) {
                // A key already in the keyring keeps its keyring value; only missing keys are
                // copied from the file.
                if (!lookup(key))
                    store(key, value);
            }
            // Erased only after every entry is stored. A failed store throws first, leaving the
            // file and m_previous in place, so the next call tries again.
            m_previous->erase();
        }
        m_previous.reset();
    }

    std::unique_ptr<FileProtectedStore> m_previous;
};

} // namespace

// True only when the session bus is connected and reports the Secret Service name as registered;
// an invalid D-Bus reply counts as unavailable.
bool secretServiceAvailable()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QDBusReply<bool> running = bus.interface()->isServiceRegistered(QString::fromLatin1(kSecretServiceName));
    return running.isValid() && running.value();
}

// The file store's ownership passes to the new store, which consumes it on first use.
std::unique_ptr<ProtectedStore> openSecretServiceStore(std::unique_ptr<FileProtectedStore> previous)
{
    return std::make_unique<SecretServiceStore>(std::move(previous));
}

} // namespace orvex::platform
