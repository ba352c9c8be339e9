#include "platform/termination_request.h"

namespace orvex::platform {

namespace {

// The session's end reaches the application as a window message; there is
// no signal to watch.
class NoTerminationRequest final : public TerminationRequest
{
};

} // namespace

std::unique_ptr<TerminationRequest> watchTerminationRequests()
{
    return std::make_unique<NoTerminationRequest>();
}

} // namespace orvex::platform
