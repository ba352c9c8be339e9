#pragma once

#include <optional>
#include <string>

namespace orvex::companion {

// Reads a variable and removes it from this process's environment, its
// bytes overwritten first: removing a variable only drops the pointer, and
// the environment block stays readable to other processes of the user
// (/proc/<pid>/environ). None when it is unset or empty.
std::optional<std::string> takeEnvironmentVariable(const char *name);

} // namespace orvex::companion
