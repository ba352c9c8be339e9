#pragma once

#include <string>
#include <vector>

namespace orvex::companion {

// Readies this process the way its system needs and answers its options:
// the command line after the program's name, as UTF-8 texts. POSIX: a write
// to a closed socket must fail with an error, not end the program with
// SIGPIPE; the options are the bytes as they came. Windows: the options are
// read from the UTF-16 command line, split by the system's own rules (the C
// runtime's narrow arguments are in the ANSI code page, where "São Paulo" is
// not UTF-8 and a character outside the page is lost); one that is not valid
// UTF-16 comes out empty.
std::vector<std::string> beginProcess(int argc, char **argv);

} // namespace orvex::companion
