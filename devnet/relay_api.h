#pragma once

#include "http_exchange.h"
#include "relay_state.h"
#include "update_offer.h"

#include <optional>

namespace orvex::devnet {

// The relay's HTTPS API: devices, exits, community consent, network
// verdicts, update offers and the offered installer's download.
class RelayApi
{
public:
    RelayApi(RelayState &state, std::optional<UpdateOffer> offer, unsigned short apiPort);

    HttpResponse handle(const HttpRequest &request);

private:
    HttpResponse registerDevice(const HttpRequest &request);
    HttpResponse listExits(const std::string &consumerToken);
    HttpResponse community(const Device &device);
    HttpResponse acceptConsent(const HttpRequest &request, Device &device);
    HttpResponse networkReport(const HttpRequest &request);
    HttpResponse updateOffer(const HttpRequest &request);

    RelayState &m_state;
    std::optional<UpdateOffer> m_offer;
    unsigned short m_apiPort;
};

} // namespace orvex::devnet
