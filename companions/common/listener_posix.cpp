/*
 * Sets SO_REUSEADDR before bind; a failure is left in error for bindListener.
 */
#include "common/listener.h"

namespace orvex::companion {

void claimAddress(asio::ip::tcp::acceptor &acceptor, std::error_code &error)
{
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
}

} // namespace orvex::companion
