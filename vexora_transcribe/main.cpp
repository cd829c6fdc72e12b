// vexora_transcribe: one recorded audio file in, one speaker-attributed transcript out.
//
//   vexora_transcribe --asr-models DIR --diarizer-models DIR --file AUDIO --output FILE
//
// The tool prints nothing on standard output. It exits 0 once the JSON document is written and
// 1 after one "vexora-transcribe: <message>" line on standard error.
//
// With TERVANE_PROFILE=FILE in the environment it also writes where the time went: the
// recognition and diarization stages and every model's calls (see IntervalProfile).

#include <Tervane/ASR/ASRTypes.hpp>
#include <Tervane/ASR/AsrManager.hpp>
#include <Tervane/ASR/AsrModels.hpp>
#include <Tervane/Audio/AudioSampleSources.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizationError.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerConfig.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerManager.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerModels.hpp>
#include <Tervane/Platform/AVAudioConverter.hpp>
#include <Tervane/Platform/AVAudioFile.hpp>
#include <Tervane/Platform/AVAudioFormat.hpp>
#include <Tervane/Platform/AVAudioPCMBuffer.hpp>
#include <Tervane/Platform/Error.hpp>
#include <Tervane/Platform/FileReplacement.hpp>
#include <Tervane/Platform/IntervalProfile.hpp>
#include <Tervane/Platform/MLModel.hpp>
#include <Tervane/Platform/Signposter.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace Tervane;

// MARK: - Process-wide state

int argumentCount = 0;
char** argumentValues = nullptr;

// The four paths, set once at start-up before anything else happens.
std::filesystem::path asrDirectory;
std::filesystem::path diarizerDirectory;
std::filesystem::path audio;
std::filesystem::path destination;

// MARK: - Failing and arguments

/// Writes all of `bytes` to a file descriptor, retrying short writes and interruptions.
bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

/// Ends the run: "vexora-transcribe: " + message + line feed on standard error, status 1.
[[noreturn]] void fail(std::string_view message) {
    std::string line = "vexora-transcribe: ";
    line += message;
    line += '\n';
    writeAll(STDERR_FILENO, line);
    std::exit(1);
}

/// The argument after the first one equal to `flag`, as an absolute file path. An empty value
/// (an unset shell variable, say) names no file, and a relative one cannot be resolved once
/// the working directory is gone: both end the run with a message rather than an abort.
std::filesystem::path argument(std::string_view flag) {
    for (int index = 0; index < argumentCount; ++index) {
        if (argumentValues[index] != flag) {
            continue;
        }
        if (index + 1 >= argumentCount) {
            break;
        }
        const std::filesystem::path value(argumentValues[index + 1]);
        if (value.empty()) {
            fail("empty path after " + std::string(flag));
        }
        std::error_code error;
        std::filesystem::path resolved = std::filesystem::absolute(value, error);
        if (error) {
            fail("cannot resolve " + std::string(flag) + " path \"" + value.string() + "\": " + error.message());
        }
        return resolved;
    }
    fail("missing " + std::string(flag));
}

// MARK: - Audio loading

constexpr double targetSampleRate = 16000;
constexpr AVAudioFrameCount inputBlockFrames = 65536;
constexpr AVAudioFrameCount outputHeadroomFrames = 1024;
// A header may claim a rate far below 16 kHz (1 Hz, say); a whole input block would then need
// gigabytes of output, so such files are read fewer frames at a time.
constexpr double largestOutputBlockFrames = 1 << 20;

