#pragma once

#include <asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

namespace orvex::companion {

// Whether the program at the other end of a loopback connection runs as
// the same operating-system user as this one. Other users of the machine
// must not send their traffic out under this user's device, nor see it.
// Linux looks the peer's socket up in /proc/net/tcp and tcp6 by the
// connection's address pair; Windows will ask GetExtendedTcpTable for the
// owning process and compare its user. An owner that cannot be found counts
// as another user.
bool peerIsThisUser(const asio::ip::tcp::socket &socket);

// The owner's user id in one line of /proc/net/tcp or tcp6 when the line
// describes the socket with this local and remote endpoint; none otherwise.
std::optional<unsigned int> procNetTcpOwner(std::string_view line, const asio::ip::tcp::endpoint &local,
                                            const asio::ip::tcp::endpoint &remote);

} // namespace orvex::companion
