/*
 * Checks how exit, community-status and eligibility records are read from JSON and how strict each
 * reader is about types. ExitNode::fromJson and CommunityStatus::fromJson read relay records.
 * NetworkEligibility has two readers: fromIpApi, for an address lookup answer, which classifies
 * the connection, and fromJson, for the relay's own verdict. A missing member and a JSON null both
 * give the empty value. Wrong types either throw TypeError or count as false, depending on the
 * member, and each data table spells out which applies.
 */
#include "core/errors.h"
#include "models/exit_node.h"

#include <QtTest>

using namespace orvex;

namespace {

// Parses a JSON literal inline; the lookup-text test uses it where a data table would add nothing.
Json object(const char *text)
{
    return Json::parse(text);
}

} // namespace

class ExitRecordsTest : public QObject
{
    Q_OBJECT

private slots:
    // For the last column, the four expected texts appear in the order given by the comment on
    // that column. Rows with typeError set expect fromJson to throw, so they need no texts.
    void exitFromJson_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<bool>("typeError");
        QTest::addColumn<QStringList>("expected");   // country, countryName, city, locationLabel

        // Only the country code is upper-cased, so "de" reads as "DE"; members that are absent
        // read as empty.
        QTest::newRow("lower-case code with city only")
            << QByteArray(R"({"id":"x1","country":"de","city":"Berlin"})") << false
            << QStringList{"DE", "", "Berlin", ""};
        // Every other text is kept as sent, leading and trailing spaces included. The unknown
        // member "extra" is ignored, and a fractional max_connections is accepted without error.
        QTest::newRow("every member, texts as they come")
            << QByteArray(R"({"id":"x2","name":"n","country":"Fr","country_name":" France ","city":" Lyon",)"
                          R"("location_label":"France — Lyon","active_sessions":3,"bytes_to_internet":1.5e9,)"
                          R"("bytes_from_internet":0,"geo_verified":false,"managed":true,"max_connections":12.7,)"
                          R"("extra":{"anything":[1,"a"]}})")
            << false << QStringList{"FR", " France ", " Lyon", "France — Lyon"};
        // Null counts the same as a missing member for texts, counts and truth values.
        QTest::newRow("nulls and nothing")
            << QByteArray(R"({"id":null,"name":null,"country":null,"country_name":null,"city":null,)"
                          R"("location_label":null,"active_sessions":null,"geo_verified":null,"managed":null})")
            << false << QStringList{"", "", "", ""};
        QTest::newRow("empty object") << QByteArray("{}") << false << QStringList{"", "", "", ""};
        // A present member of the wrong JSON type throws rather than being coerced, and so does a
        // top-level value that is no object.
        QTest::newRow("managed as text") << QByteArray(R"({"country":"DE","managed":"true"})") << true << QStringList{};
        QTest::newRow("geo_verified as number")
            << QByteArray(R"({"country":"DE","geo_verified":1})") << true << QStringList{};
        QTest::newRow("id as number") << QByteArray(R"({"id":7,"country":"DE"})") << true << QStringList{};
        QTest::newRow("name as object") << QByteArray(R"({"name":{},"country":"DE"})") << true << QStringList{};
        QTest::newRow("country as number") << QByteArray(R"({"country":49})") << true << QStringList{};
        QTest::newRow("city as truth value") << QByteArray(R"({"city":true})") << true << QStringList{};
        QTest::newRow("active_sessions as text")
            << QByteArray(R"({"country":"DE","active_sessions":"3"})") << true << QStringList{};
        QTest::newRow("bytes_from_internet as array")
            << QByteArray(R"({"bytes_from_internet":[]})") << true << QStringList{};
        QTest::newRow("max_connections as truth value")
            << QByteArray(R"({"max_connections":false})") << true << QStringList{};
        QTest::newRow("element is a text") << QByteArray(R"("DE")") << true << QStringList{};
        QTest::newRow("element is null") << QByteArray("null") << true << QStringList{};
    }

    void exitFromJson()
    {
        QFETCH(QByteArray, wire);
        QFETCH(bool, typeError);
        QFETCH(QStringList, expected);
        const Json value = Json::parse(wire.constData());
        if (typeError) {
            QVERIFY_THROWS_EXCEPTION(TypeError, ExitNode::fromJson(value));
            return;
        }
        // Only the texts are compared; the numeric and boolean members are read but not asserted
        // here.
        const ExitNode exit = ExitNode::fromJson(value);
        QCOMPARE(exit.country, expected.at(0));
        QCOMPARE(exit.countryName, expected.at(1));
        QCOMPARE(exit.city, expected.at(2));
        QCOMPARE(exit.locationLabel, expected.at(3));
    }

    void communityStatusFromJson_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<bool>("typeError");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("active");
        QTest::addColumn<qint64>("maxConnections");

        // max_connections 12.7 becomes 12 in the qint64 field.
        QTest::newRow("complete")
            << QByteArray(R"({"required_consent_version":"2025-03","consent_accepted":true,"sharing_active":true,)"
                          R"("max_connections":12.7})")
            << false << QStringLiteral("2025-03") << true << true << qint64(12);
        QTest::newRow("missing members give the empty status")
            << QByteArray("{}") << false << QString() << false << false << qint64(0);
        // Unlike ExitNode, wrong-typed truth values here read as false instead of throwing, so
        // "true" as text and 1 as a number both give false.
        QTest::newRow("truth values as text and number count as false")
            << QByteArray(R"({"required_consent_version":"v1","consent_accepted":"true","sharing_active":1,)"
                          R"("max_connections":4})")
            << false << QStringLiteral("v1") << false << false << qint64(4);
        QTest::newRow("nulls") << QByteArray(R"({"required_consent_version":null,"max_connections":null})") << false
                               << QString() << false << false << qint64(0);
        // The fraction is truncated toward zero, so -3.9 gives -3, not -4, and a negative value is
        // kept as is.
        QTest::newRow("negative fraction truncated")
            << QByteArray(R"({"max_connections":-3.9})") << false << QString() << false << false << qint64(-3);
        // Texts and counts stay strict: the wrong type throws TypeError, even though truth values
        // above do not.
        QTest::newRow("version as number") << QByteArray(R"({"required_consent_version":3})") << true << QString()
                                           << false << false << qint64(0);
        QTest::newRow("max_connections as text")
            << QByteArray(R"({"max_connections":"12"})") << true << QString() << false << false << qint64(0);
        QTest::newRow("not an object") << QByteArray("[]") << true << QString() << false << false << qint64(0);
    }

    void communityStatusFromJson()
    {
        // The remaining columns are fetched only after the throwing rows have returned, since
        // those rows carry unused placeholder values.
        QFETCH(QByteArray, wire);
        QFETCH(bool, typeError);
        const Json value = Json::parse(wire.constData());
        if (typeError) {
            QVERIFY_THROWS_EXCEPTION(TypeError, CommunityStatus::fromJson(value));
            return;
        }
        QFETCH(QString, version);
        QFETCH(bool, accepted);
        QFETCH(bool, active);
        QFETCH(qint64, maxConnections);
        const CommunityStatus status = CommunityStatus::fromJson(value);
        QCOMPARE(status.requiredConsentVersion, version);
        QCOMPARE(status.consentAccepted, accepted);
        QCOMPARE(status.sharingActive, active);
        QCOMPARE(status.maxConnections, maxConnections);
    }

    // The flags text is spliced into a fixed lookup answer, so each row varies only the
    // classification members.
    void classification_data()
    {
        QTest::addColumn<QByteArray>("flags");   // the mobile/proxy/hosting members
        QTest::addColumn<bool>("eligible");
        QTest::addColumn<QString>("connectionType");

        QTest::newRow("nothing set") << QByteArray(R"("mobile":false,"proxy":false,"hosting":false)") << true
                                     << QStringLiteral("Residential");
        // Absent flags count as false, which makes the connection residential and eligible.
        QTest::newRow("flags missing") << QByteArray(R"("x":0)") << true << QStringLiteral("Residential");
        QTest::newRow("mobile") << QByteArray(R"("mobile":true,"proxy":false,"hosting":false)") << true
                                << QStringLiteral("Mobile");
        QTest::newRow("proxy") << QByteArray(R"("mobile":false,"proxy":true,"hosting":false)") << false
                               << QStringLiteral("Proxy");
        QTest::newRow("hosting") << QByteArray(R"("proxy":false,"hosting":true)") << false
                                 << QStringLiteral("Data center");
        // Hosting takes precedence over proxy and mobile, and proxy over mobile. Eligibility is
        // lost whenever proxy or hosting is true.
        QTest::newRow("hosting and mobile") << QByteArray(R"("mobile":true,"hosting":true)") << false
                                            << QStringLiteral("Data center");
        QTest::newRow("hosting and proxy") << QByteArray(R"("proxy":true,"hosting":true)") << false
                                           << QStringLiteral("Data center");
        QTest::newRow("mobile and proxy") << QByteArray(R"("mobile":true,"proxy":true)") << false
                                          << QStringLiteral("Proxy");
        // Non-boolean flag values read as false instead of throwing, so "true" as text and 1 as a
        // number leave the connection residential and eligible.
        QTest::newRow("proxy as text") << QByteArray(R"("proxy":"true","hosting":1)") << true
                                       << QStringLiteral("Residential");
        QTest::newRow("mobile as text") << QByteArray(R"("mobile":"yes")") << true << QStringLiteral("Residential");
    }

    void classification()
    {
        QFETCH(QByteArray, flags);
        QFETCH(bool, eligible);
        QFETCH(QString, connectionType);
        // Status "success" is what makes the answer count as a lookup result; "message" is present
        // so the test shows that it never reaches the record.
        const QByteArray wire = R"({"status":"success","query":"203.0.113.7","isp":"Example Net",)"
                                R"("country":"Germany","countryCode":"DE","city":"Berlin","message":"ignored",)"
                                + flags + "}";
        const NetworkEligibility result = NetworkEligibility::fromIpApi(Json::parse(wire.constData()));
        QCOMPARE(result.eligible, eligible);
        QCOMPARE(result.connectionType, connectionType);
        // The reason is empty for an eligible network and the fixed kRefusedReason otherwise,
        // whatever the answer carried.
        QCOMPARE(result.reason, eligible ? QString() : NetworkEligibility::kRefusedReason);
        QCOMPARE(result.publicIp, QStringLiteral("203.0.113.7"));
        QCOMPARE(result.isp, QStringLiteral("Example Net"));
        QCOMPARE(result.country, QStringLiteral("Germany"));
        QCOMPARE(result.countryCode, QStringLiteral("DE"));
        QCOMPARE(result.city, QStringLiteral("Berlin"));
    }

    // Every row here must fall back to failedLookup(), whatever else the answer contains.
    void unsuccessfulLookupAnswer_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("status fail")
            << QByteArray(R"({"status":"fail","message":"reserved range","query":"10.0.0.1","mobile":true})");
        // The status is compared exactly and case-sensitively, so "Success" fails the lookup.
        QTest::newRow("status in other case") << QByteArray(R"({"status":"Success","query":"203.0.113.7"})");
        QTest::newRow("status missing") << QByteArray(R"({"query":"203.0.113.7"})");
        QTest::newRow("status as truth value") << QByteArray(R"({"status":true,"query":"203.0.113.7"})");
        QTest::newRow("not an object") << QByteArray(R"(["success"])");
    }

    void unsuccessfulLookupAnswer()
    {
        QFETCH(QByteArray, wire);
        const NetworkEligibility result = NetworkEligibility::fromIpApi(Json::parse(wire.constData()));
        // The whole record is compared with failedLookup(), so a query address or a mobile flag in
        // a failed answer is dropped entirely.
        QCOMPARE(result, NetworkEligibility::failedLookup());
        QVERIFY(!result.eligible);
        QCOMPARE(result.connectionType, QStringLiteral("Unknown"));
        QCOMPARE(result.reason, NetworkEligibility::kRefusedReason);
    }

    // Unlike the flags, lookup texts are strict: a number for query or an array for city throws.
    void lookupAnswerTexts()
    {
        // Missing and null texts are empty; no query means no address.
        const NetworkEligibility result =
            NetworkEligibility::fromIpApi(object(R"({"status":"success","isp":null,"country":"Chile"})"));
        QCOMPARE(result.publicIp, QString());
        QCOMPARE(result.isp, QString());
        QCOMPARE(result.country, QStringLiteral("Chile"));
        QCOMPARE(result.countryCode, QString());

        QVERIFY_THROWS_EXCEPTION(TypeError,
                                 NetworkEligibility::fromIpApi(object(R"({"status":"success","query":1})")));
        QVERIFY_THROWS_EXCEPTION(
            TypeError, NetworkEligibility::fromIpApi(object(R"({"status":"success","query":"a","city":["x"]})")));
    }

    void relayVerdict_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<bool>("eligible");
        QTest::addColumn<QStringList>("texts");   // publicIp, connectionType, reason, isp

        // A null reason reads as empty; country and city are sent but the test below asserts they
        // are not kept.
        QTest::newRow("eligible")
            << QByteArray(R"({"eligible":true,"public_ip":"203.0.113.7","connection_type":"Residential",)"
                          R"("reason":null,"isp":"Example Net","country":"Germany","city":"Berlin"})")
            << true << QStringList{"203.0.113.7", "Residential", "", "Example Net"};
        QTest::newRow("refused with the relay's words")
            << QByteArray(R"({"eligible":false,"public_ip":"198.51.100.1","connection_type":"Business",)"
                          R"("reason":"Shared office networks are not allowed."})")
            << false << QStringList{"198.51.100.1", "Business", "Shared office networks are not allowed.", ""};
        // "true" as text reads as false without throwing, yet the public_ip text is still kept.
        QTest::newRow("eligible as text") << QByteArray(R"({"eligible":"true","public_ip":"203.0.113.7"})") << false
                                          << QStringList{"203.0.113.7", "", "", ""};
        // An empty object gives an ineligible verdict with every text empty.
        QTest::newRow("empty") << QByteArray("{}") << false << QStringList{"", "", "", ""};
    }

    void relayVerdict()
    {
        QFETCH(QByteArray, wire);
        QFETCH(bool, eligible);
        QFETCH(QStringList, texts);
        // Reads the relay's verdict with fromJson, which takes the connection type and reason as
        // sent instead of deriving them the way fromIpApi does.
        const NetworkEligibility verdict = NetworkEligibility::fromJson(Json::parse(wire.constData()));
        QCOMPARE(verdict.eligible, eligible);
        QCOMPARE(verdict.publicIp, texts.at(0));
        QCOMPARE(verdict.connectionType, texts.at(1));
        QCOMPARE(verdict.reason, texts.at(2));
        QCOMPARE(verdict.isp, texts.at(3));
        // The relay's verdict carries no location, whatever it sends.
        QCOMPARE(verdict.country, QString());
        QCOMPARE(verdict.countryCode, QString());
        QCOMPARE(verdict.city, QString());
    }

    // Each of these text members, and a non-object top level, throw TypeError, while a wrong-typed
    // eligible only reads as false.
    void relayVerdictWithWrongTypes_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("public_ip as number") << QByteArray(R"({"eligible":true,"public_ip":7})");
        QTest::newRow("reason as truth value") << QByteArray(R"({"reason":false})");
        QTest::newRow("isp as array") << QByteArray(R"({"isp":[]})");
        QTest::newRow("connection_type as object") << QByteArray(R"({"connection_type":{}})");
        QTest::newRow("not an object") << QByteArray("true");
    }

    void relayVerdictWithWrongTypes()
    {
        QFETCH(QByteArray, wire);
        QVERIFY_THROWS_EXCEPTION(TypeError, NetworkEligibility::fromJson(Json::parse(wire.constData())));
    }
};

QTEST_GUILESS_MAIN(ExitRecordsTest)
#include "test_exit_records.moc"
