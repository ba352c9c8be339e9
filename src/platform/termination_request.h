#pragma once

#include <QObject>

#include <chrono>

#include <memory>

namespace orvex::platform {

// Requests from outside to end the program, delivered on the event loop:
// SIGTERM and SIGINT here; on Windows the console's Ctrl+C, Ctrl+Break, close,
// logoff and shutdown events (the session's end also arrives through the
// application).
class TerminationRequest : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The orderly end is over. A request after which the system ends the
    // process anyway (Windows: console closed, logoff, shutdown) is held until
    // then, at most the wait given to watchTerminationRequests.
    virtual void endFinished() {}

signals:
    void requested();
};

// Only one may exist per process.
std::unique_ptr<TerminationRequest> watchTerminationRequests(std::chrono::milliseconds endWait);

} // namespace orvex::platform
