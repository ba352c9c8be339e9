#include "agent/interface_source.h"

#include <asio.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace orvex::companion {

namespace {

// A route netlink socket subscribed to link and address changes; what the
// messages say is not read, each one only asks for a re-read.
class NetlinkWatch : public InterfaceWatch
{
public:
    explicit NetlinkWatch(asio::any_io_executor executor) : m_socket(executor) {}

    void start(std::function<void()> changed) override
    {
        m_changed = std::move(changed);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        const asio::generic::raw_protocol protocol(AF_NETLINK, NETLINK_ROUTE);
        std::error_code error;
        m_socket.open(protocol, error);
        if (!error)
            m_socket.bind(asio::generic::raw_protocol::endpoint(&local, sizeof local), error);
        if (error) {
            m_socket.close(error);
            return;
        }
        receive();
    }

private:
    void receive()
    {
        m_socket.async_receive(asio::buffer(m_buffer), [this](const std::error_code &error, std::size_t) {
            // An overrun (ENOBUFS) means changes were lost: a re-read covers them too.
            // Any other failure ends the watch; the timer goes on re-reading.
            if (error && error != std::errc::no_buffer_space)
                return;
            m_changed();
            receive();
        });
    }

    asio::generic::raw_protocol::socket m_socket;
    std::array<char, 8192> m_buffer{};
    std::function<void()> m_changed;
};

} // namespace

std::unique_ptr<InterfaceWatch> systemInterfaceWatch(asio::any_io_executor executor)
{
    return std::make_unique<NetlinkWatch>(std::move(executor));
}

} // namespace orvex::companion