/// A file that opened but cannot be turned into samples; its text is the tool's message.
/// Thrown rather than ending the run here, so the loader can be driven in-process.
class AudioLoadingFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The whole file as 16 kHz mono 32-bit float samples, converted block by block. Throws the
/// platform's error when the file does not open, `AudioLoadingFailure` when it does not convert.
std::vector<float> loadSamples(const std::filesystem::path& location) {
    AVAudioFile file(location);  // an open failure is the caller's to report
    const std::shared_ptr<AVAudioFormat> sourceFormat = file.processingFormat();

    const std::shared_ptr<AVAudioFormat> targetFormat =
        AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, targetSampleRate, 1, false);
    if (!targetFormat) {
        throw AudioLoadingFailure("unsupported audio format");
    }
    const std::shared_ptr<AVAudioConverter> converter = AVAudioConverter::make(sourceFormat, targetFormat);
    if (!converter) {
        throw AudioLoadingFailure("unsupported audio format");
    }
    const double ratio = targetFormat->sampleRate() / sourceFormat->sampleRate();
    const AVAudioFrameCount inputFrames =
        ratio * inputBlockFrames <= largestOutputBlockFrames
            ? inputBlockFrames
            : static_cast<AVAudioFrameCount>(std::max(1.0, std::floor(largestOutputBlockFrames / ratio)));
    const std::shared_ptr<AVAudioPCMBuffer> inputBlock = AVAudioPCMBuffer::make(sourceFormat, inputFrames);
    if (!inputBlock) {
        throw AudioLoadingFailure("unsupported audio format");
    }

    // Room for one input block after resampling, plus headroom for the resampler's delay.
    const double product = ratio * static_cast<double>(inputBlock->frameCapacity());
    if (!(product < static_cast<double>(std::numeric_limits<AVAudioFrameCount>::max() - outputHeadroomFrames))) {
        throw AudioLoadingFailure("unsupported audio format");
    }
    const AVAudioFrameCount outputCapacity = static_cast<AVAudioFrameCount>(product) + outputHeadroomFrames;

    std::vector<float> samples;
    bool inputEnded = false;
    const AVAudioConverterInputBlock supply = [&](AVAudioPacketCount, AVAudioConverterInputStatus& status)
        -> std::shared_ptr<AVAudioPCMBuffer> {
        if (inputEnded) {
            status = AVAudioConverterInputStatus::endOfStream;
            return nullptr;
        }
        try {
            file.read(*inputBlock);
        } catch (const std::exception&) {
            // A read failure counts as the end of the file: what was converted so far stands.
            inputBlock->setFrameLength(0);
        }
        if (inputBlock->frameLength() == 0) {
            inputEnded = true;
            status = AVAudioConverterInputStatus::endOfStream;
            return nullptr;
        }
        status = AVAudioConverterInputStatus::haveData;
        return inputBlock;
    };

    std::shared_ptr<AVAudioPCMBuffer> outputBlock = AVAudioPCMBuffer::make(targetFormat, outputCapacity);
    if (!outputBlock) {
        throw AudioLoadingFailure("could not allocate audio buffer");
    }
    while (true) {
        std::shared_ptr<const Error> conversionError;
        const AVAudioConverterOutputStatus status = converter->convert(*outputBlock, conversionError, supply);
        if (conversionError) {
            throw AudioLoadingFailure(conversionError->description());
        }
        if (float* const* channels = outputBlock->floatChannelData()) {
            samples.insert(samples.end(), channels[0], channels[0] + outputBlock->frameLength());
        }
        if (status != AVAudioConverterOutputStatus::haveData) {
            return samples;
        }
        outputBlock = AVAudioPCMBuffer::make(targetFormat, outputCapacity);
        if (!outputBlock) {
            throw AudioLoadingFailure("could not allocate audio buffer");
        }
    }
}

// MARK: - Diarization models

/// The four diarization bundles and plda-parameters.json, all from `directory` itself. A read
/// or JSON failure is the caller's to report; a file that is JSON but not PLDA parameters ends
/// the run.
OfflineDiarizerModels loadDiarizerModels(const std::filesystem::path& directory) {
    try {
        return OfflineDiarizerModels::loadDirectory(directory);
    } catch (const OfflineDiarizationError&) {
        fail("invalid PLDA parameters");
    }
}

// MARK: - The output document

struct Token {
    std::string text;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
};

struct Turn {
    std::string id;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
};

struct Output {
    std::vector<Token> tokens;
    std::vector<Turn> speakers;
    std::map<std::string, std::vector<float>> embeddings;
};

struct Diarization {
    std::vector<Turn> turns;
    std::map<std::string, std::vector<float>> embeddings;
};

