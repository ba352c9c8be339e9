#pragma once

#include <QString>

namespace orvex::platform {

// The product version of the running program, such as "1.8.6+62": the
// executable's version resource on Windows, the version compiled in here.
QString installedProductVersion();

} // namespace orvex::platform
