// Converted Parakeet bundles, made at test time from tiny random-weight replicas by the model
// package's own command line, run through the library's runtime: the same mel features,
// encoder output and joint decisions as the Python modules on the same audio, the half-stored
// set loading as float32, bfloat16 and int8 sets close to float32, and the tool turning a
// replica biased toward a chosen token sequence into exactly that sequence with its frame times
// at every precision.

#include "Support/AudioFixtures.hpp"
#include "Support/ProcessRunner.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <Tervane/ASR/AsrModels.hpp>
#include <Tervane/Platform/MLFeatureProvider.hpp>
#include <Tervane/Platform/MLModel.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Tervane::MLDictionaryFeatureProvider;
using Tervane::MLFeatureValue;
using Tervane::MLModel;
using Tervane::MLMultiArray;
using Type = Tervane::MLMultiArrayDataType;
using Tervane::Testing::ProcessResult;
using Tervane::Testing::TemporaryDirectory;

// The sequence the biased replica emits: token id and duration index (frames to advance).
struct BiasedToken {
    // Vocabulary id the replica is biased to emit.
    int token;
    // Number of encoder frames to advance after the token.
    int durationIndex;
};
// With these durations the tokens start at frames 0, 2, 2, 5 and 6.
const std::vector<BiasedToken> biasedSequence = {{17, 2}, {42, 0}, {5, 3}, {99, 1}, {63, 4}};

// Mel features and encoder output are unit-scale (normalised, layer-normed); the two sides run
// the same operators, so only summation order (thread counts) may differ.
constexpr double melTolerance = 1e-4;
// Encoder output runs through more layers than the mel step, so it gets a looser bound.
constexpr double encoderTolerance = 1e-3;
// Applies to the joint's probability of its chosen token.
constexpr double probabilityTolerance = 1e-4;

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    // Reads the whole file as bytes.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<float> readFloats(const fs::path& path) {
    const std::string bytes = readFile(path);
    // Whole floats only: any trailing bytes short of one float are ignored.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), values.size() * sizeof(float), reinterpret_cast<char*>(values.data()));
    return values;
}

ProcessResult runModelTool(const std::vector<std::string>& arguments) {
    // PYTHONPATH is joined by literal concatenation, so TERVANE_PYTHON_PATH must expand to a
    // string literal.
    return Tervane::Testing::runProcess(TERVANE_PYTHON, arguments, {},
                                        Tervane::Testing::environmentWith({"PYTHONPATH=" TERVANE_PYTHON_PATH}));
}

std::string biasArgument() {
    // Gives "17:2,42:0,5:3,99:1,63:4", token and duration joined by colons.
    std::string text;
    for (const BiasedToken& entry : biasedSequence) {
        text += (text.empty() ? "" : ",") + std::to_string(entry.token) + ":" + std::to_string(entry.durationIndex);
    }
    return text;
}

std::shared_ptr<MLMultiArray> array(Tervane::MLShape shape, Type type, const std::vector<double>& values = {}) {
    // Values fill the array in flat order from index 0. Any entries beyond `values` keep whatever
    // make leaves in them.
    auto result = MLMultiArray::make(std::move(shape), type);
    for (std::size_t index = 0; index < values.size(); ++index) {
        result->setValue(static_cast<std::int64_t>(index), values[index]);
    }
    return result;
}

double maxDifference(const MLMultiArray& actual, const std::vector<float>& expected) {
    // Counts are compared non-fatally. The loop covers the shorter side only, so it never reads
    // out of range.
    EXPECT_EQ(actual.count(), static_cast<std::int64_t>(expected.size()));
    double largest = 0;
    for (std::int64_t index = 0; index < std::min<std::int64_t>(actual.count(), expected.size()); ++index) {
        largest = std::max(largest, std::abs(actual.value(index) - expected[index]));
    }
    return largest;
}

/// The Python sources whose output the tests read: a change to any of them makes new fixtures.
const char* const fixtureSources[] = {
    "Python/tervane_models/architectures/parakeet.py", "Python/tervane_models/convert/parakeet.py",
    "Python/tervane_models/convert/precision.py",      "Python/tervane_models/replica/parakeet.py",
    "Python/tervane_models/bundle.py",                 "Python/tervane_models/cli.py",
    "Tests/Models/Recognition/parakeet_fixtures.py"};