/// Seconds to whole milliseconds, halves away from zero, never negative.
std::int64_t milliseconds(double seconds) {
    const double rounded = std::round(seconds * 1000.0);
    return rounded < 0 ? 0 : static_cast<std::int64_t>(rounded);
}

/// The document's tokens: one per timing, in recognition order, text unchanged.
std::vector<Token> tokens(const ASRResult& result) {
    std::vector<Token> built;
    if (!result.tokenTimings) {
        return built;
    }
    built.reserve(result.tokenTimings->size());
    for (const TokenTiming& timing : *result.tokenTimings) {
        built.push_back({timing.token, milliseconds(timing.startTime), milliseconds(timing.endTime)});
    }
    return built;
}

/// The speakers whose vectors hold only finite numbers: JSON has no text for the others.
std::map<std::string, std::vector<float>> finiteEmbeddings(const std::map<std::string, std::vector<float>>& database) {
    std::map<std::string, std::vector<float>> kept;
    for (const auto& [speaker, vector] : database) {
        if (std::all_of(vector.begin(), vector.end(), [](float value) { return std::isfinite(value); })) {
            kept.emplace(speaker, vector);
        }
    }
    return kept;
}

/// The diarizer's settings for the tool: the community presets with a stricter clustering
/// threshold, and no export.
/// The public configuration, with the clustering threshold the embedding model names for itself
/// when it names one (the public value suits only the public models' embedding space).
OfflineDiarizerConfig diarizerConfig(const OfflineDiarizerModels& models) {
    OfflineDiarizerConfig::Clustering clustering = OfflineDiarizerConfig::Clustering::community();
    clustering.threshold = models.clusteringThresholdHint().value_or(0.7045655);
    return OfflineDiarizerConfig(OfflineDiarizerConfig::Segmentation::community(),
                                 OfflineDiarizerConfig::Embedding::community(), clustering,
                                 OfflineDiarizerConfig::VBx::community(),
                                 OfflineDiarizerConfig::PostProcessing::community(), OfflineDiarizerConfig::Export::none());
}

/// Who spoke when. Never fails: a failure is reported on standard error and gives no turns.
/// Takes the samples over, so an hour of audio is not held twice.
Diarization diarize(std::vector<float> samples, const std::filesystem::path& models) {
    try {
        OfflineDiarizerModels loaded = loadDiarizerModels(models);
        OfflineDiarizerManager manager(diarizerConfig(loaded));
        manager.initialize(std::move(loaded));
        const DiarizationResult result = manager.process(ArrayAudioSampleSource(std::move(samples)), 0);
        Diarization diarization;
        diarization.turns.reserve(result.segments.size());
        for (const TimedSpeakerSegment& segment : result.segments) {
            diarization.turns.push_back({segment.speakerId, milliseconds(static_cast<double>(segment.startTimeSeconds)),
                                         milliseconds(static_cast<double>(segment.endTimeSeconds))});
        }
        if (result.speakerDatabase) {
            diarization.embeddings = finiteEmbeddings(*result.speakerDatabase);
        }
        return diarization;
    } catch (const std::exception& failure) {
        std::string line = "vexora-transcribe: speaker diarization failed: ";
        line += failure.what();
        line += '\n';
        writeAll(STDERR_FILENO, line);
        return {};
    }
}

