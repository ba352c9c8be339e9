/*
 * Two linked ends of an in-process method channel, each calling the other's handler. WindowChannel
 * creates both ends, points each at the other and lends both its own name by reference.
 * invokeMethod checks that the arguments are made only of channel values, waits one event-loop
 * turn, then runs the peer's current handler and returns its reply. send makes the same call
 * without awaiting it and swallows any failure. MethodReply carries the outcome as success, error
 * or not implemented.
 */
#include "channel/window_channel.h"

#include "core/errors.h"

#include <QByteArray>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <qcoro/qcorotimer.h>

#include <chrono>

namespace orvex {

MethodReply MethodReply::success(QVariant value)
{
    MethodReply reply;
    reply.kind = Kind::Success;
    reply.value = std::move(value);
    return reply;
}

MethodReply MethodReply::error(QString code, QString message, QVariant details)
{
    MethodReply reply;
    reply.kind = Kind::Error;
    reply.errorCode = std::move(code);
    reply.errorMessage = std::move(message);
    reply.errorDetails = std::move(details);
    return reply;
}

MethodReply MethodReply::notImplemented()
{
    // A default-built reply already has kind NotImplemented and empty fields.
    return MethodReply{};
}

bool isChannelValue(const QVariant &value)
{
    // An invalid QVariant means "no argument" and is accepted.
    if (!value.isValid())
        return true;
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Int:
    case QMetaType::QByteArray:
        return true;
    // Maps are checked recursively, so a nested map must hold only channel values at every depth;
    // a list, a bool or a double anywhere fails.
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (!isChannelValue(it.value()))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

void WindowChannelEnd::setMethodCallHandler(MethodHandler handler)
{
    m_handler = std::move(handler);
}

QCoro::Task<MethodReply> WindowChannelEnd::invokeMethod(QString method, QVariant arguments)
{
    if (!isChannelValue(arguments))
        throw PlainError(QStringLiteral("Invalid argument for method %1 on channel %2: only text, 32-bit integers, byte arrays and maps can be sent.")
                             .arg(method, m_channelName));

    // Like a message between two engines: the receiver runs on a later turn.
    QTimer turn;
    turn.setSingleShot(true);
    turn.start(std::chrono::milliseconds{0});
    co_await turn;

    // This is checked only after the turn, so a handler set or removed in the meantime is the one
    // that counts.
    if (m_peer == nullptr || !m_peer->m_handler)
        throw PlainError(QStringLiteral("No handler for method %1 on channel %2.")
                             .arg(method, m_channelName));
    // Keep the handler alive even if the receiver replaces it while it runs.
    const MethodHandler handler = m_peer->m_handler;
    co_return co_await handler(std::move(method), std::move(arguments));
}

void WindowChannelEnd::send(QString method, QVariant arguments)
{
    // The returned task is dropped, so send does not wait for the call; the lambda holds this, so
    // the end must still exist when the call resumes.
    [](WindowChannelEnd *self, QString method, QVariant arguments) -> QCoro::Task<> {
        try {
            co_await self->invokeMethod(std::move(method), std::move(arguments));
        } catch (...) {
            // Nobody waits for this reply; a missing receiver is no one's failure.
        }
    }(this, std::move(method), std::move(arguments));
}

WindowChannel::WindowChannel(QString name, QObject *parent)
    : QObject(parent)
    , m_name(std::move(name))
    , m_library(new WindowChannelEnd(m_name))
    , m_shell(new WindowChannelEnd(m_name))
{
    // Each end keeps a reference to m_name and a raw pointer to its peer, and both stay valid only
    // while this channel exists.
    m_library->m_peer = m_shell.get();
    m_shell->m_peer = m_library.get();
}

WindowChannel::~WindowChannel() = default;

} // namespace orvex
