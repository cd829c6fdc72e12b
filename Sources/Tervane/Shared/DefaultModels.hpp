#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace Tervane::DefaultModels {

/// The folder of the models that ship with the library ("vad/", "asr/", "diarizer/"):
/// $TERVANE_DEFAULT_MODELS when set and not empty; else the installed copy beside the library
/// (<prefix>/share/tervane/models), when it exists; else the repository's models folder the
/// library was built from, when it exists. Absent otherwise.
[[nodiscard]] std::optional<std::filesystem::path> directory();

/// `directory()` / `name`, when that is a folder.
[[nodiscard]] std::optional<std::filesystem::path> folder(std::string_view name);

}  // namespace Tervane::DefaultModels