void appendString(std::string& json, const std::string& text) {
    json += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class Number>
void appendNumber(std::string& json, Number value) {
    if constexpr (std::is_floating_point_v<Number>) {
        if (value == 0 && std::signbit(value)) {
            json += "-0.0";  // "-0" would read back as the integer 0 and lose the sign
            return;
        }
    }
    char digits[64];
    // Shortest form that reads back as the same value: each float survives a round trip.
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    json.append(digits, end);
}

template <class Record>
void appendTimedRecords(std::string& json, const std::vector<Record>& records, const std::string Record::*label,
                        const char* labelKey) {
    json += '[';
    for (std::size_t index = 0; index < records.size(); ++index) {
        const Record& record = records[index];
        if (index > 0) {
            json += ',';
        }
        json += "{\"";
        json += labelKey;
        json += "\":";
        appendString(json, record.*label);
        json += ",\"startMs\":";
        appendNumber(json, record.startMs);
        json += ",\"endMs\":";
        appendNumber(json, record.endMs);
        json += '}';
    }
    json += ']';
}

/// The document as compact JSON, members in the order "tokens", "speakers", "embeddings".
std::string encode(const Output& output) {
    std::string json = "{\"tokens\":";
    appendTimedRecords(json, output.tokens, &Token::text, "text");
    json += ",\"speakers\":";
    appendTimedRecords(json, output.speakers, &Turn::id, "id");
    json += ",\"embeddings\":{";
    bool first = true;
    for (const auto& [speaker, vector] : output.embeddings) {
        if (!first) {
            json += ',';
        }
        first = false;
        appendString(json, speaker);
        json += ":[";
        for (std::size_t index = 0; index < vector.size(); ++index) {
            if (index > 0) {
                json += ',';
            }
            appendNumber(json, vector[index]);
        }
        json += ']';
    }
    json += "}}";
    return json;
}

// MARK: - Profile

std::shared_ptr<IntervalProfile> profile;
std::filesystem::path profileDestination;

void startProfile() {
    const char* path = std::getenv("TERVANE_PROFILE");
    if (path == nullptr || *path == '\0') {
        return;
    }
    profileDestination = std::filesystem::absolute(path);
    profile = std::make_shared<IntervalProfile>();
    setSignpostSink(profile);
}

const Signposter& stageSignposter() {
    static const Signposter signposter("com.tervane.tool", "Tool");
    return signposter;
}

/// Times one stage of the run for the profile.
class Stage {
public:
    explicit Stage(const char* name) : state_(stageSignposter().beginInterval(name)) {}
    ~Stage() { stageSignposter().endInterval(state_); }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

private:
    SignpostIntervalState state_;
};

[[noreturn]] void writeAndExit(const Output& output) {
    try {
        // A full disk or a crash must not leave half a document, nor destroy the one already there.
        replaceFileContents(destination, encode(output));
        if (profile) {
            std::ostringstream text;
            profile->write(text);
            replaceFileContents(profileDestination, text.str());
        }
    } catch (const std::exception& failure) {
        fail(failure.what());
    }
    std::exit(0);
}

// MARK: - The run

[[noreturn, maybe_unused]] void run() {  // unused only where the tests compile this file
    asrDirectory = argument("--asr-models");
    diarizerDirectory = argument("--diarizer-models");
    audio = argument("--file");
    destination = argument("--output");
    startProfile();

    std::vector<float> samples;
    try {
        samples = loadSamples(audio);
    } catch (const std::exception& failure) {
        fail(failure.what());
    }

    Output output;
    if (samples.size() < 16000) {
        writeAndExit(output);
    }

    ASRResult result;
    try {
        const Stage stage("Recognition");
        AsrManager manager(ASRConfig::defaultConfig());
        const AsrModels models = loadAsrModels(asrDirectory);
        manager.initialize(models);
        result = manager.transcribe(std::span<const float>(samples), AudioSource::system);
    } catch (const std::exception& failure) {
        fail(failure.what());
    }
    output.tokens = tokens(result);

    // The samples are not needed after this.
    Diarization diarization;
    {
        const Stage stage("Diarization");
        diarization = diarize(std::move(samples), diarizerDirectory);
    }
    output.speakers = std::move(diarization.turns);
    output.embeddings = std::move(diarization.embeddings);
    writeAndExit(output);
}

}  // namespace

#ifndef VEXORA_TRANSCRIBE_NO_MAIN
int main(int argc, char** argv) {
    argumentCount = argc;
    argumentValues = argv;
    // Every stage reports its own failures; this only keeps anything unforeseen from ending
    // the process in an abort instead of the one line the tool promises.
    try {
        run();
    } catch (const std::exception& failure) {
        fail(failure.what());
    } catch (...) {
        fail("unexpected failure");
    }
}
#endif
