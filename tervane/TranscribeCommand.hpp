#pragma once

#include "ModelSet.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TervaneTool {

struct TranscribeOptions {
    std::vector<std::string> files;
    std::vector<std::string> formats{"txt"};
    std::optional<std::filesystem::path> outputDirectory;
    std::optional<std::int64_t> speakers;
    std::optional<std::int64_t> minSpeakers;
    std::optional<std::int64_t> maxSpeakers;
    bool noDiarize = false;
    std::optional<int> threads;
    std::optional<std::filesystem::path> models;
};

/// Adds "transcribe" to `app`; its options land in `options`.
CLI::App* addTranscribeCommand(CLI::App& app, TranscribeOptions& options);

/// Transcribes every file with models loaded once. Returns 0 when all succeeded, 1 after one
/// "tervane: FILE: message" line per failure (the others are still done).
[[nodiscard]] int runTranscribe(const TranscribeOptions& options);

/// Shared by the commands that load models: the `--models` and `--threads` options.
void addModelOptions(CLI::App& command, std::optional<std::filesystem::path>& models, std::optional<int>& threads);
/// Applies `--threads` before the first model is loaded.
void applyThreads(const std::optional<int>& threads);
/// `--threads` applied, then the models of `--models` (or the defaults) loaded once. Throws
/// `ToolError` when diarization is wanted and no diarizer is found.
[[nodiscard]] std::unique_ptr<ModelSet> loadModels(const std::optional<std::filesystem::path>& root,
                                                   const std::optional<int>& threads, bool diarize);

}  // namespace TervaneTool
