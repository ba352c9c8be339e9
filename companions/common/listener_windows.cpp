/*
 * Sets SO_EXCLUSIVEADDRUSE through asio's generic boolean socket option; a failure is left in
 * error.
 */
#include "common/listener.h"

#include <winsock2.h>

namespace orvex::companion {

void claimAddress(asio::ip::tcp::acceptor &acceptor, std::error_code &error)
{
    using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(ExclusiveAddressUse(true), error);
}

} // namespace orvex::companion
