#pragma once

#include <string>

namespace orvex::devnet {

// Whether a token a peer sent is the one kept, in a time that does not
// depend on where they first differ (only on their lengths). An empty kept
// token matches nothing.
bool sameToken(const std::string &sent, const std::string &kept);

} // namespace orvex::devnet
