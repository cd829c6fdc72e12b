#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace TervaneTool {

struct VadOptions {
    std::vector<std::string> files;
    std::string format = "txt";
    std::optional<float> threshold;
};

/// Adds "vad" to `app`: speech segments of each file from the shipped voice-activity model.
CLI::App* addVadCommand(CLI::App& app, VadOptions& options);
/// 0 when every file was read, 1 after one "tervane: FILE: message" line per failure.
[[nodiscard]] int runVad(const VadOptions& options);

}  // namespace TervaneTool
