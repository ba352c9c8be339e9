// Stands in for an installed program in scripts/check-windows: appends one
// line to the file ORVEX_PLACEHOLDER_RECORD names ("started <its path>
// elevated=<0|1>") and then stays running, as the real shell would, until it
// is ended.
#include <windows.h>

#include <cstdio>
#include <string>

int main()
{
    wchar_t record[MAX_PATH];
    if (GetEnvironmentVariableW(L"ORVEX_PLACEHOLDER_RECORD", record, MAX_PATH) == 0)
        return 2;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    TOKEN_ELEVATION elevation{};
    HANDLE token = nullptr;
    DWORD size = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
        CloseHandle(token);
    }
    if (FILE *file = _wfopen(record, L"a")) {
        std::fwprintf(file, L"started %ls elevated=%d\n", self, elevation.TokenIsElevated ? 1 : 0);
        std::fclose(file);
    }
    Sleep(INFINITE);
    return 0;
}
