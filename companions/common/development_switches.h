#pragma once

#include <chrono>
#include <optional>

namespace orvex::companion {

// The environment switches the local test network and the tests use to
// shorten limits. Only development builds read them (the build's
// ORVEXPROXY_COMPANION_DEVELOPMENT_SWITCHES); a release companion runs with a
// copy of the app's environment and must not let a stray variable change it.
#ifdef ORVEX_COMPANION_DEVELOPMENT_SWITCHES
inline constexpr bool kDevelopmentSwitches = true;
#else
inline constexpr bool kDevelopmentSwitches = false;
#endif

// The variable's number of milliseconds, fallback when it is unset or empty;
// a UsageError when it is not a number from shortest to longest.
std::chrono::milliseconds millisecondsFromEnvironment(const char *variable, std::chrono::milliseconds fallback,
                                                      std::chrono::milliseconds shortest,
                                                      std::chrono::milliseconds longest);
// The same for a count from 1 to longest.
unsigned int countFromEnvironment(const char *variable, unsigned int fallback, unsigned int largest);

} // namespace orvex::companion