std::string fixtureKey() {
    // Hashes every listed source plus the bias argument. Any edit to them gives a new 16-hex-digit
    // folder name, and so new fixtures.
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    const auto mix = [&](const std::string& bytes) {
        for (const unsigned char byte : bytes) {
            hash = (hash ^ byte) * 1099511628211ULL;
        }
    };
    for (const char* source : fixtureSources) {
        mix(readFile(fs::path(TERVANE_SOURCE_DIR) / source));
    }
    mix(biasArgument());
    // Sixteen hex digits plus the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

/// Replicas, their conversions and the Python reference outputs, made once (about half a
/// minute) into the build tree and reused by every test process until the sources change.
class ParakeetConversion : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Sets live in the build tree, so later test processes reuse them.
        const fs::path parent = fs::path(TERVANE_TEST_BINARY_DIR) / "parakeet-fixtures";
        fixtures_ = parent / fixtureKey();
        // A finished set is marked by its reference.json, so a half-written folder never counts as
        // ready.
        if (fs::exists(fixtures_ / "reference" / "reference.json")) {
            return;
        }
        fs::create_directories(parent);
        // The partial folder name carries the process id so concurrent processes don't write into
        // one folder. Any leftover from an earlier run with the same id is cleared first.
        const fs::path partial = parent / (".partial-" + std::to_string(::getpid()));
        fs::remove_all(partial);
        // The fixture script writes the replicas, conversions and references into the partial
        // folder.
        const ProcessResult result = runModelTool(
            {fs::path(TERVANE_SOURCE_DIR) / "Tests/Models/Recognition/parakeet_fixtures.py", partial, biasArgument()});
        if (result.exitStatus != 0) {
            fs::remove_all(partial);
            setupFailure_ = "making the fixtures failed: " + result.standardError;
            return;
        }
        // Another test process may have finished first; either set will do.
        std::error_code error;
        // The error code form lets a failed rename, such as when another process already placed
        // the set, be handled here without throwing.
        fs::rename(partial, fixtures_, error);
        if (error) {
            fs::remove_all(partial);
        }
        // Sets made from older sources are of no further use.
        for (const auto& entry : fs::directory_iterator(parent)) {
            // Dot-prefixed folders are skipped, because they may be other processes' sets still
            // being made.
            if (entry.path() != fixtures_ && entry.path().filename().string().front() != '.') {
                fs::remove_all(entry.path(), error);
            }
        }
        // Setup succeeds whether this process's set or another's reached the final path.
        if (!fs::exists(fixtures_ / "reference" / "reference.json")) {
            setupFailure_ = "the fixtures did not reach " + fixtures_.string();
        }
    }

    void SetUp() override {
        // Every test fails early when fixtures were not made. Otherwise each test parses its own
        // copy of the reference.
        ASSERT_TRUE(setupFailure_.empty()) << setupFailure_;
        reference_ = nlohmann::json::parse(readFile(path("reference/reference.json")));
    }

    static fs::path path(const std::string& name) { return fixtures_ / name; }

    /// The test signal in one zero-padded window, as the recognition manager sends it.
    [[nodiscard]] std::map<std::string, MLFeatureValue> preprocessorInput() const {
        const std::vector<float> audio = readFloats(path("reference/audio.f32"));
        auto window = array({1, reference_["window"].get<std::int64_t>()}, Type::float32);
        // Copies the audio to the front of the window.
        std::copy(audio.begin(), audio.end(), window->data<float>());
        return {{"audio_signal", MLFeatureValue(window)},
                {"audio_length", MLFeatureValue(array({1}, Type::int32, {double(audio.size())}))}};
    }

    static inline fs::path fixtures_;
    static inline std::string setupFailure_;
    nlohmann::json reference_;
};

