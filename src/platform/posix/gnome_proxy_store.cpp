// GLib's headers name struct members "signals", which Qt defines as a macro:
// they come before any Qt header.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include "platform/posix/desktop_proxy_stores.h"

#include "core/errors.h"

#include <QStringList>

#include <memory>
#include <vector>

namespace orvex::platform {

namespace {

const char kSchema[] = "org.gnome.system.proxy";
const char kDconfBackend[] = "DConfSettingsBackend";
// What the desktop's own default leaves out of the proxy: the local proxy's
// own address must never be sent to itself.
const QStringList kLoopbackHosts{QStringLiteral("localhost"), QStringLiteral("127.0.0.0/8"), QStringLiteral("::1")};

struct GnomeKey
{
    const char *child;   // "" for the schema itself, else its child schema
    const char *key;
};

// Every key the switch may touch, in backup order. Authentication is switched
// off so that the user's proxy password is never offered to the local proxy.
constexpr GnomeKey kKeys[] = {
    {"", "mode"},       {"", "use-same-proxy"}, {"", "autoconfig-url"}, {"", "ignore-hosts"},
    {"http", "host"},   {"http", "port"},       {"http", "use-authentication"},
    {"https", "host"},  {"https", "port"},      {"socks", "host"},      {"socks", "port"},
};
constexpr const char *kChildren[] = {"http", "https", "socks"};

QString keyName(const GnomeKey &key)
{
    const QString child = QString::fromLatin1(key.child);
    return child.isEmpty() ? QString::fromLatin1(key.key) : child + QLatin1Char('.') + QString::fromLatin1(key.key);
}

struct ObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref
{
    void operator()(GVariant *value) const { g_variant_unref(value); }
};
struct SchemaUnref
{
    void operator()(GSettingsSchema *schema) const { g_settings_schema_unref(schema); }
};
struct SchemaKeyUnref
{
    void operator()(GSettingsSchemaKey *key) const { g_settings_schema_key_unref(key); }
};
using Settings = std::unique_ptr<GSettings, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

QString printed(GVariant *value)
{
    gchar *text = g_variant_print(value, TRUE);
    const QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

// The schema and its children, opened on one backend: with delayed apply,
// all their changes go out together.
class ProxySchemas
{
public:
    explicit ProxySchemas(bool delayed)
        : m_root(g_settings_new(kSchema))
    {
        if (delayed)
            g_settings_delay(m_root.get());
        // Children made after the delay share the parent's delayed backend.
        for (const char *child : kChildren)
            m_children.emplace_back(g_settings_get_child(m_root.get(), child));
    }

    GSettings *root() const { return m_root.get(); }

    GSettings *of(const GnomeKey &key) const
    {
        const QByteArray child(key.child);
        if (child.isEmpty())
            return m_root.get();
        for (std::size_t i = 0; i < std::size(kChildren); ++i) {
            if (child == kChildren[i])
                return m_children[i].get();
        }
        return m_root.get();
    }

private:
    Settings m_root;
    std::vector<Settings> m_children;
};

// None when the user never set it: the schema's default applies.
std::optional<QString> userValue(const ProxySchemas &schemas, const GnomeKey &key)
{
    GVariant *value = g_settings_get_user_value(schemas.of(key), key.key);
    if (!value)
        return std::nullopt;
    const Variant owned(value);
    return printed(owned.get());
}

// The text as a value of the key's type and range; none when it is not one.
Variant parsedValue(GSettings *settings, const char *keyName, const QString &text)
{
    GSettingsSchema *schemaRaw = nullptr;
    g_object_get(settings, "settings-schema", &schemaRaw, nullptr);
    const std::unique_ptr<GSettingsSchema, SchemaUnref> schema(schemaRaw);
    const std::unique_ptr<GSettingsSchemaKey, SchemaKeyUnref> key(g_settings_schema_get_key(schema.get(), keyName));
    const QByteArray utf8 = text.toUtf8();
    GVariant *parsed = g_variant_parse(g_settings_schema_key_get_value_type(key.get()), utf8.constData(), nullptr,
                                       nullptr, nullptr);
    if (!parsed)
        return nullptr;
    Variant value(g_variant_ref_sink(parsed));
    if (!g_settings_schema_key_range_check(key.get(), value.get()))
        return nullptr;
    return value;
}

class GnomeProxyStore final : public DesktopProxyStore
{
public:
    QString name() const override { return QStringLiteral("gnome"); }

    QStringList keys() const override
    {
        QStringList names;
        for (const GnomeKey &key : kKeys)
            names.append(keyName(key));
        return names;
    }

    Json read() override
    {
        requireSettings();
        const ProxySchemas schemas(false);
        Json values = Json::object();
        for (const GnomeKey &key : kKeys) {
            const std::optional<QString> value = userValue(schemas, key);
            values[json::toStd(keyName(key))] = value ? Json(json::toStd(*value)) : Json(nullptr);
        }
        return values;
    }

    Json switchedValues(const LocalProxyAddresses &addresses) override
    {
        requireSettings();
        const ProxySchemas schemas(false);
        gchar **current = g_settings_get_strv(schemas.root(), "ignore-hosts");
        QStringList ignored;
        for (gchar **host = current; *host; ++host)
            ignored.append(QString::fromUtf8(*host));
        g_strfreev(current);
        for (const QString &host : kLoopbackHosts) {
            if (!ignored.contains(host))
                ignored.append(host);
        }
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
        for (const QString &host : ignored)
            g_variant_builder_add(&list, "s", host.toUtf8().constData());

        const QByteArray host = addresses.host.toUtf8();
        const auto text = [](GVariant *floating) {
            const Variant value(g_variant_ref_sink(floating));
            return json::toStd(printed(value.get()));
        };
        Json values = Json::object();
        values["mode"] = text(g_variant_new_string("manual"));
        values["use-same-proxy"] = text(g_variant_new_boolean(FALSE));
        values["autoconfig-url"] = text(g_variant_new_string(""));
        values["ignore-hosts"] = text(g_variant_builder_end(&list));
        values["http.host"] = text(g_variant_new_string(host.constData()));
        values["http.port"] = text(g_variant_new_int32(addresses.httpPort));
        values["http.use-authentication"] = text(g_variant_new_boolean(FALSE));
        values["https.host"] = text(g_variant_new_string(host.constData()));
        values["https.port"] = text(g_variant_new_int32(addresses.httpPort));
        values["socks.host"] = text(g_variant_new_string(host.constData()));
        values["socks.port"] = text(g_variant_new_int32(addresses.socksPort));
        return values;
    }

    void write(const Json &values) override
    {
        requireSettings();
        // Every value is checked before anything is set: a value that cannot
        // be read changes nothing.
        const ProxySchemas change(true);
        std::vector<Variant> parsed;
        for (const GnomeKey &key : kKeys) {
            const Json &value = json::member(values, json::toStd(keyName(key)).c_str());
            if (value.is_null()) {
                parsed.emplace_back(nullptr);
                continue;
            }
            Variant variant = value.is_string()
                ? parsedValue(change.of(key), key.key, QString::fromStdString(value.get<std::string>()))
                : nullptr;
            if (!variant)
                throw FormatError(QStringLiteral("Invalid OrvexProxy proxy backup."));
            parsed.push_back(std::move(variant));
        }
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
            if (parsed[i])
                g_settings_set_value(change.of(kKeys[i]), kKeys[i].key, parsed[i].get());
            else
                g_settings_reset(change.of(kKeys[i]), kKeys[i].key);
        }
        // One change for all keys, then wait until the settings service has
        // stored it: a backup must not go before its values are back.
        g_settings_apply(change.root());
        g_settings_sync();

        // dconf reports a refused change only as a warning and takes it back:
        // the values read now tell whether it was stored.
        const ProxySchemas stored(false);
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
            const std::optional<QString> now = userValue(stored, kKeys[i]);
            const bool same = parsed[i] ? now && *now == printed(parsed[i].get()) : !now;
            if (!same)
                throw PlainError(QStringLiteral("The desktop’s settings service did not store the proxy setting."));
        }
    }

private:
    // GSettings ends the process for a schema that is not installed, and keeps
    // changes in memory on any backend but dconf: both are refused first.
    static void requireSettings()
    {
        GSettingsSchemaSource *source = g_settings_schema_source_get_default();
        GSettingsSchema *schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
        if (!schema)
            throw PlainError(QStringLiteral("GNOME’s proxy settings (gsettings-desktop-schemas) are not installed."));
        g_settings_schema_unref(schema);
        GSettingsBackend *backend = g_settings_backend_get_default();
        const bool dconf = g_strcmp0(G_OBJECT_TYPE_NAME(backend), kDconfBackend) == 0;
        g_object_unref(backend);
        if (!dconf)
            throw PlainError(QStringLiteral("The desktop’s settings service (dconf) is not available."));
    }
};

} // namespace

std::unique_ptr<DesktopProxyStore> openGnomeProxyStore()
{
    return std::make_unique<GnomeProxyStore>();
}

} // namespace orvex::platform
