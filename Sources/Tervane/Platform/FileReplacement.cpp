#include <Tervane/Platform/FileReplacement.hpp>

#include <Tervane/Platform/Error.hpp>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tervane {

namespace fs = std::filesystem;

namespace {

/// Writes everything or returns the errno of the failure (0 on success).
int writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

void writeInPlace(const fs::path& path, std::string_view bytes) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) throw FileError("write", path, errno);
    const int failure = writeAll(descriptor, bytes);
    const int closed = ::close(descriptor) == 0 ? 0 : errno;
    if (failure != 0 || closed != 0) throw FileError("write", path, failure != 0 ? failure : closed);
}

mode_t creationMode() {
    // The umask can only be read by setting it; put it straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

/// The folder's entry must reach the disk too, or a crash may forget the rename.
void syncDirectory(const fs::path& directory) {
    const int descriptor = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    (void)::fsync(descriptor);
    ::close(descriptor);
}

}  // namespace

int createLockedTemporary(const fs::path& directory, std::string_view prefix, fs::path& created) {
    std::string pattern = (directory / (std::string(prefix) + "XXXXXX")).string();
    const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) throw FileError("create a temporary file in", directory.empty() ? fs::path(".") : directory, errno);
    // Nobody else knows the name yet, so the lock cannot be contended.
    (void)::flock(descriptor, LOCK_EX | LOCK_NB);
    created = pattern;
    return descriptor;
}

void removeAbandonedTemporaries(const fs::path& directory, std::string_view prefix) {
    std::error_code error;
    for (fs::directory_iterator entry(directory.empty() ? fs::path(".") : directory, error), end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0 || !entry->is_regular_file(error)) continue;
        const int descriptor = ::open(entry->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0) continue;
        // A live writer holds the lock; a file nobody locks has no writer left.
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            fs::remove(entry->path(), ignored);
        }
        ::close(descriptor);
    }
}

void replaceFileContents(const fs::path& requested, std::string_view bytes) {
    std::error_code error;
    fs::path path = requested;
    if (fs::is_symlink(fs::symlink_status(requested, error))) {
        path = fs::weakly_canonical(requested, error);
        if (error) throw FileError("write", requested, error.value());
    }
    const fs::file_status status = fs::status(path, error);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        writeInPlace(path, bytes);
        return;
    }
    mode_t mode = creationMode();
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    const fs::path directory = path.parent_path();
    fs::path temporary;
    int descriptor = -1;
    try {
        descriptor = createLockedTemporary(directory, std::string(temporaryFilePrefix) + "write-", temporary);
    } catch (const FileError& failure) {
        throw FileError("write", requested, failure.errorNumber());  // the caller asked to write `requested`
    }
    int failure = writeAll(descriptor, bytes);
    if (failure == 0 && ::fchmod(descriptor, mode) != 0) failure = errno;
    if (failure == 0 && ::fsync(descriptor) != 0) failure = errno;
    // Renamed while still open and locked, so no cleaner can take it in between.
    if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) ::unlink(temporary.c_str());
    if (::close(descriptor) != 0 && failure == 0) failure = errno;
    if (failure != 0) throw FileError("write", requested, failure);
    syncDirectory(directory);
}

}  // namespace Tervane
