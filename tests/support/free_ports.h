#pragma once

#include <QtGlobal>

namespace orvex::test {

// A port on 127.0.0.1 that was free a moment ago: a child that binds it later
// may find it taken. Picked below the range the system hands out for
// outgoing connections, so only another test's pick can take it meanwhile.
quint16 freeLoopbackPort();

} // namespace orvex::test
