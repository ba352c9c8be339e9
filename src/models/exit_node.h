#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

namespace orvex {

// The shared records. They are values: an operation that "changes" one
// makes a copy. Texts are never absent; where a source gives nothing they
// are empty.

// One exit of the relay, as the relay lists it.
struct ExitNode
{
    QString country;       // upper case; empty when the relay gave none
    QString countryName;
    QString city;
    QString locationLabel;

    static ExitNode fromJson(const Json &object);
    // The exits of the relay's answer, in its order: its "exits" array (missing
    // or null is none); any element that is not a valid exit fails them all.
    static QList<ExitNode> listFromJson(const Json &answer);
    friend bool operator==(const ExitNode &, const ExitNode &) = default;
};

// The result of registering the device; both tokens are non-empty.
struct DeviceRegistration
{
    QString consumerToken;
    QString contributorToken;

    friend bool operator==(const DeviceRegistration &, const DeviceRegistration &) = default;
};

// The device's standing in community sharing.
struct CommunityStatus
{
    QString requiredConsentVersion;
    bool consentAccepted = false;
    bool sharingActive = false;
    qint64 maxConnections = 0;   // carried, not acted on

    // The empty status: no version, nothing accepted or active, 0.
    static CommunityStatus empty() { return {}; }
    static CommunityStatus fromJson(const Json &object);
    CommunityStatus withSharingActive(bool active) const;
    friend bool operator==(const CommunityStatus &, const CommunityStatus &) = default;
};

// The classification of one network.
struct NetworkEligibility
{
    bool eligible = false;
    QString publicIp;          // empty when the lookup failed
    QString connectionType;    // "Residential", "Mobile", "Data center", "Proxy", "Unknown", or the relay's text
    QString reason;            // why the network is refused; empty when eligible
    QString isp;
    QString country;
    QString countryCode;
    QString city;

    static const QString kRefusedReason;
    // The result of a lookup that failed: not eligible, no address, "Unknown".
    static NetworkEligibility failedLookup();
    // Classification of an IP information answer.
    static NetworkEligibility fromIpApi(const Json &object);
    // The relay's verdict (without location).
    static NetworkEligibility fromJson(const Json &object);
    NetworkEligibility withLocation(const QString &city, const QString &country, const QString &countryCode) const;
    friend bool operator==(const NetworkEligibility &, const NetworkEligibility &) = default;
};

// An update offer, validated when it is read (AppUpdate::fromJson lives in
// services/update_offer with the version comparison).
struct AppUpdate
{
    QString version;
    QUrl downloadUrl;          // absolute, scheme https
    QString sha256;            // 64 lower-case hexadecimal digits
    QString signature;         // Base64 of the 64-byte Ed25519 signature
    qint64 sizeBytes = 0;      // 0: not announced
    QString releaseNotes;
    bool required = false;

    static AppUpdate fromJson(const Json &object);
    friend bool operator==(const AppUpdate &, const AppUpdate &) = default;
};

// The user's lasting choices.
struct AppPreferences
{
    QString selectedLocationKey;   // a location key, "random", or empty for no choice
    bool resumeConnection = false;

    // The one default value: what a missing or unreadable file yields.
    static const AppPreferences &defaults();
    static AppPreferences fromJson(const Json &object);
    // What a settings file holds: the defaults when it is not a JSON object of the right types.
    static AppPreferences fromFile(const QByteArray &content);
    Json toJson() const;
    friend bool operator==(const AppPreferences &, const AppPreferences &) = default;
};

} // namespace orvex
