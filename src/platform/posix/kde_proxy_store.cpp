#include "platform/posix/desktop_proxy_stores.h"

#include "core/atomic_file.h"
#include "core/errors.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

namespace orvex::platform {

namespace {

const QString kGroupHeader = QStringLiteral("[Proxy Settings]");
// Every key the switch may touch, in backup order. An inverted exception list
// would send everything but the exceptions around the proxy: it is switched off.
const QStringList kKeys{QStringLiteral("ProxyType"),  QStringLiteral("httpProxy"),
                        QStringLiteral("httpsProxy"), QStringLiteral("socksProxy"),
                        QStringLiteral("NoProxyFor"), QStringLiteral("ReversedException"),
                        QStringLiteral("Proxy Config Script")};
// What the proxy must never be used for: the local proxy's own address.
const QStringList kLoopbackHosts{QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
// KConfig's writers hold this lock while they replace the file.
constexpr int kLockWaitMs = 3000;

bool isGroupHeader(const QString &line)
{
    return line.trimmed().startsWith(QLatin1Char('['));
}

// The entry's key without KConfig's flags ("key[$e]=…" is the key "key").
QString entryKey(const QString &line)
{
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    if (equals < 0)
        return {};
    QString key = line.left(equals);
    const qsizetype flags = key.indexOf(QLatin1Char('['));
    if (flags >= 0)
        key.truncate(flags);
    return key.trimmed();
}

QString entryValue(const QString &line)
{
    return line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
}

// kioslaverc as lines, and where its proxy group's lines are.
class ConfigLines
{
public:
    explicit ConfigLines(const QByteArray &content)
    {
        m_lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
        // The final line end leaves an empty last piece.
        if (!m_lines.isEmpty() && m_lines.last().isEmpty())
            m_lines.removeLast();
    }

    QByteArray content() const
    {
        return m_lines.isEmpty() ? QByteArray() : (m_lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    }

    // The whole line of the key's last entry in the proxy group, or none.
    std::optional<QString> entry(const QString &key) const
    {
        std::optional<QString> found;
        forEachProxyEntry([&](qsizetype index) {
            if (entryKey(m_lines.at(index)) == key)
                found = m_lines.at(index);
        });
        return found;
    }

    // The key's first entry in the proxy group becomes `line`, in its place,
    // and any further ones go; a key without an entry gets one at the group's
    // end. Without `line`, every entry of the key goes.
    void set(const QString &key, const std::optional<QString> &line)
    {
        QList<qsizetype> matches;
        forEachProxyEntry([&](qsizetype index) {
            if (entryKey(m_lines.at(index)) == key)
                matches.append(index);
        });
        if (line && !matches.isEmpty())
            m_lines[matches.takeFirst()] = *line;
        for (auto it = matches.crbegin(); it != matches.crend(); ++it)
            m_lines.removeAt(*it);
        if (!line || entry(key))
            return;
        qsizetype header = m_lines.indexOf(kGroupHeader);
        if (header < 0) {
            if (!m_lines.isEmpty() && !m_lines.last().trimmed().isEmpty())
                m_lines.append(QString());
            m_lines.append(kGroupHeader);
            header = m_lines.size() - 1;
        }
        // After the group's last entry, before any blank lines that end it.
        qsizetype at = header + 1;
        for (qsizetype i = header + 1; i < m_lines.size() && !isGroupHeader(m_lines.at(i)); ++i) {
            if (!m_lines.at(i).trimmed().isEmpty())
                at = i + 1;
        }
        m_lines.insert(at, *line);
    }

    // A proxy group left without entries goes, with the blank line before it.
    void dropEmptyGroup()
    {
        const qsizetype header = m_lines.indexOf(kGroupHeader);
        if (header < 0)
            return;
        qsizetype end = header + 1;
        while (end < m_lines.size() && !isGroupHeader(m_lines.at(end))) {
            if (!m_lines.at(end).trimmed().isEmpty())
                return;
            ++end;
        }
        qsizetype begin = header;
        if (begin > 0 && m_lines.at(begin - 1).trimmed().isEmpty())
            --begin;
        m_lines.remove(begin, end - begin);
    }

private:
    template <typename Visit>
    void forEachProxyEntry(Visit visit) const
    {
        bool inGroup = false;
        for (qsizetype i = 0; i < m_lines.size(); ++i) {
            const QString &line = m_lines.at(i);
            if (isGroupHeader(line))
                inGroup = line.trimmed() == kGroupHeader;
            else if (inGroup && !entryKey(line).isEmpty())
                visit(i);
        }
    }

    QStringList m_lines;
};

class KdeProxyStore final : public DesktopProxyStore
{
public:
    explicit KdeProxyStore(QString configFolder)
        : m_file(QDir(configFolder).filePath(QStringLiteral("kioslaverc")))
    {
    }

    QString name() const override { return QStringLiteral("kde"); }
    QStringList keys() const override { return kKeys; }

    Json read() override
    {
        const ConfigLines lines(load());
        Json values = Json::object();
        for (const QString &key : kKeys) {
            const std::optional<QString> line = lines.entry(key);
            values[json::toStd(key)] = line ? Json(json::toStd(*line)) : Json(nullptr);
        }
        return values;
    }

    Json switchedValues(const LocalProxyAddresses &addresses) override
    {
        const ConfigLines lines(load());
        // The user's exceptions stay, unless they were the inverted kind.
        const std::optional<QString> reversed = lines.entry(QStringLiteral("ReversedException"));
        QStringList exceptions;
        if (!reversed || entryValue(*reversed).compare(QLatin1String("true"), Qt::CaseInsensitive) != 0) {
            const std::optional<QString> current = lines.entry(QStringLiteral("NoProxyFor"));
            for (const QString &host : current ? entryValue(*current).split(QLatin1Char(',')) : QStringList()) {
                if (!host.trimmed().isEmpty())
                    exceptions.append(host.trimmed());
            }
        }
        for (const QString &host : kLoopbackHosts) {
            if (!exceptions.contains(host))
                exceptions.append(host);
        }
        // KDE writes "scheme://host port"; programs that read the file accept it.
        const QString http = QStringLiteral("http://%1 %2").arg(addresses.host).arg(addresses.httpPort);
        const QString socks = QStringLiteral("socks://%1 %2").arg(addresses.host).arg(addresses.socksPort);
        Json values = Json::object();
        values["ProxyType"] = "ProxyType=1";
        values["httpProxy"] = json::toStd(QStringLiteral("httpProxy=") + http);
        values["httpsProxy"] = json::toStd(QStringLiteral("httpsProxy=") + http);
        values["socksProxy"] = json::toStd(QStringLiteral("socksProxy=") + socks);
        values["NoProxyFor"] = json::toStd(QStringLiteral("NoProxyFor=") + exceptions.join(QLatin1Char(',')));
        values["ReversedException"] = "ReversedException=false";
        // Emptied rather than removed, so that a restore finds every line in its place.
        values["Proxy Config Script"] = "Proxy Config Script=";
        return values;
    }

    void write(const Json &values) override
    {
        // Every value is checked before the file is touched.
        std::vector<std::optional<QString>> lines;
        for (const QString &key : kKeys) {
            const Json &value = json::member(values, json::toStd(key).c_str());
            if (value.is_null()) {
                lines.emplace_back();
                continue;
            }
            const QString line = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
            if (entryKey(line) != key || line.contains(QLatin1Char('\n')))
                throw FormatError(QStringLiteral("Invalid OrvexProxy proxy backup."));
            lines.emplace_back(line);
        }

        QLockFile lock(m_file + QStringLiteral(".lock"));
        if (!QDir().mkpath(QFileInfo(m_file).absolutePath()) || !lock.tryLock(kLockWaitMs))
            throw PlainError(QStringLiteral("KDE’s proxy settings are locked by another program: %1").arg(m_file));
        ConfigLines config(load());
        for (qsizetype i = 0; i < kKeys.size(); ++i)
            config.set(kKeys.at(i), lines[static_cast<std::size_t>(i)]);
        config.dropEmptyGroup();
        const QByteArray content = config.content();
        if (content.isEmpty())
            removeFile();
        else
            writeFileAtomically(m_file, content);
        lock.unlock();
        announce();
    }

private:
    QByteArray load() const
    {
        QFile file(m_file);
        if (!file.exists())
            return {};
        if (!file.open(QIODevice::ReadOnly))
            throw PlainError(QStringLiteral("Cannot read %1: %2").arg(m_file, file.errorString()));
        return file.readAll();
    }

    void removeFile() const
    {
        if (!QFile::remove(m_file) && QFile::exists(m_file))
            throw PlainError(QStringLiteral("Cannot delete %1").arg(m_file));
    }

    // KIO's programs re-read their settings on this signal; programs started
    // later read the file anyway, so a session without a bus needs no signal.
    static void announce()
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/KIO/Scheduler"), QStringLiteral("org.kde.KIO.Scheduler"),
            QStringLiteral("reparseSlaveConfiguration"));
        signal << QString();
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected())
            bus.send(signal);
    }

    QString m_file;
};

} // namespace

std::unique_ptr<DesktopProxyStore> openKdeProxyStore(QString configFolder)
{
    return std::make_unique<KdeProxyStore>(std::move(configFolder));
}

} // namespace orvex::platform
