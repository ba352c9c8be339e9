#include "models/exit_node.h"

namespace orvex {

const QString NetworkEligibility::kRefusedReason =
    QStringLiteral("Please use a home or mobile network. VPNs and data centers are not allowed.");

CommunityStatus CommunityStatus::withSharingActive(bool active) const
{
    CommunityStatus copy = *this;
    copy.sharingActive = active;
    return copy;
}

NetworkEligibility NetworkEligibility::failedLookup()
{
    NetworkEligibility failed;
    failed.connectionType = QStringLiteral("Unknown");
    failed.reason = kRefusedReason;
    return failed;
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
    static const AppPreferences value;
    return value;
}

AppPreferences AppPreferences::fromJson(const Json &object)
{
    AppPreferences preferences;
    preferences.selectedLocationKey = json::text(object, "selected_location_key");
    preferences.resumeConnection = json::isTrue(object, "resume_connection");
    return preferences;
}

Json AppPreferences::toJson() const
{
    Json object = Json::object();
    object["selected_location_key"] = json::toStd(selectedLocationKey);
    object["resume_connection"] = resumeConnection;
    return object;
}

} // namespace orvex
