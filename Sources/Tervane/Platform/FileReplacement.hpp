#pragma once

#include <filesystem>
#include <string_view>

namespace Tervane {

/// Writes `bytes` to `path` so that no reader, crash or full disk ever sees a partial file:
/// the bytes go to a temporary file in the same folder, are flushed to disk and renamed over
/// `path`. On failure the temporary is removed, whatever was at `path` stays as it was, and a
/// `FileError` names the path. A new file gets mode 0666 less the umask, a replaced one keeps
/// its mode; a symbolic link is followed, so the file it points to is the one replaced.
/// Something at `path` that is not a regular file (a terminal, a pipe, /dev/stdout) cannot be
/// renamed over and is written in place.
void replaceFileContents(const std::filesystem::path& path, std::string_view bytes);

/// Temporary files are named with this prefix and held under an exclusive lock while their
/// writer lives, so a later writer can tell an abandoned one from one in progress.
inline constexpr std::string_view temporaryFilePrefix = ".tervane-";

/// Creates a locked temporary file named `prefix` + random characters in `directory`; returns
/// its descriptor (close-on-exec) and stores its path. Throws `FileError`.
int createLockedTemporary(const std::filesystem::path& directory, std::string_view prefix,
                          std::filesystem::path& created);

/// Removes the files in `directory` whose names start with `prefix` and that no live process
/// holds locked: what a killed writer left behind. Failures are ignored (best effort).
void removeAbandonedTemporaries(const std::filesystem::path& directory, std::string_view prefix);

}  // namespace Tervane
