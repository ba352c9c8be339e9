#pragma once

#include "agent/home_network.h"

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace orvex::companion {

// Where the agent learns this machine's interface addresses. The system's
// source is the real one; a test hands the policy a home network of its own.
class InterfaceSource
{
public:
    virtual ~InterfaceSource() = default;
    // Every address of every interface that is up, with its on-link prefix length.
    virtual std::vector<InterfaceAddress> read() = 0;
};

// Tells when the interfaces or their addresses may have changed. It only
// says "read again": a missed or merged notice costs nothing but a later
// re-read, and the agent re-reads on a timer as well.
class InterfaceWatch
{
public:
    virtual ~InterfaceWatch() = default;
    // Calls changed on the agent's executor after each change, until destroyed.
    virtual void start(std::function<void()> changed) = 0;
};

// This system's interfaces (getifaddrs here; GetAdaptersAddresses on Windows).
std::unique_ptr<InterfaceSource> systemInterfaceSource();
// This system's change notices (a netlink route socket on Linux;
// NotifyIpInterfaceChange on Windows). Null where the system offers none:
// the timer alone then keeps the addresses current.
std::unique_ptr<InterfaceWatch> systemInterfaceWatch(asio::any_io_executor executor);

} // namespace orvex::companion
