#pragma once

namespace orvex::companion {

// Raises this process's limit of open descriptors to the most the system
// allows it, so the companions' own ceilings, not a low default, decide how
// many connections they hold. Where that cannot be done, nothing changes.
void raiseDescriptorLimit();

} // namespace orvex::companion
