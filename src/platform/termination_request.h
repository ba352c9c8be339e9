#pragma once

#include <QObject>

#include <memory>

namespace orvex::platform {

// Requests from outside to end the program, delivered on the event loop:
// SIGTERM and SIGINT here, Ctrl+C and Ctrl+Break in the console on Windows
// (where the session's end arrives through the application instead).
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
