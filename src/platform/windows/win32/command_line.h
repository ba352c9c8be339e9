#pragma once

#include <string>
#include <vector>

namespace orvex::win32 {

// UTF-8 of at most the first 32767 UTF-16 units of a zero-terminated text.
// Null, or text that is not valid UTF-16 (a lone surrogate), gives "".
std::string utf8FromUtf16(const wchar_t *text);

// The arguments of a command line split the way CommandLineToArgvW does,
// without the program path, each in UTF-8 (an invalid one is ""); empty when
// the line cannot be split.
std::vector<std::string> commandLineArguments(const wchar_t *commandLine);

} // namespace orvex::win32