TEST_F(ParakeetConversion, BundlesMatchThePythonModulesOnTheSameAudio) {
    const Tervane::AsrModels models = Tervane::loadAsrModels(path("float32"));
    // The vocabulary must have exactly as many entries as the replica's vocabulary size.
    EXPECT_EQ(models.vocabulary.size(), static_cast<std::size_t>(reference_["vocabSize"].get<int>()));

    const auto preprocessed = models.preprocessor->prediction(MLDictionaryFeatureProvider(preprocessorInput()));
    const auto mel = preprocessed->featureValue("mel")->multiArrayValue();
    const auto melLength = preprocessed->featureValue("mel_length")->multiArrayValue();
    // Mel frame counts must match exactly, not within a tolerance.
    EXPECT_EQ(melLength->value(0), reference_["melLength"].get<double>());
    const double melDifference = maxDifference(*mel, readFloats(path("reference/mel.f32")));
    EXPECT_LE(melDifference, melTolerance);

    // The preprocessor's output provider is fed straight in, so its feature names are the
    // encoder's inputs.
    const auto encoded = models.encoder->prediction(*preprocessed);
    const auto encoder = encoded->featureValue("encoder")->multiArrayValue();
    EXPECT_EQ(encoded->featureValue("encoder_length")->multiArrayValue()->value(0),
              reference_["encoderLength"].get<double>());
    const double encoderDifference = maxDifference(*encoder, readFloats(path("reference/encoder.f32")));
    EXPECT_LE(encoderDifference, encoderTolerance);

    // The prediction network primed with the library's blank, then fed one token.
    auto hidden = array({2, 1, 640}, Type::float32);
    auto cell = array({2, 1, 640}, Type::float32);
    // Each call carries the state forward, so the order of calls sets the state each prediction
    // sees.
    const auto predict = [&](int token) {
        const auto result = models.decoder->prediction(MLDictionaryFeatureProvider(
            {{"targets", MLFeatureValue(array({1, 1}, Type::int32, {double(token)}))},
             {"target_length", MLFeatureValue(array({1}, Type::int32, {1}))},
             {"h_in", MLFeatureValue(hidden)},
             {"c_in", MLFeatureValue(cell)}}));
        hidden = result->featureValue("h_out")->multiArrayValue();
        cell = result->featureValue("c_out")->multiArrayValue();
        return result->featureValue("decoder")->multiArrayValue();
    };
    // A braced list is evaluated left to right: blank 8192 primes the state before followToken is
    // fed.
    const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> states = {
        {"primed", predict(8192)}, {"after_token", predict(reference_["followToken"].get<int>())}};

    const std::int64_t frames = reference_["encoderLength"].get<std::int64_t>();
    // The encoder's last dimension is time. The value for channel c at frame f sits at c × width +
    // f.
    const std::int64_t width = encoder->shape()[2];
    double probabilityDifference = 0;
    for (const auto& [name, prediction] : states) {
        const auto& expected = reference_["decisions"][name];
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(frames));
        for (std::int64_t frame = 0; frame < frames; ++frame) {
            // One encoder frame as a 1 × 1024 × 1 column, filled channel by channel.
            auto step = array({1, 1024, 1}, Type::float32);
            for (std::int64_t channel = 0; channel < 1024; ++channel) {
                step->setValue(channel, encoder->value(channel * width + frame));
            }
            const auto decided = models.joint->prediction(MLDictionaryFeatureProvider(
                {{"encoder_step", MLFeatureValue(step)}, {"decoder_step", MLFeatureValue(prediction)}}));
            const int token = static_cast<int>(decided->featureValue("token_id")->multiArrayValue()->value(0));
            const double probability = decided->featureValue("token_prob")->multiArrayValue()->value(0);
            const int duration = static_cast<int>(decided->featureValue("duration")->multiArrayValue()->value(0));
            // Each expected entry is [token, probability, duration].
            const int expectedToken = expected[frame][0].get<int>();
            // The converted joint names blank by the library's id, 8192.
            EXPECT_EQ(token, expectedToken == reference_["vocabSize"].get<int>() ? 8192 : expectedToken)
                << name << " frame " << frame;
            EXPECT_EQ(duration, expected[frame][2].get<int>()) << name << " frame " << frame;
            // The probability is the one bound by probabilityTolerance; token and duration must
            // match exactly.
            probabilityDifference = std::max(probabilityDifference, std::abs(probability - expected[frame][1].get<double>()));
        }
    }
    EXPECT_LE(probabilityDifference, probabilityTolerance);
    RecordProperty("melMaxDifference", std::to_string(melDifference));
    RecordProperty("encoderMaxDifference", std::to_string(encoderDifference));
    RecordProperty("probabilityMaxDifference", std::to_string(probabilityDifference));
    std::printf("parity: mel %.3g, encoder %.3g, token probability %.3g (max abs differences)\n", melDifference,
                encoderDifference, probabilityDifference);
}

