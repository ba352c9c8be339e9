#pragma once

#include <asio/ip/tcp.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace orvex::companion {

// Whether the programs at the other ends of loopback connections run as the
// same operating-system user as this one. Other users of the machine must
// not send their traffic out under this user's device, nor see it. Linux
// looks each peer's socket up in /proc/net/tcp and tcp6 by the connection's
// address pair; Windows asks GetExtendedTcpTable for the owning process and
// compares the user of its token. An owner that cannot be found counts as another user.
// The sockets are judged together: one read of the tables serves a burst.
// Development builds may serve peers whose owner cannot be found: Wine names
// no owner of any connection (ORVEX_CLIENT_SERVE_UNOWNED_PEERS).
enum class UnknownOwner { Refused, Served };
std::vector<bool> peersAreThisUser(const std::vector<asio::ip::tcp::socket> &sockets,
                                   UnknownOwner unowned = UnknownOwner::Refused);

// One socket of /proc/net/tcp or tcp6.
struct ProcNetTcpEntry
{
    asio::ip::tcp::endpoint local;
    asio::ip::tcp::endpoint remote;
    unsigned int owner = 0;
};

// A line of /proc/net/tcp or tcp6; none for the heading or anything else.
std::optional<ProcNetTcpEntry> parseProcNetTcpLine(std::string_view line);

} // namespace orvex::companion
