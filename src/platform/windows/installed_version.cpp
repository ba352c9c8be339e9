#include "platform/installed_version.h"

#include <QCoreApplication>

#include <windows.h>

#include <vector>

namespace orvex::platform {

QString installedProductVersion()
{
    const std::wstring path = QCoreApplication::applicationFilePath().toStdWString();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0)
        return {};
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data()))
        return {};

    struct Translation
    {
        WORD language;
        WORD codePage;
    };
    Translation *translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translations), &length)
        || length < sizeof(Translation))
        return {};
    const QString block = QStringLiteral("\\StringFileInfo\\%1%2\\ProductVersion")
                              .arg(translations[0].language, 4, 16, QLatin1Char('0'))
                              .arg(translations[0].codePage, 4, 16, QLatin1Char('0'));
    wchar_t *value = nullptr;
    if (!VerQueryValueW(data.data(), reinterpret_cast<LPCWSTR>(block.utf16()), reinterpret_cast<void **>(&value), &length)
        || length == 0)
        return {};
    return QString::fromWCharArray(value).trimmed();
}

} // namespace orvex::platform
