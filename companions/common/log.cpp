/*
 * Writes a UTC-stamped line to stderr, as "YYYY/MM/DD HH:MM:SS message", built with the <chrono>
 * calendar.
 */
#include "common/log.h"

#include <chrono>
#include <cstdio>

namespace orvex::companion {

void logLine(const std::string &message)
{
    // From the calendar of <chrono>: no gmtime_r, which Windows lacks.
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto today = floor<days>(now);
    const year_month_day date(today);
    // The seconds since midnight split into a clock time: 45296 s gives 12:34:56.
    const hh_mm_ss time(now - today);
    std::fprintf(stderr, "%04d/%02u/%02u %02ld:%02ld:%02lld %s\n", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                 static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                 static_cast<long long>(time.seconds().count()), message.c_str());
    // Flushed so each line is out before logLine returns.
    std::fflush(stderr);
}

} // namespace orvex::companion
