#pragma once

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QPair>
#include <QString>

namespace orvex::test {

// A user of its own for one test: HOME, the XDG folders and TMPDIR under
// `folder`, so nothing the product or a child process writes lands in this
// machine's real ones. The earlier values come back at the end.
class UserFolders
{
public:
    explicit UserFolders(const QString &folder)
        : m_folder(folder)
    {
        set("HOME", QStringLiteral("home"));
        set("XDG_CONFIG_HOME", QStringLiteral("home/.config"));
        set("XDG_DATA_HOME", QStringLiteral("home/.local/share"));
        set("XDG_STATE_HOME", QStringLiteral("home/.local/state"));
        set("XDG_CACHE_HOME", QStringLiteral("home/.cache"));
        set("TMPDIR", QStringLiteral("tmp"));
    }
    ~UserFolders()
    {
        for (const auto &[name, value] : m_saved) {
            if (value.isNull())
                qunsetenv(name.constData());
            else
                qputenv(name.constData(), value);
        }
    }
    UserFolders(const UserFolders &) = delete;
    UserFolders &operator=(const UserFolders &) = delete;

    // XDG_CONFIG_HOME of this user.
    QString configFolder() const { return QDir(m_folder).filePath(QStringLiteral("home/.config")); }

private:
    void set(const char *name, const QString &relative)
    {
        const QString path = QDir(m_folder).filePath(relative);
        QDir().mkpath(path);
        m_saved.append({QByteArray(name), qgetenv(name)});
        qputenv(name, path.toLocal8Bit());
    }

    QString m_folder;
    QList<QPair<QByteArray, QByteArray>> m_saved;
};

} // namespace orvex::test
