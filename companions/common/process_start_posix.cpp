/*
 * Ignores SIGPIPE and returns argv after the program name; an empty argv gives none.
 */
#include "common/process_start.h"

#include <csignal>

namespace orvex::companion {

std::vector<std::string> beginProcess(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 1)
        return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

} // namespace orvex::companion
