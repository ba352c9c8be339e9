/*
 * Reads a bounded unsigned decimal number from an environment variable and returns it as a
 * millisecond duration or as a count from 1. It falls back to the given default when the variable
 * is unset or empty. Any text that is not wholly a number within the range throws UsageError
 * naming the variable, the unit and the range.
 */
#include "common/development_switches.h"

#include "common/command_line.h"

#include <cstdlib>
#include <string>

namespace orvex::companion {

namespace {

unsigned long numberFromEnvironment(const char *variable, unsigned long fallback, unsigned long smallest,
                                    unsigned long largest, const char *unit)
{
    const char *value = std::getenv(variable);
    if (!value || !*value)
        return fallback;
    char *end = nullptr;
    const unsigned long number = std::strtoul(value, &end, 10);
    // strtoul accepts a leading minus and wraps it to a large value, so '-' is refused explicitly;
    // *end must be the terminator, so "10ms" fails.
    if (*end != '\0' || *value == '-' || number < smallest || number > largest)
        throw UsageError(std::string(variable) + " is not a number of " + unit + " from " + std::to_string(smallest)
                         + " to " + std::to_string(largest));
    return number;
}

} // namespace

std::chrono::milliseconds millisecondsFromEnvironment(const char *variable, std::chrono::milliseconds fallback,
                                                      std::chrono::milliseconds shortest,
                                                      std::chrono::milliseconds longest)
{
    return std::chrono::milliseconds(numberFromEnvironment(variable, static_cast<unsigned long>(fallback.count()),
                                                           static_cast<unsigned long>(shortest.count()),
                                                           static_cast<unsigned long>(longest.count()),
                                                           "milliseconds"));
}

unsigned int countFromEnvironment(const char *variable, unsigned int fallback, unsigned int largest)
{
    // The lower bound of 1 rejects zero.
    return static_cast<unsigned int>(numberFromEnvironment(variable, fallback, 1, largest, "items"));
}

} // namespace orvex::companion
