#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <string>

namespace orvex::companion {

// A listener on "address:port" (an IP address, never a name), taken for this
// program alone. A port it cannot have throws "cannot bind ADDRESS: reason":
// the app recognises a failed start by "bind" in the last error line.
asio::ip::tcp::acceptor bindListener(asio::io_context &io, const std::string &address);

// The socket option that makes the port this program's alone, set before
// bind. Linux: SO_REUSEADDR, so a restart binds at once beside the last
// run's connections in TIME_WAIT; without SO_REUSEPORT no other socket may
// listen on the port. Windows: SO_EXCLUSIVEADDRUSE, so no other program,
// whatever its account or options, binds the address beside this one and
// receives part of the user's connections (Windows' SO_REUSEADDR would allow
// exactly that).
void claimAddress(asio::ip::tcp::acceptor &acceptor, std::error_code &error);

} // namespace orvex::companion