TEST_F(ParakeetConversion, HalfStoredEncoderLoadsAsFloat32AndStaysClose) {
    const auto full = MLModel::load(path("float32/Encoder.mlmodelc"));
    const auto half = MLModel::load(path("half/Encoder.mlmodelc"));
    EXPECT_EQ(half->modelDescription().metadata.at("precision"), "float16 weights, float32 compute");
    EXPECT_EQ(full->modelDescription().metadata.at("precision"), "float32");
    const auto fullSize = fs::file_size(path("float32/Encoder.mlmodelc/model.pt"));
    const auto halfSize = fs::file_size(path("half/Encoder.mlmodelc/model.pt"));
    // Float16 weights should take about half the space. The file must be under 60 % of the float32
    // one, for example under 60 MB when the full file is 100 MB.
    EXPECT_LT(halfSize, fullSize * 6 / 10);

    const auto preprocessor = MLModel::load(path("float32/Preprocessor.mlmodelc"));
    const auto mel = preprocessor->prediction(MLDictionaryFeatureProvider(preprocessorInput()));
    // Both encoders get the same mel provider, so only weight precision differs.
    const auto fromFull = full->prediction(*mel)->featureValue("encoder")->multiArrayValue();
    const auto fromHalf = half->prediction(*mel)->featureValue("encoder")->multiArrayValue();
    ASSERT_EQ(fromHalf->dataType(), Type::float32);
    ASSERT_EQ(fromHalf->shape(), fromFull->shape());
    double largest = 0;
    // Only frames below the encoder length are compared; padded frames are left out.
    const std::int64_t valid = reference_["encoderLength"].get<std::int64_t>();
    for (std::int64_t channel = 0; channel < 1024; ++channel) {
        for (std::int64_t frame = 0; frame < valid; ++frame) {
            const std::int64_t index = channel * fromFull->shape()[2] + frame;
            largest = std::max(largest, std::abs(fromHalf->value(index) - fromFull->value(index)));
        }
    }
    // Weights rounded to 11 significant bits move unit-scale outputs by a few thousandths.
    EXPECT_GT(largest, 0.0);
    // 0.05 is the largest absolute gap allowed over all channels and valid frames.
    EXPECT_LT(largest, 0.05);
    RecordProperty("halfEncoderMaxDifference", std::to_string(largest));
}

// bfloat16 and int8 conversions run through the same runtime with float32 inputs and outputs.
TEST_F(ParakeetConversion, ReducedPrecisionEncodersRunUnchangedAndStayClose) {
    const auto preprocessor = MLModel::load(path("float32/Preprocessor.mlmodelc"));
    const auto mel = preprocessor->prediction(MLDictionaryFeatureProvider(preprocessorInput()));
    // The float32 encoder's output is the reference for every reduced set.
    const auto fromFull = MLModel::load(path("float32/Encoder.mlmodelc"))->prediction(*mel)->featureValue("encoder")->multiArrayValue();
    const std::int64_t valid = reference_["encoderLength"].get<std::int64_t>();
    // (folder, the manifest's precision, largest relative error over the valid frames)
    const std::vector<std::tuple<std::string, std::string, double>> cases = {
        {"bfloat16", "bfloat16 linear, convolution and LSTM layers, float32 elsewhere", 0.03},
        {"int8", "int8 dynamic linear layers, float32 elsewhere", 0.05},
        {"bfloat16+int8", "int8 dynamic linear layers, bfloat16 convolution and LSTM layers, float32 elsewhere",
         0.05}};
    for (const auto& [folder, precision, bound] : cases) {
        SCOPED_TRACE(folder);
        const auto reduced = MLModel::load(path(folder + "/Encoder.mlmodelc"));
        // The manifest must name the exact mix of precisions the folder was converted with.
        EXPECT_EQ(reduced->modelDescription().metadata.at("precision"), precision);
        const auto output = reduced->prediction(*mel)->featureValue("encoder")->multiArrayValue();
        ASSERT_EQ(output->dataType(), Type::float32);
        ASSERT_EQ(output->shape(), fromFull->shape());
        double difference = 0;
        double norm = 0;
        for (std::int64_t channel = 0; channel < 1024; ++channel) {
            for (std::int64_t frame = 0; frame < valid; ++frame) {
                const std::int64_t index = channel * fromFull->shape()[2] + frame;
                // Sums squared differences and squared reference values over the valid frames
                // only.
                difference += std::pow(output->value(index) - fromFull->value(index), 2);
                norm += std::pow(fromFull->value(index), 2);
            }
        }
        // Root-mean-square error relative to the reference. For example, a difference energy of
        // 1e-4 of the norm gives 0.01.
        const double relative = std::sqrt(difference / norm);
        // A non-zero error shows the reduced weights were actually used.
        EXPECT_GT(relative, 0.0);
        EXPECT_LT(relative, bound);
        RecordProperty(folder + "EncoderRelativeError", std::to_string(relative));
    }
}

