#include "common/log.h"

#include <cstdio>
#include <ctime>

namespace orvex::companion {

void logLine(const std::string &message)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &utc);
    std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
    std::fflush(stderr);
}

} // namespace orvex::companion
