// Diarizes one 16 kHz mono 16-bit WAV file with the library and prints one turn per line:
// "speaker start end" in seconds. Used by the model-side evaluation to score the online
// diarizer, and the offline one with a stricter choice of which local speakers are embedded.
//
//   tervane_diarize_recording online  MODELS_DIR FILE.wav [THRESHOLD [MIN_SPEECH_SECONDS]]
//   tervane_diarize_recording offline MODELS_DIR FILE.wav [MIN_ACTIVE_FRAMES [THRESHOLD]]
//
// offline runs the tool's configuration stage by stage (segmentation, embeddings, then the
// manager's clustering and reconstruction). With MIN_ACTIVE_FRAMES > 0, embeddings whose frame
// weights reach 0.5 in fewer frames than that are left out before clustering; 0 keeps every
// embedding, as the manager does. A comment line first gives the embeddings kept of all, how
// many used the fallback mask that keeps overlapped frames, and how many came from a local
// speaker whose weight never reaches 0.5. THRESHOLD replaces the clustering threshold the tool
// would use (the embedding bundle's own, else the default), to measure what a model set wants.
// For online, THRESHOLD and MIN_SPEECH_SECONDS replace the defaults' clustering threshold and
// shortest segment.

#include <Tervane/Audio/AudioSampleSources.hpp>
#include <Tervane/Diarizer/Offline/DiarizationResult.hpp>
#include <Tervane/Diarizer/Offline/FrameMatrix.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerConfig.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerManager.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerModels.hpp>
#include <Tervane/Diarizer/Offline/OfflineEmbeddingExtractor.hpp>
#include <Tervane/Diarizer/Offline/OfflineSegmentationProcessor.hpp>
#include <Tervane/Diarizer/Offline/PLDATransform.hpp>
#include <Tervane/Diarizer/Online/DiarizerConfig.hpp>
#include <Tervane/Diarizer/Online/DiarizerManager.hpp>
#include <Tervane/Diarizer/Online/DiarizerModels.hpp>
#include <Tervane/Platform/MLModel.hpp>
#include <Tervane/Shared/ModelNames.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tervane;

namespace {

std::uint32_t littleEndian(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8U) | bytes[i];
    }
    return value;
}

/// The samples of a 16 kHz mono 16-bit PCM WAV file, chunk by chunk so extra chunks are skipped.
std::vector<float> readWav(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        throw std::runtime_error(path.string() + ": not a WAV file");
    }
    bool formatSeen = false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = littleEndian(bytes.data() + at + 4, 4);
        const unsigned char* body = bytes.data() + at + 8;
        if (at + 8 + size > bytes.size()) {
            throw std::runtime_error(path.string() + ": truncated chunk");
        }
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            if (littleEndian(body, 2) != 1 || littleEndian(body + 2, 2) != 1 || littleEndian(body + 4, 4) != 16000 ||
                littleEndian(body + 14, 2) != 16) {
                throw std::runtime_error(path.string() + ": expected 16 kHz mono 16-bit PCM");
            }
            formatSeen = true;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && formatSeen) {
            std::vector<float> samples(size / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const auto value = static_cast<std::int16_t>(littleEndian(body + 2 * i, 2));
                samples[i] = static_cast<float>(value) / 32768.0F;
            }
            return samples;
        }
        at += 8 + size + (size & 1U);
    }
    throw std::runtime_error(path.string() + ": no audio data");
}

void printSegments(const std::vector<TimedSpeakerSegment>& segments) {
    for (const TimedSpeakerSegment& segment : segments) {
        std::printf("%s %.3f %.3f\n", segment.speakerId.c_str(), static_cast<double>(segment.startTimeSeconds),
                    static_cast<double>(segment.endTimeSeconds));
    }
}

void runOnline(const std::filesystem::path& models, const std::vector<float>& samples,
               std::optional<float> threshold, std::optional<float> minSpeechSeconds) {
    DiarizerConfig config = DiarizerConfig::defaultConfig();
    config.clusteringThreshold = threshold.value_or(config.clusteringThreshold);
    config.minSpeechDuration = minSpeechSeconds.value_or(config.minSpeechDuration);
    DiarizerManager manager(config);
    manager.initialize(DiarizerModels::load(models / ModelNames::Diarizer::segmentationFile,
                                            models / ModelNames::Diarizer::embeddingFile));
    printSegments(manager.performCompleteDiarization(samples, 16000, 0.0).segments);
}

