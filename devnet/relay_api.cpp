/*
 * Routes relay API requests to handlers that read or change the shared RelayState and answer in
 * JSON. handle dispatches on method and path. Registration and the installer download need no
 * token, and every other route needs a bearer consumer token of a registered device. Once
 * requireUpdate is set, only the update check still answers normally. Handlers that change a
 * device call save, so the state file follows each change, and errors share one shape: an "error"
 * message and a "code".
 */
#include "relay_api.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace orvex::devnet {

namespace {

using Json = nlohmann::ordered_json;

// ordered_json keeps keys in the order written, so clients see fields in the order listed in each
// handler.
HttpResponse answer(int status, const Json &body)
{
    return HttpResponse::json(status, body.dump());
}

HttpResponse error(int status, const std::string &message, const std::string &code)
{
    return answer(status, Json{{"error", message}, {"code", code}});
}

// The body as a JSON object, or none for anything else.
std::optional<Json> jsonObject(const std::string &body)
{
    // Parsing with exceptions off yields a discarded value for bad input. Arrays, strings and
    // numbers are refused as well, so handlers only ever see objects.
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// A missing key and a non-string value both give an empty string, so handlers treat them the same
// as "".
std::string textMember(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string trim(std::string text)
{
    // Strips spaces, tabs and line ends at both edges: "  code7\n" becomes "code7", and all-blank
    // text becomes empty.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The prefix must be exactly "Bearer " with that case; anything else yields an empty token.
std::string bearerToken(const HttpRequest &request)
{
    const std::string header = request.header("authorization");
    const std::string prefix = "Bearer ";
    return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : std::string();
}

// Any value other than the three named, an empty one included, counts as "Residential" and is
// therefore eligible.
std::string connectionTypeName(const std::string &connection)
{
    if (connection == "hosting")
        return "Data center";
    if (connection == "proxy")
        return "Proxy";
    if (connection == "mobile")
        return "Mobile";
    return "Residential";
}

const char kIneligibleReason[] = "Please use a home or mobile network. VPNs and data centers are not allowed.";

} // namespace

RelayApi::RelayApi(RelayState &state, std::optional<UpdateOffer> offer, unsigned short apiPort)
    : m_state(state), m_offer(std::move(offer)), m_apiPort(apiPort)
{
}

HttpResponse RelayApi::handle(const HttpRequest &request)
{
    // Registration comes before the token check because a device has no token until it registers.
    if (request.method == "POST" && request.path == "/v1/devices/register")
        return registerDevice(request);
    // The download needs no token. It matches the download_url that updateOffer hands out and
    // exists only while an offer is configured.
    if (m_offer && request.method == "GET" && request.path == "/downloads/" + m_offer->fileName)
        return {200, "application/octet-stream", m_offer->installer};

    const std::string token = bearerToken(request);
    Device *device = m_state.deviceByConsumerToken(token);
    if (!device)
        return error(401, "This device is not registered with the relay.", "unauthorized");
    // The update check sits above the requireUpdate gate, so a device told to update can still
    // find the new installer.
    if (request.method == "GET" && request.path == "/v1/app/update")
        return updateOffer(request);
    if (m_state.requireUpdate)
        return error(426, "Please update OrvexProxy to keep using the network.", "update_required");
    if (request.method == "GET" && request.path == "/v1/exits")
        return listExits(token);
    if (request.method == "GET" && request.path == "/v1/community")
        return community(*device);
    if (request.method == "POST" && request.path == "/v1/community/consent")
        return acceptConsent(request, *device);
    if (request.method == "POST" && request.path == "/v1/network/report")
        return networkReport(request);
    return error(404, "Not found.", "not_found");
}

HttpResponse RelayApi::registerDevice(const HttpRequest &request)
{
    const std::optional<Json> body = jsonObject(request.body);
    if (!body)
        return error(400, "The request is not a JSON object.", "bad_request");
    const std::string inviteCode = trim(textMember(*body, "invite_code"));
    const std::string deviceName = trim(textMember(*body, "device_name"));
    const DevnetConfig &config = m_state.config();
    // The banned check uses the trimmed name and runs before the invite checks, so a banned device
    // is refused even with a valid code.
    if (std::find(config.bannedDeviceNames.begin(), config.bannedDeviceNames.end(), deviceName)
        != config.bannedDeviceNames.end())
        return error(403, "This device has been blocked from the network.", "device_banned");
    const bool knownCode =
        std::find(config.inviteCodes.begin(), config.inviteCodes.end(), inviteCode) != config.inviteCodes.end();
    // Example: with inviteRequired false, an empty code registers, while a code "abc" that is not
    // in inviteCodes is refused either way.
    if (inviteCode.empty() && config.inviteRequired)
        return error(403, "An invite code is required to activate this device.", "invite_required");
    if (!inviteCode.empty() && !knownCode)
        return error(403, "This invite code is not valid.", "invite_invalid");
    const Device &device = m_state.registerDevice(deviceName);
    m_state.save();
    return answer(201, Json{{"consumer_token", device.consumerToken}, {"contributor_token", device.contributorToken}});
}

HttpResponse RelayApi::listExits(const std::string &consumerToken)
{
    Json exits = Json::array();
    // A consumer never sees the exits it owns. The traffic counters are always 0, and managed
    // means the exit has no owner.
    for (const auto &agent : m_state.exitsFor(consumerToken)) {
        const NetworkEntry &network = agent->network;
        exits.push_back(Json{{"id", agent->exitId},
                             {"name", agent->exitId},
                             {"country", network.countryCode},
                             {"country_name", network.country},
                             {"city", network.city},
                             {"location_label", network.city + ", " + network.country},
                             {"active_sessions", agent->activeSessions},
                             {"bytes_to_internet", 0},
                             {"bytes_from_internet", 0},
                             {"geo_verified", true},
                             {"managed", agent->ownerConsumerToken.empty()},
                             {"max_connections", agent->maxConnections}});
    }
    return answer(200, Json{{"exits", exits}});
}

HttpResponse RelayApi::community(const Device &device)
{
    return answer(200, Json{{"required_consent_version", m_state.config().consentVersion},
                            {"consent_accepted", device.consentAccepted},
                            {"sharing_active", m_state.sharing(device)},
                            {"max_connections", 0}});
}

HttpResponse RelayApi::acceptConsent(const HttpRequest &request, Device &device)
{
    const std::optional<Json> body = jsonObject(request.body);
    if (!body)
        return error(400, "The request is not a JSON object.", "bad_request");
    // The token must be this device's own contributor token after trimming. The version must match
    // exactly, so any other consent_version gets 409.
    if (!sameToken(trim(textMember(*body, "contributor_token")), device.contributorToken))
        return error(403, "The contributor token does not belong to this device.", "token_mismatch");
    if (textMember(*body, "consent_version") != m_state.config().consentVersion)
        return error(409, "This consent version is not the current one.", "consent_outdated");
    const auto accepted = body->find("accepted");
    // Only a JSON true accepts. false, a missing key or the string "true" all record no consent,
    // and that is saved.
    device.consentAccepted = accepted != body->end() && *accepted == true;
    m_state.save();
    return community(device);
}

HttpResponse RelayApi::networkReport(const HttpRequest &request)
{
    const std::optional<Json> body = jsonObject(request.body);
    if (!body)
        return error(400, "The request is not a JSON object.", "bad_request");
    // The relay's own view of the address wins over what the device reports.
    const std::string address = textMember(*body, "public_ip");
    const NetworkEntry *known = m_state.config().networkAt(address);
    // The device's own connection_type and isp are used only when the configuration has no network
    // for the reported address.
    const std::string type = known ? connectionTypeName(known->connection) : textMember(*body, "connection_type");
    const bool eligible = type == "Residential" || type == "Mobile";
    return answer(200, Json{{"eligible", eligible},
                            {"public_ip", address},
                            {"connection_type", type},
                            {"reason", eligible ? "" : kIneligibleReason},
                            {"isp", known ? known->isp : textMember(*body, "isp")}});
}

HttpResponse RelayApi::updateOffer(const HttpRequest &request)
{
    // A 204 with an empty body means no update: there is no offer, the platform is not "windows",
    // or the device already reports the offered version.
    if (!m_offer || request.queryValue("platform") != "windows"
        || request.queryValue("current_version") == m_offer->version)
        return {204, "", ""};
    const std::string url = "https://" + m_state.config().relayHost + ":" + std::to_string(m_apiPort) + "/downloads/"
                          + m_offer->fileName;
    return answer(200, Json{{"version", m_offer->version},
                            {"download_url", url},
                            {"sha256", m_offer->sha256Hex},
                            {"signature", m_offer->signatureBase64},
                            {"size_bytes", m_offer->installer.size()},
                            {"release_notes", "A newer OrvexProxy from the local relay network."},
                            {"required", m_state.requireUpdate}});
}

} // namespace orvex::devnet
