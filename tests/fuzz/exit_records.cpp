// The records read from the relay's answers and from the IP information
// service: the exit list, the community status, the relay's network verdict
// and the lookup's classification. Whatever the answer holds, each reading
// ends in a record or in one of the product's own failures; the records keep
// what the screens rely on.
#include "core/errors.h"
#include "core/json.h"
#include "models/exit_node.h"
#include "fuzz_check.h"

#include <QByteArray>

#include <cstdint>

namespace {

using orvex::Json;

// The member is the JSON value true, read without the product's helpers.
bool memberIsTrue(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

void checkClassification(const Json &answer)
{
    orvex::NetworkEligibility looked;
    try {
        looked = orvex::NetworkEligibility::fromIpApi(answer);
    } catch (const orvex::AppError &) {
        return;
    }
    const auto status = answer.find("status");
    if (status == answer.end() || !status->is_string() || status->get<std::string>() != "success") {
        FUZZ_CHECK(looked == orvex::NetworkEligibility::failedLookup());
        return;
    }
    const bool proxy = memberIsTrue(answer, "proxy");
    const bool hosting = memberIsTrue(answer, "hosting");
    FUZZ_CHECK(looked.eligible == (!proxy && !hosting));
    FUZZ_CHECK(looked.reason.isEmpty() == looked.eligible);
    const QString expectedType = hosting                            ? QStringLiteral("Data center")
                                 : proxy                            ? QStringLiteral("Proxy")
                                 : memberIsTrue(answer, "mobile") ? QStringLiteral("Mobile")
                                                                    : QStringLiteral("Residential");
    FUZZ_CHECK(looked.connectionType == expectedType);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(size));
    Json answer;
    try {
        answer = orvex::json::parseObject(body);
    } catch (const orvex::AppError &) {
        return 0;
    }

    try {
        const QList<orvex::ExitNode> exits = orvex::ExitNode::listFromJson(answer);
        const auto list = answer.find("exits");
        FUZZ_CHECK(exits.size() == (list == answer.end() || list->is_null() ? 0 : static_cast<qsizetype>(list->size())));
        for (const orvex::ExitNode &exit : exits)
            FUZZ_CHECK(exit.country == exit.country.toUpper());
    } catch (const orvex::AppError &) {
    }

    try {
        const orvex::CommunityStatus status = orvex::CommunityStatus::fromJson(answer);
        FUZZ_CHECK(status.consentAccepted == memberIsTrue(answer, "consent_accepted"));
        FUZZ_CHECK(status.sharingActive == memberIsTrue(answer, "sharing_active"));
    } catch (const orvex::AppError &) {
    }

    try {
        const orvex::NetworkEligibility verdict = orvex::NetworkEligibility::fromJson(answer);
        FUZZ_CHECK(verdict.eligible == memberIsTrue(answer, "eligible"));
        FUZZ_CHECK(verdict.country.isEmpty() && verdict.city.isEmpty());
    } catch (const orvex::AppError &) {
    }

    checkClassification(answer);
    return 0;
}
