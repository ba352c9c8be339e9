#pragma once

#include <filesystem>
#include <string>

namespace orvex::setup {

// The list of what an installation put in its folder: one path relative to
// the folder per line, UTF-8, '/' between names. The uninstaller deletes by
// this list only, so a file of the user's in the folder is never touched.
inline constexpr wchar_t kManifestName[] = L"installed-files.txt";

// Copies every file under staging into folder (sub-folders made as needed,
// files of an earlier version replaced), writes the list of them through a
// temporary file renamed into place, and deletes the files the earlier list
// names that this version no longer has. "" on success, else what failed.
std::string installFiles(const std::filesystem::path &staging, const std::filesystem::path &folder);

// Deletes every file the list names, then each of their sub-folders that is
// left empty, deepest first, then the list. A name that would lead out of
// the folder (absolute, a drive, "..") is skipped: the list lies in a folder
// the user can write to. Nothing happens without a list.
void removeInstalledFiles(const std::filesystem::path &folder);

} // namespace orvex::setup
