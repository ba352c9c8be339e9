#pragma once

#include <QObject>

#include <memory>

namespace orvex::platform {

// Requests from outside to end the program: SIGTERM and SIGINT here,
// delivered on the event loop. On Windows the session's end arrives through
// the application instead, so this never fires there.
class TerminationRequest : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void requested();
};

// Only one may exist per process.
std::unique_ptr<TerminationRequest> watchTerminationRequests();

} // namespace orvex::platform
