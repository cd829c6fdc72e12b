/*
 * Fetches one remote asset to a local path unless `skipIfExists` finds it already there. `ensure`
 * builds a request with the default download timeout and picks one of two paths by the
 * descriptor's transfer mode. In data mode the body is held in memory and passed to the
 * descriptor's writer. Otherwise the session saves the body to a temporary file in the
 * destination's folder, and the descriptor's mover puts it in place. `writeAtomically` and
 * `replaceItem` have the writer and mover signatures. Any status outside 200–299 throws, and the
 * temporary file is removed whether the call succeeds or fails.
 */
#include <Tervane/Shared/AssetDownloader.hpp>

#include <Tervane/Shared/DownloadUtils.hpp>
#include <Tervane/Platform/FileReplacement.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Tervane {

namespace fs = std::filesystem;

namespace {

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

void AssetDownloader::writeAtomically(const std::string& data, const fs::path& destination) {
    replaceFileContents(destination, data);
}

void AssetDownloader::replaceItem(const fs::path& temporary, const fs::path& destination) {
    // `symlink_status` counts a link, even a dangling one, as present without following it, and
    // `remove_all` also clears a folder, so `rename` never meets an existing item.
    if (fs::exists(fs::symlink_status(destination))) fs::remove_all(destination);
    fs::rename(temporary, destination);
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const std::shared_ptr<URLSession>& session,
                                 const AppLogger& logger) {
    const fs::path& destination = descriptor.destinationURL;
    if (descriptor.skipIfExists && fs::exists(destination)) return destination;

    // A bare file name has no parent, so the current folder is used. The temporary download is
    // requested in this same folder as the destination.
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    fs::create_directories(parent);
    logger.info("Downloading " + descriptor.description + "\u2026");

    const URLRequest request{descriptor.remoteURL, {}, DownloadUtils::DownloadConfig::defaultConfig().timeout};
    if (descriptor.transferMode.kind == TransferMode::Kind::data) {
        auto [data, response] = session->data(request);
        if (response.statusCode < 200 || response.statusCode > 299) {
            throw Error::invalidResponse(descriptor.description, response.statusCode);
        }
        descriptor.transferMode.writer(data, destination);
    } else {
        auto [temporary, response] = session->download(request, parent);
        try {
            if (response.statusCode < 200 || response.statusCode > 299) {
                throw Error::invalidResponse(descriptor.description, response.statusCode);
            }
            descriptor.transferMode.mover(temporary, destination);
        } catch (...) {
            // A bad status or a failing mover must not leave the temporary file behind, so it is
            // removed before the error goes on to the caller.
            removeQuietly(temporary);
            throw;
        }
        removeQuietly(temporary);  // a mover that copied leaves the original behind
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor) {
    static const AppLogger logger("AssetDownloader");
    return ensure(descriptor, DownloadUtils::sharedSession(), logger);
}

}  // namespace Tervane
