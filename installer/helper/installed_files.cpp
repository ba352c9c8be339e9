/*
 * Copies files from a staging folder into the install folder and keeps a manifest there listing,
 * one relative path per line, what was installed, so that the next install and the removal know
 * what belongs to the program. installFiles copies first, then replaces the manifest through a
 * temporary file, and only then deletes files the earlier manifest listed that the new install
 * lacks. removeInstalledFiles deletes what the manifest lists and then the folders left empty.
 */
#include "installed_files.h"

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace orvex::setup {

namespace {

std::vector<fs::path> listedFiles(const fs::path &folder)
{
    std::vector<fs::path> files;
    // A missing manifest yields an empty list, as on a first install.
    std::ifstream list(folder / kManifestName, std::ios::binary);
    std::string line;
    while (std::getline(list, line)) {
        // CR is stripped so lists with CRLF endings read the same.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // Lines are read as UTF-8, as installFiles writes them. Normalizing first turns e.g.
        // "a/../../b" into "../b", which is then dropped; absolute paths, drive names and any ".."
        // part are skipped, so entries name only files inside the folder.
        const fs::path relative = fs::path(std::u8string(line.begin(), line.end())).lexically_normal();
        const bool leaves = relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()
                         || std::any_of(relative.begin(), relative.end(), [](const fs::path &part) { return part == ".."; });
        if (!leaves && !relative.empty())
            files.push_back(relative);
    }
    return files;
}

} // namespace

std::string installFiles(const fs::path &staging, const fs::path &folder)
{
    // Read before anything is copied, since the manifest is replaced below.
    const std::vector<fs::path> earlier = listedFiles(folder);
    std::set<fs::path> installed;
    std::error_code error;
    std::string list;
    // The error is checked in the loop condition, so a failing iteration ends the loop and is
    // reported after it.
    for (auto entry = fs::recursive_directory_iterator(staging, error); !error && entry != fs::recursive_directory_iterator();
         entry.increment(error)) {
        if (!entry->is_regular_file())
            continue;
        const fs::path relative = fs::relative(entry->path(), staging, error);
        const fs::path target = folder / relative;
        if (!error)
            fs::create_directories(target.parent_path(), error);
        // Not fs::copy_file: MinGW's takes two files of one drive for the same
        // file (Windows has no inode numbers to tell them apart) and refuses
        // to overwrite, so every upgrade would fail.
        if (!error && !CopyFileW(entry->path().c_str(), target.c_str(), FALSE))
            error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        if (error)
            return "cannot install " + target.string() + ": " + error.message();
        // Stored normalized so it compares equal to the normalized paths listedFiles returns.
        installed.insert(relative.lexically_normal());
        const std::u8string name = relative.generic_u8string();
        list.append(name.begin(), name.end());
        list += '\n';
    }
    if (error)
        return "cannot read " + staging.string() + ": " + error.message();

    // The manifest is written whole to a .new file and renamed over the old one, so an interrupted
    // write leaves the earlier manifest intact.
    const fs::path manifest = folder / kManifestName;
    fs::path temporary = manifest;
    temporary += L".new";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << list;
        file.flush();
        if (!file)
            return "cannot write " + temporary.string();
    }
    fs::rename(temporary, manifest, error);
    if (error)
        return "cannot write " + manifest.string() + ": " + error.message();
    // What the earlier version had and this one has not goes, by name.
    for (const fs::path &relative : earlier)
        if (!installed.count(relative))
            fs::remove(folder / relative, error);
    // An empty string means success.
    return {};
}

void removeInstalledFiles(const fs::path &folder)
{
    // std::greater puts a deeper path before its parent, e.g. "a/b" before "a", so children are
    // emptied first.
    std::set<fs::path, std::greater<>> folders;
    std::error_code ignored;
    for (const fs::path &relative : listedFiles(folder)) {
        fs::remove(folder / relative, ignored);
        for (fs::path parent = relative.parent_path(); !parent.empty(); parent = parent.parent_path())
            folders.insert(parent);
    }
    // Deepest first; a folder that still holds something (the user's) stays.
    for (const fs::path &relative : folders)
        if (fs::is_empty(folder / relative, ignored))
            fs::remove(folder / relative, ignored);
    // The manifest goes last, after every file it lists.
    fs::remove(folder / kManifestName, ignored);
}

} // namespace orvex::setup
