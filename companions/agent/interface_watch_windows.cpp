#include "agent/interface_source.h"

#include <asio/post.hpp>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

namespace orvex::companion {

namespace {

// Interfaces that come, go or change (NotifyIpInterfaceChange) and addresses
// that come or go on them (NotifyUnicastIpAddressChange). The system calls
// from a thread of its own: each call only posts "read again" to the agent's
// executor. Cancelling waits for a call in progress, so none runs after the
// watch is gone.
class IpHelperWatch : public InterfaceWatch
{
public:
    explicit IpHelperWatch(asio::any_io_executor executor) : m_executor(std::move(executor)) {}
    ~IpHelperWatch() override
    {
        if (m_interfaces)
            ::CancelMibChangeNotify2(m_interfaces);
        if (m_addresses)
            ::CancelMibChangeNotify2(m_addresses);
    }

    void start(std::function<void()> changed) override
    {
        m_changed = std::move(changed);
        // Where the system refuses a notice, the timer alone keeps the addresses current.
        if (::NotifyIpInterfaceChange(AF_UNSPEC, &IpHelperWatch::onInterface, this, FALSE, &m_interfaces) != NO_ERROR)
            m_interfaces = nullptr;
        if (::NotifyUnicastIpAddressChange(AF_UNSPEC, &IpHelperWatch::onAddress, this, FALSE, &m_addresses)
            != NO_ERROR)
            m_addresses = nullptr;
    }

private:
    static void WINAPI onInterface(void *context, MIB_IPINTERFACE_ROW *, MIB_NOTIFICATION_TYPE)
    {
        static_cast<IpHelperWatch *>(context)->notify();
    }
    static void WINAPI onAddress(void *context, MIB_UNICASTIPADDRESS_ROW *, MIB_NOTIFICATION_TYPE)
    {
        static_cast<IpHelperWatch *>(context)->notify();
    }
    void notify() { asio::post(m_executor, m_changed); }

    asio::any_io_executor m_executor;
    std::function<void()> m_changed;
    HANDLE m_interfaces = nullptr;
    HANDLE m_addresses = nullptr;
};

} // namespace

std::unique_ptr<InterfaceWatch> systemInterfaceWatch(asio::any_io_executor executor)
{
    return std::make_unique<IpHelperWatch>(std::move(executor));
}

} // namespace orvex::companion
