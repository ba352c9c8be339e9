/*
 * Builds the shared value records from parsed JSON: the relay's exit list, the community sharing
 * status, network verdicts from either an IP information answer or the relay, and the user's
 * stored preferences. Each parser starts from a default-constructed record and fills only the
 * fields the record keeps. The relay-side parsers throw a TypeError for a non-object through
 * expectObject, while the preferences path catches every failure and falls back to one shared
 * default. The with... methods copy the record and replace a few fields, leaving the original as
 * it was.
 */
#include "models/exit_node.h"

#include "core/errors.h"

namespace orvex {

namespace {

// Throws a TypeError naming both the record and the JSON type actually found, so a list holding an
// array where an exit belongs fails with a message that names the exit.
void expectObject(const Json &value, const char *what)
{
    if (!value.is_object())
        throw TypeError(QStringLiteral("%1 is %2, expected an object")
                            .arg(QString::fromLatin1(what), QString::fromLatin1(value.type_name())));
}

} // namespace

ExitNode ExitNode::fromJson(const Json &object)
{
    // Checked before any member is read, so the message for a non-object names the record rather
    // than one of its members.
    expectObject(object, "exit");
    // Members the record does not keep are still checked: a wrongly typed
    // member fails the whole list.
    json::expectType(object, "id", Json::value_t::string);
    json::expectType(object, "name", Json::value_t::string);
    ExitNode exit;
    // Upper-cased so that "de" and "DE" from the relay give equal records under the defaulted
    // operator==.
    exit.country = json::text(object, "country").toUpper();
    exit.countryName = json::text(object, "country_name");
    exit.city = json::text(object, "city");
    exit.locationLabel = json::text(object, "location_label");
    json::expectType(object, "active_sessions", Json::value_t::number_float);
    json::expectType(object, "bytes_to_internet", Json::value_t::number_float);
    json::expectType(object, "bytes_from_internet", Json::value_t::number_float);
    json::expectType(object, "geo_verified", Json::value_t::boolean);
    json::expectType(object, "managed", Json::value_t::boolean);
    json::expectType(object, "max_connections", Json::value_t::number_float);
    return exit;
}

QList<ExitNode> ExitNode::listFromJson(const Json &answer)
{
    // The type is checked before the walk, so a wrongly typed "exits" member throws instead of
    // quietly giving an empty list.
    json::expectType(answer, "exits", Json::value_t::array);
    QList<ExitNode> exits;
    const Json &list = json::member(answer, "exits");
    // Only a real array is walked; anything expectType let through yields an empty list.
    if (list.is_array()) {
        exits.reserve(static_cast<qsizetype>(list.size()));
        // An exception from any element leaves the loop and drops the exits already built, so the
        // caller never gets a partial list.
        for (const Json &element : list)
            exits.append(ExitNode::fromJson(element));
    }
    return exits;
}

CommunityStatus CommunityStatus::fromJson(const Json &object)
{
    expectObject(object, "community status");
    CommunityStatus status;
    status.requiredConsentVersion = json::text(object, "required_consent_version");
    status.consentAccepted = json::isTrue(object, "consent_accepted");
    status.sharingActive = json::isTrue(object, "sharing_active");
    // Read as an integer and stored as-is; nothing in these files acts on it.
    status.maxConnections = json::integer(object, "max_connections");
    return status;
}

// Shared by failedLookup and the refusals in fromIpApi, so both give the same text; fromJson takes
// the relay's own reason instead.
const QString NetworkEligibility::kRefusedReason =
    QStringLiteral("Please use a home or mobile network. VPNs and data centers are not allowed.");

CommunityStatus CommunityStatus::withSharingActive(bool active) const
{
    CommunityStatus copy = *this;
    copy.sharingActive = active;
    return copy;
}

// eligible stays false and publicIp stays empty from the default construction; only the type and
// reason are set.
NetworkEligibility NetworkEligibility::failedLookup()
{
    NetworkEligibility failed;
    failed.connectionType = QStringLiteral("Unknown");
    failed.reason = kRefusedReason;
    return failed;
}

NetworkEligibility NetworkEligibility::fromIpApi(const Json &object)
{
    const Json &status = json::member(object, "status");
    // A missing status, a non-string status or any text other than "success" counts as a failed
    // lookup, and none of the answer's other fields are kept.
    if (!status.is_string() || status.get<std::string>() != "success")
        return failedLookup();
    const bool mobile = json::isTrue(object, "mobile");
    const bool proxy = json::isTrue(object, "proxy");
    const bool hosting = json::isTrue(object, "hosting");
    NetworkEligibility result;
    // Only proxy and hosting decide eligibility; mobile only affects the label. For example,
    // mobile true with proxy and hosting false gives eligible "Mobile", while hosting and proxy
    // both true give ineligible "Data center".
    result.eligible = !proxy && !hosting;
    // First match wins: a mobile network that is also a proxy is a proxy.
    if (hosting)
        result.connectionType = QStringLiteral("Data center");
    else if (proxy)
        result.connectionType = QStringLiteral("Proxy");
    else if (mobile)
        result.connectionType = QStringLiteral("Mobile");
    else
        result.connectionType = QStringLiteral("Residential");
    // Keeps the rule that reason is empty exactly when the network is eligible.
    result.reason = result.eligible ? QString() : kRefusedReason;
    result.publicIp = json::text(object, "query");
    result.isp = json::text(object, "isp");
    result.country = json::text(object, "country");
    // Kept as the answer gives it, unlike ExitNode::country, which is upper-cased.
    result.countryCode = json::text(object, "countryCode");
    result.city = json::text(object, "city");
    return result;
}

// The location fields stay empty here; withLocation is how a copy of the verdict gains them.
NetworkEligibility NetworkEligibility::fromJson(const Json &object)
{
    expectObject(object, "network verdict");
    NetworkEligibility result;
    result.eligible = json::isTrue(object, "eligible");
    result.publicIp = json::text(object, "public_ip");
    result.connectionType = json::text(object, "connection_type");
    result.reason = json::text(object, "reason");
    result.isp = json::text(object, "isp");
    return result;
}

NetworkEligibility NetworkEligibility::withLocation(const QString &newCity, const QString &newCountry,
                                                    const QString &newCountryCode) const
{
    NetworkEligibility copy = *this;
    copy.city = newCity;
    copy.country = newCountry;
    copy.countryCode = newCountryCode;
    return copy;
}

const AppPreferences &AppPreferences::defaults()
{
    // A function-local static is built once on first use and returned by reference, so every
    // caller sees the same object; fromFile returns copies of it.
    static const AppPreferences value;
    return value;
}

// Unlike the relay parsers there is no object check here; fromFile performs it before calling.
AppPreferences AppPreferences::fromJson(const Json &object)
{
    AppPreferences preferences;
    preferences.selectedLocationKey = json::text(object, "selected_location_key");
    preferences.resumeConnection = json::isTrue(object, "resume_connection");
    return preferences;
}

AppPreferences AppPreferences::fromFile(const QByteArray &content)
{
    // The try covers both parsing and fromJson, so any exception from either yields the defaults.
    try {
        const Json value = json::parse(content);
        // Valid JSON that is not an object, such as an array or a bare number, also reads as the
        // defaults.
        if (!value.is_object())
            return defaults();
        return fromJson(value);
    } catch (...) {
        // A damaged file reads as no choice at all; the next write replaces it.
        return defaults();
    }
}

Json AppPreferences::toJson() const
{
    // Writes exactly the two keys fromJson reads, so a written file reads back through fromFile
    // under the same names.
    Json object = Json::object();
    object["selected_location_key"] = json::toStd(selectedLocationKey);
    object["resume_connection"] = resumeConnection;
    return object;
}

} // namespace orvex
