#pragma once

#include <string>

namespace orvex::companion {

// One line on the error output, after a UTC time stamp. The error output is
// the companions' only channel to whoever started them; secrets never go here.
void logLine(const std::string &message);

} // namespace orvex::companion
