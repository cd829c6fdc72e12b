/*
 * Mounts a size-limited tmpfs on a fresh temporary directory so tests can meet a full disk. mount
 * marks the object as mounted only on success. The destructor detaches the mount before the
 * directory member is destroyed, and a move hands the duty to unmount to the new object.
 */
#include "SmallFileSystem.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace Tervane::Testing {

SmallFileSystem::SmallFileSystem() : directory_(std::make_unique<TemporaryDirectory>("tervane-small-fs")) {}

std::optional<SmallFileSystem> SmallFileSystem::mount(std::size_t bytes) {
    SmallFileSystem system;
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", system.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return std::nullopt;
    }
    system.mounted_ = true;
    return system;
}

SmallFileSystem::SmallFileSystem(SmallFileSystem&& other) noexcept
    : directory_(std::move(other.directory_)), mounted_(other.mounted_) {
    other.mounted_ = false;
}

SmallFileSystem::~SmallFileSystem() {
    if (mounted_) {
        ::umount2(path().c_str(), MNT_DETACH);
    }
}

// Each filler file takes 4096-byte blocks until a write returns zero or fails; filling ends when a
// file cannot be created, when a file after the first ends up empty, or after 100000 files.
void SmallFileSystem::fill() const {
    const std::vector<char> block(4096, 'x');
    for (int index = 0; index < 100000; ++index) {
        const std::string name = (path() / ("filler-" + std::to_string(index))).string();
        const int descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor < 0) return;
        bool full = false;
        while (!full) {
            full = ::write(descriptor, block.data(), block.size()) <= 0;
        }
        ::close(descriptor);
        if (index > 0 && std::filesystem::file_size(name) == 0) return;
    }
}

}  // namespace Tervane::Testing
