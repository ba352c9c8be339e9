/*
 * Finds the process owning each loopback socket's peer in the system's TCP tables and compares the
 * user SID of its token with this process's own. The IPv4 and IPv6 tables are read once per call
 * into one list, IPv4-mapped addresses folded to IPv4; each owning process is opened at most once
 * per call, its SID cached by process id.
 */
#include "common/peer_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <map>

namespace orvex::companion {

namespace {

// IPv4-mapped addresses stand for their IPv4 address: a dual-stack socket's
// IPv4 connection is in the IPv4 table.
asio::ip::tcp::endpoint plain(asio::ip::tcp::endpoint endpoint)
{
    if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped())
        endpoint.address(asio::ip::make_address_v4(asio::ip::v4_mapped, endpoint.address().to_v6()));
    return endpoint;
}

unsigned short portOf(DWORD tablePort)
{
    // The table keeps the port in network byte order in the low 16 bits of a DWORD; ntohs gives
    // the host value.
    return ntohs(static_cast<u_short>(tablePort));
}

asio::ip::tcp::endpoint endpointV4(DWORD address, DWORD port)
{
    asio::ip::address_v4::bytes_type bytes{};
    std::memcpy(bytes.data(), &address, 4);
    return {asio::ip::address_v4(bytes), portOf(port)};
}

asio::ip::tcp::endpoint endpointV6(const UCHAR (&address)[16], DWORD port)
{
    asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), address, 16);
    return {asio::ip::address_v6(bytes), portOf(port)};
}

// The connections of one address family with their owning processes.
std::vector<char> connectionTable(ULONG family)
{
    std::vector<char> table;
    DWORD size = 0;
    // The first call, with no buffer, fails with ERROR_INSUFFICIENT_BUFFER and reports the size
    // needed; four tries let the table grow in between. Any other error, or four shortfalls, gives
    // an empty table.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR)
            return table;
        if (result != ERROR_INSUFFICIENT_BUFFER)
            return {};
        // Connections come and go between the two calls: some room to spare.
        table.resize(size + 64 * sizeof(MIB_TCP6ROW_OWNER_PID));
        // The spare is counted in IPv6 rows, the larger kind, so it fits 64 rows of either table;
        // size tells the next call all the room there is.
        size = static_cast<DWORD>(table.size());
    }
    return {};
}

struct Connection
{
    asio::ip::tcp::endpoint local;
    asio::ip::tcp::endpoint remote;
    DWORD owner = 0;
};

std::vector<Connection> connections()
{
    std::vector<Connection> found;
    const std::vector<char> v4 = connectionTable(AF_INET);
    if (!v4.empty()) {
        const auto *table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID &row = table->table[i];
            found.push_back({endpointV4(row.dwLocalAddr, row.dwLocalPort), endpointV4(row.dwRemoteAddr, row.dwRemotePort),
                             row.dwOwningPid});
        }
    }
    const std::vector<char> v6 = connectionTable(AF_INET6);
    if (!v6.empty()) {
        const auto *table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID &row = table->table[i];
            found.push_back({plain(endpointV6(row.ucLocalAddr, row.dwLocalPort)),
                             plain(endpointV6(row.ucRemoteAddr, row.dwRemotePort)), row.dwOwningPid});
        }
    }
    return found;
}

// The user of a process's token, as its SID bytes; empty when it cannot be told.
std::vector<unsigned char> userOf(HANDLE process)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    // A call without a buffer only reports the size needed; a size of 0 means the token could not
    // be queried.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::vector<unsigned char> sid;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID user = reinterpret_cast<const TOKEN_USER *>(buffer.data())->User.Sid;
        if (::IsValidSid(user)) {
            // The SID lies inside buffer, which dies with this function, so its bytes are copied
            // out; SIDs are then compared byte for byte.
            const auto *bytes = static_cast<const unsigned char *>(user);
            sid.assign(bytes, bytes + ::GetLengthSid(user));
        }
    }
    ::CloseHandle(token);
    return sid;
}

std::vector<unsigned char> userOfProcess(DWORD processId)
{
    // Process 0 owns no connection of a program: it is what a table without owners says.
    if (processId == 0)
        return {};
    // Opening can fail, for instance for a process that has already ended; the user then comes
    // back empty.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process)
        return {};
    std::vector<unsigned char> user = userOf(process);
    ::CloseHandle(process);
    return user;
}

} // namespace

std::vector<bool> peersAreThisUser(const std::vector<asio::ip::tcp::socket> &sockets, UnknownOwner unowned)
{
    std::vector<bool> sameUser(sockets.size(), false);
    // If this process's own SID cannot be read, us is empty and every peer with a known owner is
    // refused.
    const std::vector<unsigned char> us = userOf(::GetCurrentProcess());
    const std::vector<Connection> table = connections();
    std::map<DWORD, std::vector<unsigned char>> users;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        std::error_code error;
        const asio::ip::tcp::endpoint ours = plain(sockets[i].local_endpoint(error));
        const asio::ip::tcp::endpoint peer = error ? asio::ip::tcp::endpoint() : plain(sockets[i].remote_endpoint(error));
        // A socket whose endpoints cannot be read stays refused, even when unowned peers are
        // served.
        if (error)
            continue;
        // The peer's connection is the one whose local end is our remote end and whose remote end is ours.
        std::optional<DWORD> owner;
        for (const Connection &connection : table)
            if (connection.local == peer && connection.remote == ours)
                owner = connection.owner;
        if (!owner || *owner == 0) {
            sameUser[i] = unowned == UnknownOwner::Served;
            continue;
        }
        auto user = users.find(*owner);
        if (user == users.end())
            user = users.emplace(*owner, userOfProcess(*owner)).first;
        // An owner whose user could not be read has an empty SID, which never equals a non-empty
        // us.
        sameUser[i] = !us.empty() && user->second == us;
    }
    return sameUser;
}

} // namespace orvex::companion
