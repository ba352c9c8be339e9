// orvex-setup-helper: the installer's and uninstaller's work that NSIS's
// script language does poorly, run from the setup's temporary plug-ins
// folder (never installed):
//
//   end-programs <folder>      end the programs running from the folder
//   install-files <staging> <folder>
//                              copy the payload in and list what was installed
//   remove-files <folder>      delete what the list names, by name
//   restore-proxy <backup>     put the user's proxy values back from the app's backup
//   start <program>            start the installed app for the user, not elevated
//
// Exit code 0 when done, 1 on failure (the reason on the error output), 2 on
// a wrong command line.
#include "app_start.h"
#include "installed_files.h"
#include "proxy_restore.h"
#include "running_programs.h"

#include "platform/windows/win32/command_line.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::wstring utf16(const std::string &text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}

int failed(const std::string &reason)
{
    std::fprintf(stderr, "orvex-setup-helper: %s\n", reason.c_str());
    return 1;
}

} // namespace

int main()
{
    using namespace orvex;
    const std::vector<std::string> arguments = win32::commandLineArguments(GetCommandLineW());
    const std::string command = arguments.empty() ? std::string() : arguments.front();
    if (command == "end-programs" && arguments.size() == 2) {
        std::printf("ended %d running program(s)\n", setup::endProgramsIn(utf16(arguments[1])));
        return 0;
    }
    if (command == "install-files" && arguments.size() == 3) {
        const std::string error = setup::installFiles(utf16(arguments[1]), utf16(arguments[2]));
        return error.empty() ? 0 : failed(error);
    }
    if (command == "remove-files" && arguments.size() == 2) {
        setup::removeInstalledFiles(utf16(arguments[1]));
        return 0;
    }
    if (command == "restore-proxy" && arguments.size() == 2) {
        const std::string error = setup::restoreProxyFromBackup(utf16(arguments[1]));
        return error.empty() ? 0 : failed(error);
    }
    if (command == "start" && arguments.size() == 2)
        return setup::startForUser(utf16(arguments[1])) ? 0 : failed("cannot start " + arguments[1]);
    std::fprintf(stderr, "usage: orvex-setup-helper end-programs|install-files|remove-files|restore-proxy|start ...\n");
    return 2;
}
