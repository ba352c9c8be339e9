#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace orvex {

// The reply to a method call: success with an optional value, an error with
// code, message and details, or "not implemented".
struct MethodReply
{
    enum class Kind { Success, Error, NotImplemented };

    Kind kind = Kind::NotImplemented;
    QVariant value;          // success: the value, or invalid for none
    QString errorCode;       // error only
    QString errorMessage;    // error only
    QVariant errorDetails;   // error only; invalid for none

    static MethodReply success(QVariant value = {});
    static MethodReply error(QString code, QString message, QVariant details = {});
    static MethodReply notImplemented();
};

using MethodHandler = std::function<QCoro::Task<MethodReply>(QString method, QVariant arguments)>;

// True when `value` is made only of the channel's types: none (an invalid
// QVariant), text, 32-bit integer, byte array, or a map of text keys to such
// values.
bool isChannelValue(const QVariant &value);

class WindowChannel;

// One side of the channel. It answers the other side's calls with its handler
// and calls the other side's handler.
class WindowChannelEnd
{
public:
    // Replaces this side's handler; an empty handler removes it.
    void setMethodCallHandler(MethodHandler handler);
    bool hasMethodCallHandler() const { return static_cast<bool>(m_handler); }

    // Calls `method` on the other side and returns its reply. Delivery is
    // asynchronous: the other side's handler runs on a later turn of the event
    // loop, never inside this call. Throws PlainError when the arguments are
    // not channel values or when the other side has no handler.
    QCoro::Task<MethodReply> invokeMethod(QString method, QVariant arguments = {});

    // Calls `method` on the other side without waiting for, or looking at,
    // the reply (the shell's notifications to the library).
    void send(QString method, QVariant arguments = {});

    const QString &channelName() const { return m_channelName; }

private:
    friend class WindowChannel;
    explicit WindowChannelEnd(const QString &channelName) : m_channelName(channelName) {}

    const QString &m_channelName;
    WindowChannelEnd *m_peer = nullptr;
    MethodHandler m_handler;
};

// The window channel between the library and the shell, both in one process.
// The library owns it; the shell is given a reference.
class WindowChannel : public QObject
{
    Q_OBJECT

public:
    // Lives as long as the process: replies still on their way hold its ends.
    explicit WindowChannel(QString name, QObject *parent = nullptr);
    ~WindowChannel() override;

    const QString &name() const { return m_name; }
    WindowChannelEnd &library() { return *m_library; }
    WindowChannelEnd &shell() { return *m_shell; }

private:
    QString m_name;
    std::unique_ptr<WindowChannelEnd> m_library;
    std::unique_ptr<WindowChannelEnd> m_shell;
};

} // namespace orvex