/// The command-line tool's configuration, with another clustering threshold when given one.
OfflineDiarizerConfig toolConfiguration(std::optional<double> threshold) {
    OfflineDiarizerConfig::Clustering clustering = OfflineDiarizerConfig::Clustering::community();
    clustering.threshold = threshold.value_or(0.7045655);
    return OfflineDiarizerConfig(OfflineDiarizerConfig::Segmentation::community(),
                                 OfflineDiarizerConfig::Embedding::community(), clustering,
                                 OfflineDiarizerConfig::VBx::community(),
                                 OfflineDiarizerConfig::PostProcessing::community(), OfflineDiarizerConfig::Export::none());
}

void runOffline(const std::filesystem::path& directory, std::vector<float> samples, long minActiveFrames,
                std::optional<double> threshold) {
    namespace Names = ModelNames::OfflineDiarizer;
    const auto load = [&directory](const std::string& bundle, MLComputeUnits units) {
        MLModelConfiguration configuration;
        configuration.computeUnits = units;
        return MLModel::load(directory / bundle, configuration);
    };
    OfflineDiarizerModels models(load(Names::segmentationFile, MLComputeUnits::all),
                                 load(Names::fbankFile, MLComputeUnits::cpuOnly),
                                 load(Names::embeddingFile, MLComputeUnits::all),
                                 load(Names::pldaRhoFile, MLComputeUnits::all),
                                 OfflineDiarizerModels::readPLDAPsi(directory / "plda-parameters.json"), 0.0);
    const OfflineDiarizerConfig config = toolConfiguration(threshold ? threshold : models.clusteringThresholdHint());
    const ArrayAudioSampleSource source(std::move(samples));
    const SegmentationOutput segmentation =
        OfflineSegmentationProcessor().process(source, *models.segmentationModel(), config);
    const OfflineEmbeddingExtractor extractor(models.fbankModel(), models.embeddingModel(),
                                              PLDATransform(models.pldaRhoModel(), models.pldaPsi()), config);
    const std::vector<TimedEmbedding> all = extractor.extractEmbeddings(source, segmentation);
    std::vector<TimedEmbedding> kept;
    std::size_t fallbacks = 0;
    std::size_t silent = 0;
    for (const TimedEmbedding& embedding : all) {
        const auto active = std::count_if(embedding.frameWeights.begin(), embedding.frameWeights.end(),
                                          [](float weight) { return weight >= 0.5F; });
        if (active >= minActiveFrames) {
            kept.push_back(embedding);
        }
        // What the extractor did with this local speaker: a mask that keeps overlapped frames
        // is the fallback to the full row; a row that never reaches 0.5 is a speaker the
        // segmentation does not consider present.
        const FrameMatrix& weights = segmentation.speakerWeights.at(static_cast<std::size_t>(embedding.chunkIndex));
        float peak = 0;
        bool usesOverlap = false;
        for (std::size_t f = 0; f < weights.size() && f < embedding.frameWeights.size(); ++f) {
            const auto row = weights[f];
            peak = std::max(peak, row[static_cast<std::size_t>(embedding.speakerIndex)]);
            const auto busy = std::count_if(row.begin(), row.end(), [](float w) { return w >= 0.5F; });
            usesOverlap = usesOverlap || (busy >= 2 && embedding.frameWeights[f] > 0);
        }
        fallbacks += usesOverlap ? 1 : 0;
        silent += peak < 0.5F ? 1 : 0;
    }
    std::printf("# embeddings %zu/%zu, fallback masks %zu, never at 0.5 %zu\n", kept.size(), all.size(), fallbacks,
                silent);
    if (kept.empty()) {
        return;
    }
    OfflineDiarizerManager manager(config);
    manager.initialize(models);
    printSegments(manager.clusterAndReconstruct(segmentation, kept).segments);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "online") != 0 && std::strcmp(argv[1], "offline") != 0)) {
        std::fprintf(stderr,
                     "usage: %s online MODELS_DIR FILE.wav [THRESHOLD [MIN_SPEECH_SECONDS]]\n"
                     "       %s offline MODELS_DIR FILE.wav [MIN_ACTIVE_FRAMES [THRESHOLD]]\n",
                     argv[0], argv[0]);
        return 2;
    }
    try {
        std::vector<float> samples = readWav(argv[3]);
        if (std::strcmp(argv[1], "online") == 0) {
            runOnline(argv[2], samples, argc > 4 ? std::optional<float>(std::stof(argv[4])) : std::nullopt,
                      argc > 5 ? std::optional<float>(std::stof(argv[5])) : std::nullopt);
        } else {
            runOffline(argv[2], std::move(samples), argc > 4 ? std::stol(argv[4]) : 0,
                       argc > 5 ? std::optional<double>(std::stod(argv[5])) : std::nullopt);
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "tervane_diarize_recording: %s\n", failure.what());
        return 1;
    }
    return 0;
}
