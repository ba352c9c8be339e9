#include "common/descriptor_limit.h"

namespace orvex::companion {

// Windows has no per-process count of sockets to raise: a socket is a kernel
// handle, bounded by memory (the C runtime's _setmaxstdio concerns its FILE
// streams, which the companions do not hold per connection).
void raiseDescriptorLimit()
{
}

} // namespace orvex::companion
