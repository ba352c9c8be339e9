#pragma once

// Pieces shared by the controller's source files; not part of its interface.

#include "core/errors.h"
#include "models/exit_node.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>

namespace orvex::controller_detail {

inline const QString kUpdateRequiredSentence = QStringLiteral("Install the update to keep using OrvexProxy.");
inline const QString kHomeNetworkRequiredSentence = QStringLiteral("A home or mobile internet connection is required.");
inline const QString kSharingRequiredSentence = QStringLiteral("Community sharing must be active before connecting.");
inline const QString kDeviceNotAuthorizedSentence = QStringLiteral("This device is no longer authorized.");
inline const QString kNoLocationSentence = QStringLiteral("No OrvexProxy location is currently online.");

// The refusal text of a network; never blank, so the user always gets a reason.
inline QString refusalOf(const NetworkEligibility &network)
{
    return network.reason.trimmed().isEmpty() ? NetworkEligibility::kRefusedReason : network.reason;
}

// Whether something that happened `ageMs` ago is still within `window`. A
// negative age (the clock was set back) counts as long ago, or a debounce
// would hold for as long as the clock went back.
inline bool isRecent(qint64 ageMs, std::chrono::milliseconds window)
{
    return ageMs >= 0 && ageMs < window.count();
}

// Runs a task that nobody awaits; its failure has nowhere to go and is dropped
// here instead of being lost inside the task.
inline QCoro::Task<> runDetached(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// The relay answer behind a failure, when it is one.
struct RelayAnswer
{
    int statusCode;
    QString message;
    QString code;
};

inline std::optional<RelayAnswer> relayAnswerOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RelayApiException &relay) {
        return RelayAnswer{relay.statusCode(), relay.message(), relay.code()};
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace orvex::controller_detail
