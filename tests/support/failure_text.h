#pragma once

#include "core/errors.h"

#include <QString>

#include <functional>

namespace orvex::test {

// What the user would read of the failure `action` ends with (its display
// text), or "<no error>" when it completes: compared with the expected text,
// a wrong outcome shows itself in full.
inline QString failureText(const std::function<void()> &action)
{
    try {
        action();
    } catch (const AppError &error) {
        return error.displayText();
    }
    return QStringLiteral("<no error>");
}

} // namespace orvex::test
