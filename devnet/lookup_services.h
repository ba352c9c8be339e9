#pragma once

#include "devnet_config.h"
#include "http_exchange.h"

#include <optional>

namespace orvex::devnet {

// The IP information stand-in: /json/ (the caller's network, or the address
// the network is told to pretend to be) and /json/<address>.
HttpResponse ipInformation(const DevnetConfig &config, const std::optional<std::string> &ownAddress,
                           const HttpRequest &request);

// The address echo stand-in: the caller's address as text.
HttpResponse addressEcho(const HttpRequest &request);

} // namespace orvex::devnet
