/*
 * Finds the folders holding the recognition and diarization models, then loads them once and runs
 * them per recording. locateModels tries an explicit root first, then the shipped default set,
 * then the recognition cache, and returns a diarizer folder only when one is wanted.
 * ModelSet::transcribe recognises words, optionally diarizes the same samples, and joins both into
 * one transcript, turning a diarization failure into a message while letting a recognition failure
 * propagate.
 */
#include "ModelSet.hpp"

#include "ToolError.hpp"

#include <Tervane/ASR/AsrModels.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerModels.hpp>
#include <Tervane/Shared/DefaultModels.hpp>
#include <Tervane/Shared/ModelNames.hpp>

#include <system_error>

namespace TervaneTool {

namespace fs = std::filesystem;
using namespace Tervane;

namespace {

// Any error while checking counts as not a folder, so a missing or unreadable location falls
// through to the next choice instead of throwing.
bool isFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

std::optional<fs::path> cachedDiarizer() {
    fs::path folder = OfflineDiarizerModels::defaultModelsDirectory() / Repo(Repo::diarizer).folderName();
    return isFolder(folder) ? std::optional(folder) : std::nullopt;
}

}  // namespace

ModelDirectories locateModels(const std::optional<fs::path>& explicitRoot, bool wantDiarizer) {
    if (explicitRoot) {
        // With an explicit root both folders must exist there; shipped and cached models are never
        // tried as a fallback.
        ModelDirectories found{*explicitRoot / "asr", std::nullopt};
        if (!isFolder(found.asr)) {
            throw ToolError("no asr/ folder in --models " + explicitRoot->string());
        }
        if (wantDiarizer) {
            if (!isFolder(*explicitRoot / "diarizer")) {
                throw ToolError("no diarizer/ folder in --models " + explicitRoot->string() +
                                " (use --no-diarize to transcribe without speakers)");
            }
            found.diarizer = *explicitRoot / "diarizer";
        }
        return found;
    }
    // Drops a found diarizer folder when diarization is off, so the result names only folders that
    // will be loaded.
    const auto wanted = [wantDiarizer](std::optional<fs::path> diarizer) {
        return wantDiarizer ? std::move(diarizer) : std::nullopt;
    };
    if (const std::optional<fs::path> shipped = DefaultModels::folder("asr")) {
        std::optional<fs::path> diarizer = DefaultModels::folder("diarizer");
        // The shipped diarizer is preferred; the cached one is used only when the shipped set has
        // none.
        return {*shipped, wanted(diarizer ? diarizer : cachedDiarizer())};
    }
    const fs::path cachedAsr = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);
    if (isFolder(cachedAsr)) {
        return {cachedAsr, wanted(cachedDiarizer())};
    }
    throw ToolError("no recognition models found: pass --models DIR (a folder with asr/ and diarizer/), or "
                    "convert them into " + cachedAsr.string() + " with tervane-models convert --into-cache");
}

ModelSet::ModelSet(const ModelDirectories& directories) {
    asr_.initialize(loadAsrModels(directories.asr));
    if (directories.diarizer) {
        diarizerModels_ = OfflineDiarizerModels::loadDirectory(*directories.diarizer);
    }
}

ModelSet::Outcome ModelSet::transcribe(std::span<const float> samples, bool diarize,
                                       const OfflineDiarizerConfig::SpeakerCount& speakers,
                                       const StageProgress& progress) {
    Outcome outcome;
    // Samples are taken as 16 kHz, so 48,000 samples give a duration of 3.0 s.
    const double duration = static_cast<double>(samples.size()) / 16000.0;
    // Too-short audio returns just its duration: no words, no speakers and no diarization failure,
    // even when diarize is set.
    if (static_cast<std::int64_t>(samples.size()) < AsrManager::minimumSamples) {
        outcome.transcript.duration = duration;
        return outcome;
    }
    ProgressCallback recognitionProgress;
    if (progress) {
        recognitionProgress = [&progress](std::int64_t done, std::int64_t total) { progress("recognising", done, total); };
    }
    const ASRResult recognition = asr_.transcribe(samples, AudioSource::system, recognitionProgress);

    std::vector<SpeakerTurn> turns;
    if (diarize && !diarizerModels_) {
        outcome.diarizationFailure = "no diarization models found (pass --models DIR, or --no-diarize)";
    } else if (diarize) {
        ProgressCallback diarizationProgress;
        if (progress) {
            diarizationProgress = [&progress](std::int64_t done, std::int64_t total) {
                progress("diarizing", done, total);
            };
        }
        try {
            OfflineDiarizerConfig config = OfflineDiarizerConfig::transcription();
            // A threshold supplied with the diarizer models replaces the transcription preset's;
            // the caller's speaker count is applied after it.
            if (const std::optional<double> threshold = diarizerModels_->clusteringThresholdHint()) {
                config.clustering.threshold = *threshold;  // the embedding space's own
            }
            config.speakers = speakers;
            OfflineDiarizerManager manager(config);
            manager.initialize(*diarizerModels_);
            // The manager is built per call, so no diarizer state carries over between recordings.
            turns = TranscriptBuilder::turns(manager.process(samples, diarizationProgress).segments);
        } catch (const std::exception& failure) {
            // turns stays empty because its assignment never ran, so build gets a transcript
            // without speakers.
            outcome.diarizationFailure = failure.what();
        }
    }
    outcome.transcript = TranscriptBuilder::build(recognition, std::move(turns), duration);
    return outcome;
}

}  // namespace TervaneTool
