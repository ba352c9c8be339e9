/*
 * Answers two small HTTP lookups using only the devnet configuration and the request.
 * ipInformation describes the configured network of an address as JSON, and addressEcho returns
 * the caller's own address as text. Neither keeps state between requests.
 */
#include "lookup_services.h"

#include <nlohmann/json.hpp>

namespace orvex::devnet {

HttpResponse ipInformation(const DevnetConfig &config, const std::optional<std::string> &ownAddress,
                           const HttpRequest &request)
{
    const std::string prefix = "/json/";
    if (request.method != "GET" || request.path.rfind(prefix, 0) != 0)
        return HttpResponse::json(404, R"({"status":"fail","message":"not found"})");
    std::string address = request.path.substr(prefix.size());
    // A bare "/json/" describes the own-address option when it is set, and otherwise the peer the
    // connection came from.
    if (address.empty())
        address = ownAddress.value_or(request.peer.to_string());
    const NetworkEntry *network = config.networkAt(address);
    // An address with no configured network still gets HTTP 200, with status "fail", so callers
    // must read the status field and not the HTTP code.
    if (!network)
        return HttpResponse::json(
            200, nlohmann::ordered_json{{"status", "fail"}, {"message", "reserved range"}, {"query", address}}.dump());
    return HttpResponse::json(200, nlohmann::ordered_json{{"status", "success"},
                                                          {"message", ""},
                                                          {"country", network->country},
                                                          {"countryCode", network->countryCode},
                                                          {"city", network->city},
                                                          {"isp", network->isp},
                                                          {"mobile", network->connection == "mobile"},
                                                          {"proxy", network->connection == "proxy"},
                                                          {"hosting", network->connection == "hosting"},
                                                          {"query", address}}
                                           .dump());
}

HttpResponse addressEcho(const HttpRequest &request)
{
    if (request.method != "GET")
        return HttpResponse::text(405, "GET only\n");
    asio::ip::address peer = request.peer;
    // An IPv4 peer on a dual-stack socket shows up as, say, ::ffff:127.0.0.1. It is unmapped so
    // that the echo reads 127.0.0.1.
    if (peer.is_v6() && peer.to_v6().is_v4_mapped())
        peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
    return HttpResponse::text(200, peer.to_string() + "\n");
}

} // namespace orvex::devnet
