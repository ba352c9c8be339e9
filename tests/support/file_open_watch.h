/*
 * Watches one folder through Linux inotify and collects the names of files opened inside it by any
 * process. The constructor starts the watch, opened() drains queued events without blocking into a
 * running list, and closing the descriptor in the destructor ends the watch.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace orvex::test {

// Records which files of one folder were opened, by anyone, from now on.
class FileOpenWatch
{
public:
    explicit FileOpenWatch(const QString &folder)
        : m_descriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // When inotify_init1 fails, no watch is added, m_watch stays -1 and watching() answers
        // false.
        if (m_descriptor >= 0)
            m_watch = inotify_add_watch(m_descriptor, QFile::encodeName(folder).constData(), IN_OPEN);
    }
    ~FileOpenWatch()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    // A copy would close the same descriptor twice.
    FileOpenWatch(const FileOpenWatch &) = delete;
    FileOpenWatch &operator=(const FileOpenWatch &) = delete;

    bool watching() const { return m_descriptor >= 0 && m_watch >= 0; }

    // Names opened since the watch began.
    QStringList opened()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            // The descriptor is non-blocking, so once the queue is empty read fails instead of
            // waiting, which ends the loop.
            const ssize_t length = ::read(m_descriptor, buffer, sizeof(buffer));
            if (length <= 0)
                break;
            for (ssize_t offset = 0; offset < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                if (event->len > 0)
                    m_opened.append(QFile::decodeName(QByteArray(event->name)));
                // Each record is a fixed header followed by len name bytes; opens of the folder
                // itself carry no name.
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return m_opened;
    }

private:
    int m_descriptor;
    int m_watch = -1;
    QStringList m_opened;
};

} // namespace orvex::test
