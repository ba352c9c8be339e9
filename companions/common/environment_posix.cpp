/*
 * Reads a variable into a string of its own, then zeroes the environment's storage in place before
 * unsetting it.
 */
#include "common/environment.h"

#include <algorithm>
#include <cstdlib>
#include <stdlib.h>

namespace orvex::companion {

std::optional<std::string> takeEnvironmentVariable(const char *name)
{
    char *value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    std::string taken = value;
    std::fill(value, value + taken.size(), '\0');
    ::unsetenv(name);
    return taken;
}

} // namespace orvex::companion