TEST_F(ParakeetConversion, ManifestsNameTheirSource) {
    for (const char* bundle : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
        // Every float32 bundle's manifest is checked the same way.
        const auto metadata = MLModel::load(path("float32") / bundle)->modelDescription().metadata;
            EXPECT_EQ(metadata.at("source"), "tiny.nemo") << bundle;
        // A SHA-256 digest written in hex has 64 characters.
        EXPECT_EQ(metadata.at("sourceSHA256").size(), 64U) << bundle;
        EXPECT_EQ(metadata.at("modelVersion"), "v3") << bundle;
        EXPECT_FALSE(metadata.at("converter").empty()) << bundle;
    }
}

// At every precision the converter offers: reduced compute must not change a decided sequence.
TEST_F(ParakeetConversion, ToolTranscribesTheBiasedReplicaIntoTheChosenTokensAndTimes) {
    const TemporaryDirectory run("tervane-parakeet-tool");
    // A 3 s, 330 Hz tone written as 16-bit WAV serves as the input file.
    const fs::path audio = Tervane::Testing::writeAudioFile(
        run.path(), "speech", Tervane::Testing::AudioFileKind::wavInt16,
        {Tervane::Testing::tone(330, 3.0, 16000, 0.2F)}, 16000);

    // The vocabulary maps token ids, written as strings, to pieces.
    const nlohmann::json vocabulary = nlohmann::json::parse(readFile(path("biased/parakeet_vocab.json")));
    const auto text = [&](int token) {
        std::string piece = vocabulary[std::to_string(token)].get<std::string>();
        for (std::size_t at; (at = piece.find("\u2581")) != std::string::npos;) {
            piece.replace(at, 3, " ");
        }
        return piece;
    };
    // Token k starts at the frame the durations before it reach; it lasts until the next later
    // start, at least one 80 ms frame.
    std::vector<int> starts;
    int frame = 0;
    // Starts accumulate the durations of earlier tokens: 0, 2, 2, 5, 6.
    for (const BiasedToken& entry : biasedSequence) {
        starts.push_back(frame);
        frame += entry.durationIndex;
    }
    nlohmann::json expected = nlohmann::json::array();
    for (std::size_t k = 0; k < biasedSequence.size(); ++k) {
        // The end is the next later start, or at least start + 1. Traced: token 0 ends at frame 2
        // (0–160 ms), token 1 at 3 (160–240 ms), token 2 at 5 (160–400 ms), token 3 at 6 (400–480
        // ms), and the last at 7 (480–560 ms).
        const int end = std::max(starts[k] + 1, k + 1 < starts.size() ? starts[k + 1] : 0);
        expected.push_back({{"text", text(biasedSequence[k].token)}, {"startMs", starts[k] * 80}, {"endMs", end * 80}});
    }
    // The same expected tokens must come out at every precision.
    for (const std::string folder : {"biased", "biased-bfloat16", "biased-int8", "biased-bfloat16+int8"}) {
        SCOPED_TRACE(folder);
        const fs::path document = run / (folder + ".json");
        // The diarizer models path is never created under `run`.
        const ProcessResult result = Tervane::Testing::runProcess(
            VEXORA_TRANSCRIBE_PATH, {"--asr-models", path(folder).string(), "--diarizer-models",
                                     (run / "no-diarizer").string(), "--file", audio.string(), "--output",
                                     document.string()});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        const nlohmann::json written = nlohmann::json::parse(readFile(document));
        // The written tokens must equal the expected list exactly, with the same text, start and
        // end for every token.
        EXPECT_EQ(written["tokens"], expected) << written.dump();
    }
}

}  // namespace
