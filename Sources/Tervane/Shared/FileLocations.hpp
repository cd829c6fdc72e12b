#pragma once

#include <filesystem>
#include <string>

namespace Tervane {

/// The user's application-support directory: $XDG_DATA_HOME, else $HOME/.local/share.
[[nodiscard]] std::filesystem::path applicationSupportDirectory();

/// `folder` written without trailing separators or "." steps, so that "models/repo/",
/// "models/repo//" and "models/repo/." all name "models/repo" and `parent_path()` of the result
/// is the folder that holds it. A path that names the working directory becomes ".".
[[nodiscard]] std::filesystem::path folderPath(const std::filesystem::path& folder);

/// The folder that holds `folder`, read as `folderPath` reads it: "." for a bare relative name,
/// the root itself for a root.
[[nodiscard]] std::filesystem::path containingFolder(const std::filesystem::path& folder);

/// The whole file's bytes. Throws `FileError` when it cannot be opened or read.
[[nodiscard]] std::string readWholeFile(const std::filesystem::path& path);

}  // namespace Tervane
