#pragma once

#include <Tervane/ASR/AsrManager.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerConfig.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerManager.hpp>
#include <Tervane/Transcript/Transcript.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace TervaneTool {

/// Where the recognition and diarization models of one run come from.
struct ModelDirectories {
    std::filesystem::path asr;
    std::optional<std::filesystem::path> diarizer;  // absent: none found (or not wanted)
};

/// `explicitRoot`/asr and /diarizer when given; else the shipped default set; else the cache
/// that `tervane-models convert --into-cache` fills. Throws `ToolError` when no recognition
/// models are found, or when `explicitRoot` lacks a folder that is wanted.
[[nodiscard]] ModelDirectories locateModels(const std::optional<std::filesystem::path>& explicitRoot,
                                            bool wantDiarizer);

/// Stage name and how far it is; called from worker threads.
using StageProgress = std::function<void(const std::string& stage, std::int64_t done, std::int64_t total)>;

/// The recogniser and diarizer, loaded once and run for any number of recordings. Not
/// thread-safe: one recording at a time.
class ModelSet {
public:
    struct Outcome {
        Tervane::Transcript transcript;
        /// Why there are no speakers although diarization was asked for.
        std::optional<std::string> diarizationFailure;
    };

    /// Loads the models now; throws their load failure.
    explicit ModelSet(const ModelDirectories& directories);

    [[nodiscard]] bool canDiarize() const noexcept { return diarizerModels_.has_value(); }

    /// 16 kHz mono samples to words, segments and speakers. Less than a second of audio holds
    /// no recognisable speech and gives an empty transcript. A recognition failure throws; a
    /// diarization failure leaves the words without speakers and is named in the outcome.
    [[nodiscard]] Outcome transcribe(std::span<const float> samples, bool diarize,
                                     const Tervane::OfflineDiarizerConfig::SpeakerCount& speakers,
                                     const StageProgress& progress = {});

private:
    Tervane::AsrManager asr_;
    std::optional<Tervane::OfflineDiarizerModels> diarizerModels_;
};

}  // namespace TervaneTool
