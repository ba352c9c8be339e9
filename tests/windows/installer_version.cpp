// Prints the product version a file carries in its version resource, in
// UTF-8 and nothing else (nothing at all when it has none): the Windows reader
// the update service uses, for its installer-version test under Wine
// (scripts/check-windows). It carries no version resource itself.

#include "platform/windows/win32/command_line.h"
#include "platform/windows/win32/version_resource.h"

#include <cstdio>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: installer_version <file>\n");
        return 2;
    }
    std::fputs(orvex::win32::utf8FromUtf16(orvex::win32::productVersionOf(argv[1]).c_str()).c_str(), stdout);
    return 0;
}
