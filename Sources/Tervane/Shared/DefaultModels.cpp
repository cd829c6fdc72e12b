#include <Tervane/Shared/DefaultModels.hpp>

#include <cstdlib>
#include <string>
#include <system_error>

#include <dlfcn.h>

#ifndef TERVANE_DEFAULT_MODELS_DIR
#define TERVANE_DEFAULT_MODELS_DIR ""
#endif
#ifndef TERVANE_INSTALLED_MODELS_RELATIVE
#define TERVANE_INSTALLED_MODELS_RELATIVE ""
#endif

namespace Tervane::DefaultModels {

namespace {

bool isFolder(const std::filesystem::path& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

/// The installed models, found from wherever this library was loaded, so a relocated prefix
/// still finds its own copy.
std::optional<std::filesystem::path> installedCopy() {
    const std::filesystem::path relative = TERVANE_INSTALLED_MODELS_RELATIVE;
    if (relative.empty()) {
        return std::nullopt;
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&installedCopy), &info) == 0 || info.dli_fname == nullptr) {
        return std::nullopt;
    }
    std::error_code error;
    const std::filesystem::path library = std::filesystem::canonical(info.dli_fname, error);
    if (error) {
        return std::nullopt;
    }
    const std::filesystem::path models = (library.parent_path() / relative).lexically_normal();
    return isFolder(models) ? std::optional(models) : std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> directory() {
    if (const char* overridden = std::getenv("TERVANE_DEFAULT_MODELS"); overridden != nullptr && *overridden != '\0') {
        return std::filesystem::path(overridden);
    }
    // An installed library uses its own copy even where the source tree it was built from
    // still exists; a library in a build tree has no installed copy beside it.
    if (std::optional<std::filesystem::path> installed = installedCopy()) {
        return installed;
    }
    const std::filesystem::path built = TERVANE_DEFAULT_MODELS_DIR;
    return isFolder(built) ? std::optional(built) : std::nullopt;
}

std::optional<std::filesystem::path> folder(std::string_view name) {
    const std::optional<std::filesystem::path> models = directory();
    if (!models) {
        return std::nullopt;
    }
    std::filesystem::path candidate = *models / std::string(name);
    return isFolder(candidate) ? std::optional(std::move(candidate)) : std::nullopt;
}

}  // namespace Tervane::DefaultModels
