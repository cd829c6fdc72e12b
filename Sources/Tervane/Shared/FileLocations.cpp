/*
 * Finds where per-user data lives, normalises folder paths by their text alone without touching
 * the disk, and reads files whole. folderPath strips trailing empty and "." steps so that
 * containingFolder can step out with parent_path. readWholeFile turns open or read failures into
 * FileError carrying errno.
 */
#include <Tervane/Shared/FileLocations.hpp>

#include <Tervane/Platform/Error.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace Tervane {

std::filesystem::path applicationSupportDirectory() {
    // An empty XDG_DATA_HOME counts as unset and falls through to HOME.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
        return data;
    }
    const char* home = std::getenv("HOME");
    // With HOME unset this yields the relative path ".local/share".
    return std::filesystem::path(home != nullptr ? home : "") / ".local" / "share";
}

std::filesystem::path folderPath(const std::filesystem::path& folder) {
    std::filesystem::path path = folder;
    // Example: "models/repo/." loses "." to become "models/repo/", whose filename is empty, so it
    // becomes "models/repo". has_relative_path stops the loop at a root, so "/" stays "/".
    while (path.has_relative_path() && (path.filename().empty() || path.filename() == ".")) {
        path = path.parent_path();
    }
    // Only paths such as "." or "./" reduce to empty; since the input was not empty, it named the
    // working directory.
    if (path.empty() && !folder.empty()) {
        return ".";
    }
    return path;
}

std::filesystem::path containingFolder(const std::filesystem::path& folder) {
    const std::filesystem::path path = folderPath(folder);
    // For these, lexical parent_path() would step into the folder instead of out of it.
    if (path == ".") {
        return "..";
    }
    if (path.filename() == "..") {
        return path / "..";
    }
    if (!path.has_relative_path()) {
        return path;
    }
    const std::filesystem::path parent = path.parent_path();
    // A single name such as "repo" has an empty parent, which means the working directory.
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw FileError("read", path, errno);
    }
    std::string bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    // Only bad() counts as a read error; reaching the end of input is not one.
    if (stream.bad()) {
        throw FileError("read", path, errno);
    }
    return bytes;
}

}  // namespace Tervane
