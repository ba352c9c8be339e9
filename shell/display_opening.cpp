/*
 * Holds back Qt's messages while the display is opened. A process-wide handler copies each
 * non-fatal message into a list under a mutex. A fatal message prints one fixed line and ends the
 * process at once. The destructor puts the earlier handler back and passes the held messages to it
 * in the order they came.
 */
#include "display_opening.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace orvex::shell {

namespace {

// QMessageLogContext holds only pointers, so its strings are copied here to outlive the call.
struct HeldMessage
{
    QtMsgType type;
    QString text;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
};

// A null array goes back as a null pointer, so a message without a file is replayed without one
// rather than with "".
const char *orNull(const QByteArray &text)
{
    return text.isNull() ? nullptr : text.constData();
}

// Qt may report from threads of its own (D-Bus, input) while the application starts.
std::mutex heldLock;
std::vector<HeldMessage> held;
QByteArray fatalLine;
QtMessageHandler previousHandler = nullptr;

void holdOrEnd(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        // Nothing has started yet: no window, no companion, no changed setting.
        std::fprintf(stderr, "%s\n", fatalLine.constData());
        std::fflush(stderr);
        // _Exit runs no atexit handlers or destructors, so nothing further runs before exit code
        // 1.
        std::_Exit(1);
    }
    const std::lock_guard<std::mutex> guard(heldLock);
    held.push_back({type, text, QByteArray(context.file), context.line, QByteArray(context.function),
                    QByteArray(context.category)});
}

} // namespace

DisplayOpening::DisplayOpening(const QString &reason)
{
    fatalLine = (QStringLiteral("OrvexProxy needs a graphical desktop session: ") + reason).toLocal8Bit();
    previousHandler = qInstallMessageHandler(holdOrEnd);
}

DisplayOpening::~DisplayOpening()
{
    // The earlier handler is put back before the replay, so messages that come during it go
    // straight to that handler.
    qInstallMessageHandler(previousHandler);
    std::vector<HeldMessage> messages;
    {
        const std::lock_guard<std::mutex> guard(heldLock);
        // The list is swapped out under the lock, so the replay runs without holding it and the
        // shared list is left empty.
        messages.swap(held);
    }
    for (const HeldMessage &message : messages) {
        const QMessageLogContext context(orNull(message.file), message.line, orNull(message.function),
                                         orNull(message.category));
        previousHandler(message.type, context, message.text);
    }
}

} // namespace orvex::shell
