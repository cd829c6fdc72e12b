// The tool is one source file; its functions are tested in-process by compiling it here
// without its entry point, and its whole runs by starting the built program.
#define VEXORA_TRANSCRIBE_NO_MAIN
#include "vexora_transcribe/main.cpp"

#include "Support/AsrFixtures.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/DiarizerFixtures.hpp"
#include "Support/ProcessRunner.hpp"
#include "Support/SmallFileSystem.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <Tervane/Audio/AudioWAV.hpp>
#include <Tervane/Platform/AVAudioFileError.hpp>
#include <Tervane/Platform/BlasKernels.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Tervane::Testing::AudioFileKind;
using Tervane::Testing::Channels;
using Tervane::Testing::ProcessResult;
using Tervane::Testing::TemporaryDirectory;

// A run with nothing to report writes this document. Members come in the fixed order tokens,
// speakers, embeddings, with no spaces, so tests compare bytes rather than parsed values.
const std::string emptyDocument = R"({"tokens":[],"speakers":[],"embeddings":{}})";

// Binary mode keeps the bytes exactly as written. A missing file yields an empty string rather
// than an error, so tests that care about existence also check fs::exists.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// This replaces any earlier content. The temporary stream closes at the end of the statement, so
// the text is on disk before the next line runs. No parent folders are made.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The built program runs as a separate process, so its exit status and both output streams can be
// checked as a user would see them.
ProcessResult runTool(const std::vector<std::string>& arguments) {
    return Tervane::Testing::runProcess(VEXORA_TRANSCRIBE_PATH, arguments);
}

/// A 16 kHz mono WAV of `count` samples of a quiet tone.
fs::path writeSamples(const TemporaryDirectory& directory, const std::string& stem, std::size_t count) {
    // The resize trims or zero-pads the tone to exactly `count` samples, whatever length tone
    // produced. For example, 15999 stays one sample short of a second at 16 kHz.
    std::vector<float> samples = Tervane::Testing::tone(220, static_cast<double>(count) / 16000.0, 16000, 0.1F);
    samples.resize(count);
    return Tervane::Testing::writeAudioFile(directory.path(), stem, AudioFileKind::wavFloat32, {samples}, 16000);
}

/// The line the tool writes for an audio file the platform cannot open.
std::string openFailureLine(const fs::path& path) {
    // The file is opened with the same platform type the tool uses, and the message is built from
    // its error. The expectation therefore follows this system's wording instead of a fixed
    // string.
    try {
        Tervane::AVAudioFile file(path);
    } catch (const Tervane::Error& error) {
        return "vexora-transcribe: " + error.description() + "\n";
    }
    // If the file opens, the test's premise is false. The failure is recorded, and the empty line
    // returned makes the caller's comparison fail as well.
    ADD_FAILURE() << path << " opened";
    return {};
}

// MARK: - Whole runs

TEST(VexoraTranscribeRun, ArgumentsAreCheckedInOrderBeforeAnythingElse) {
    TemporaryDirectory directory;
    const fs::path output = directory / "out.json";
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Each argument list lacks the first required flag in checking order: asr, diarizer, file,
    // output. The second case shows --asr-models is reported even when later flags are present.
    const Case cases[] = {
        {{}, "missing --asr-models"},
        {{"--file", "a.wav", "--output", "o.json"}, "missing --asr-models"},
        {{"--asr-models", "asr", "--file", "a.wav", "--output", "o.json"}, "missing --diarizer-models"},
        {{"--asr-models", "asr", "--diarizer-models", "d", "--output", output.string()}, "missing --file"},
        // The last flag has no value; the audio file (which does not exist) is never opened.
        {{"--asr-models", "asr", "--diarizer-models", "d", "--file", "/missing.wav", "--output"}, "missing --output"},
    };
    for (const Case& c : cases) {
        const ProcessResult result = runTool(c.arguments);
        // The message streamed after the status names the case that failed.
        EXPECT_EQ(result.exitStatus, 1) << c.message;
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, "vexora-transcribe: " + c.message + "\n");
    }
    // No run may create the output, not even the last one, whose other flags are all complete.
    EXPECT_FALSE(fs::exists(output));
}

TEST(VexoraTranscribeRun, EmptyOrUnresolvablePathsEndWithOneLineNotAnAbort) {
    TemporaryDirectory directory;
    const fs::path recording = writeSamples(directory, "tone", 20000);
    const fs::path output = directory / "out.json";
    const std::vector<std::string> flags{"--asr-models", "--diarizer-models", "--file", "--output"};
    // On each pass one flag gets an empty value and the others get usable ones. The recording goes
    // to --file, the output path to --output, and the directory to both model flags.
    for (const std::string& empty : flags) {
        std::vector<std::string> arguments;
        for (const std::string& flag : flags) {
            arguments.push_back(flag);
            arguments.push_back(flag == empty ? ""
                                : flag == "--file" ? recording.string()
                                : flag == "--output" ? output.string()
                                                     : directory.path().string());
        }
        const ProcessResult result = runTool(arguments);
        EXPECT_EQ(result.exitStatus, 1) << empty;
        EXPECT_EQ(result.standardOutput, "");
        // The line names exactly the flag whose value was empty.
        EXPECT_EQ(result.standardError, "vexora-transcribe: empty path after " + empty + "\n");
    }

    // A relative path once the working directory is gone.
    const fs::path gone = directory / "gone";
    fs::create_directory(gone);
    // The shell enters the folder, removes it, and then execs the tool with relative paths. "sh"
    // fills $0, so $1 to $3 carry the paths intact even if they contain spaces. The asr path is
    // resolved first, so its failure is the one reported.
    const ProcessResult result = Tervane::Testing::runProcess(
        "/bin/sh", {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --asr-models a --diarizer-models d --file "
                    "in.wav --output \"$3\"", "sh", gone.string(), VEXORA_TRANSCRIBE_PATH, output.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    // Comparing rfind at position 0 is a prefix test. The system's reason that follows varies, so
    // only the prefix and a single newline are required.
    EXPECT_EQ(result.standardError.rfind("vexora-transcribe: cannot resolve --asr-models path \"a\": ", 0), 0U)
        << result.standardError;
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(output));
}

// 15999 samples is one short of a second at 16 kHz. Below that, the tool writes the empty document
// without loading any model, so the model directories that do not exist are never touched.
TEST(VexoraTranscribeRun, ShortAudioWritesTheEmptyDocumentWithoutModels) {
    TemporaryDirectory directory;
    const fs::path recording = writeSamples(directory, "short", 15999);
    const fs::path output = directory / "out.json";
    // The earlier text is longer than the empty document. It must be replaced whole, not
    // overwritten in place, or its tail would remain.
    writeFile(output, "an older document that must be replaced, being longer");

    // Flags in another order, among unrelated arguments; model directories that do not exist.
    const ProcessResult result = runTool({"--verbose", "--output", output.string(), "--file", recording.string(),
                                          "extra", "--diarizer-models", "/no/such/dir", "--asr-models", "/nope"});
    // Unknown arguments such as --verbose and extra are ignored, and the flags may come in any
    // order.
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(readFile(output), emptyDocument);
}

// Relative paths resolve against the working directory given as runProcess's third argument. The
// second --output names a folder that does not exist, so success shows it was ignored.
TEST(VexoraTranscribeRun, TheFirstOccurrenceOfAFlagCountsAndRelativePathsAreTakenFromHere) {
    TemporaryDirectory directory;
    writeSamples(directory, "short", 8000);
    const ProcessResult result = Tervane::Testing::runProcess(
        VEXORA_TRANSCRIBE_PATH,
        {"--asr-models", "a", "--diarizer-models", "d", "--file", "short.wav", "--output", "first.json",
         "--output", "/no/such/dir/second.json"},
        directory.path());
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(readFile(directory / "first.json"), emptyDocument);
}

// Exactly 16000 samples, one full second, is enough to need the models. The missing asr folder
// then makes the run fail at its first read, before any document is written.
TEST(VexoraTranscribeRun, OneSecondOfAudioGoesOnToRecognition) {
    TemporaryDirectory directory;
    const fs::path recording = writeSamples(directory, "second", 16000);
    const fs::path output = directory / "out.json";
    const fs::path models = directory / "missing";
    const ProcessResult result = runTool({"--asr-models", models.string(), "--diarizer-models", "d", "--file",
                                          recording.string(), "--output", output.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    // The vocabulary is the first thing the recognition loader reads.
    EXPECT_EQ(result.standardError, "vexora-transcribe: could not read \"" + (models / "parakeet_vocab.json").string() +
                                        "\": No such file or directory\n");
    EXPECT_FALSE(fs::exists(output));
}

/// The scripted recognition models, written once for the whole program.
const fs::path& fixtureModelDirectory() {
    // The function-local statics run the fixture writer once per test program, on first call. The
    // directory lives until the program exits, so every test shares one copy. The comma expression
    // runs the writer and yields true.
    static TemporaryDirectory directory("tervane-tool-models");
    static const bool written = (Tervane::Testing::writeAsrFixtureModels(directory.path()), true);
    (void)written;
    return directory.path();
}

/// The line a run writes when its diarization models are missing from `directory`.
std::string diarizationFailureLine(const fs::path& directory) {
    // The same loader is called in-process against the same missing folder. The expected line
    // therefore carries the exact exception text rather than a copy of it.
    try {
        (void)loadDiarizerModels(directory);
    } catch (const std::exception& failure) {
        return std::string("vexora-transcribe: speaker diarization failed: ") + failure.what() + "\n";
    }
    ADD_FAILURE() << directory << " loaded";
    return {};
}

// The folder passed for diarization is never created, so diarization always fails here. Only the
// recognition output is compared, with the shared ASR fixtures.
ProcessResult transcribe(const TemporaryDirectory& directory, const std::vector<float>& samples,
                         const fs::path& output) {
    const fs::path recording = Tervane::Testing::writeAudioFile(directory.path(), "scripted",
                                                                AudioFileKind::wavFloat32, {samples}, 16000);
    return runTool({"--asr-models", fixtureModelDirectory().string(), "--diarizer-models",
                    (directory / "no-diarizer").string(), "--file", recording.string(), "--output", output.string()});
}

// The first number of each pair is a frame, and a frame is 80 ms: frame 2 starts at 160, frame 3
// at 240, frame 7 at 560. Each token ends where the next begins, and the last ends one frame after
// its start, at 640.
TEST(VexoraTranscribeRun, OneSecondIsRecognisedIntoTimedTokens) {
    TemporaryDirectory directory;
    const fs::path output = directory / "out.json";
    const ProcessResult result = transcribe(
        directory, Tervane::Testing::scriptedAudio(16000, {{2, 1}, {3, 2}, {7, 3}}), output);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
    // Without diarization models the document still comes, with its tokens and no speakers.
    EXPECT_EQ(result.standardError, diarizationFailureLine(directory / "no-diarizer"));
    EXPECT_EQ(readFile(output),
              R"({"tokens":[{"text":" hel","startMs":160,"endMs":240},{"text":"lo","startMs":240,"endMs":560},)"
              R"({"text":" world","startMs":560,"endMs":640}],"speakers":[],"embeddings":{}})");
}

using Tervane::Testing::FixtureModel;
using BundleFault = std::function<void(const fs::path& bundle, const FixtureModel& model)>;

/// `forward` over the model's declared inputs with `body` as its statements.
std::string programOver(const FixtureModel& model, const std::string& body) {
    // The signature lists the model's declared inputs in order. A rewritten body still accepts the
    // same inputs, so only what the body does is at fault.
    std::string source = "def forward(self";
    for (const auto& input : model.inputs) source += ", " + input.name;
    return source + ") -> Dict[str, Tensor]:\n" + body;
}

void rewriteProgram(const fs::path& bundle, FixtureModel model, const std::string& body) {
    // The model is taken by value, so changing its source leaves the caller's fixture untouched.
    // The whole bundle is rewritten in its parent folder under its own name.
    model.source = programOver(model, body);
    Tervane::Testing::writeFixtureBundle(bundle.parent_path(), bundle.filename().string(), model);
}

/// What can be wrong with a bundle on disk: truncated or corrupt files, a program that throws,
/// outputs that do not keep the declared shapes.
std::vector<std::pair<std::string, BundleFault>> bundleFaults() {
    // The first three faults damage bytes on disk. The last two write well-formed bundles whose
    // program misbehaves when it is called.
    return {
        {"truncated program",
         [](const fs::path& bundle, const FixtureModel&) {
             const std::string bytes = readFile(bundle / "model.pt");
             // Only the first half of the program file is kept.
             writeFile(bundle / "model.pt", bytes.substr(0, bytes.size() / 2));
         }},
        {"program of random bytes",
         [](const fs::path& bundle, const FixtureModel&) {
             // The fixed seed gives the same bytes on every run, so a failing case can be
             // reproduced.
             std::mt19937 generator(7);
             std::string bytes(4096, '\0');
             for (char& byte : bytes) byte = static_cast<char>(generator());
             writeFile(bundle / "model.pt", bytes);
         }},
        {"truncated manifest",
         [](const fs::path& bundle, const FixtureModel&) {
             // The manifest is JSON text elsewhere in these tests. Cut in half, it can no longer
             // be parsed.
             const std::string text = readFile(bundle / "coremldata.bin");
             writeFile(bundle / "coremldata.bin", text.substr(0, text.size() / 2));
         }},
        {"program that throws",
         [](const fs::path& bundle, const FixtureModel& model) {
             // The assertion fails on every call, so loading succeeds and the failure comes at
             // prediction.
             rewriteProgram(bundle, model, "    assert 1 == 0, \"broken model\"\n    return {\"x\": torch.zeros([1])}\n");
         }},
        {"outputs of the wrong shape",
         [](const fs::path& bundle, const FixtureModel& model) {
             // Every declared output is returned by name as a [1, 3] tensor of zeros. The names
             // match the contract and only the shapes do not.
             std::string entries;
             for (const auto& output : model.outputs) {
                 entries += (entries.empty() ? "\"" : ", \"") + output.name + "\": torch.zeros([1, 3])";
             }
             rewriteProgram(bundle, model, "    return {" + entries + "}\n");
         }},
    };
}

// A model file that is truncated, corrupt or does not keep its contract ends the run with
// one line and status 1, whichever of the four bundles it is: never a crash, never a document.
TEST(VexoraTranscribeRun, BrokenRecognitionBundlesEndWithOneLineNeverACrash) {
    // Each run breaks one bundle and leaves the other three as written by the fixtures.
    const std::vector<std::pair<std::string, FixtureModel>> bundles = {
        {"Preprocessor.mlmodelc", Tervane::Testing::asrPreprocessorFixture()},
        {"Encoder.mlmodelc", Tervane::Testing::asrEncoderFixture()},
        {"Decoder.mlmodelc", Tervane::Testing::asrDecoderFixture()},
        {"JointDecision.mlmodelc", Tervane::Testing::asrJointFixture()},
    };
    const auto faults = bundleFaults();
    const std::vector<float> scripted = Tervane::Testing::scriptedAudio(16000, {{2, 1}, {3, 2}, {7, 3}});
    for (const auto& [name, model] : bundles) {
        for (const auto& [fault, apply] : faults) {
            SCOPED_TRACE(name + ": " + fault);
            // Each combination gets a fresh directory, so no fault carries over into the next.
            TemporaryDirectory directory;
            const fs::path models = directory / "asr";
            // The fault is applied to a copy, which keeps the shared fixture set intact for the
            // other tests.
            fs::copy(fixtureModelDirectory(), models, fs::copy_options::recursive);
            apply(models / name, model);
            const fs::path recording = Tervane::Testing::writeAudioFile(directory.path(), "scripted",
                                                                        AudioFileKind::wavFloat32, {scripted}, 16000);
            const fs::path output = directory / "out.json";
            const ProcessResult result = runTool({"--asr-models", models.string(), "--diarizer-models",
                                                  (directory / "none").string(), "--file", recording.string(),
                                                  "--output", output.string()});
            EXPECT_EQ(result.exitStatus, 1) << result.standardError;
            EXPECT_EQ(result.standardOutput, "");
            // The failure must be a single line starting with the tool's prefix. A status of 1
            // rules out a crash, which would report no normal exit.
            EXPECT_EQ(result.standardError.rfind("vexora-transcribe: ", 0), 0U) << result.standardError;
            EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1)
                << result.standardError;
            EXPECT_FALSE(fs::exists(output));
        }
    }
}

TEST(VexoraTranscribeRun, FortySecondsAcrossChunkSeamsLoseAndDoubleNothing) {
    // A token every seven frames, each with its own id, over 40 s: three chunks, two seams
    // (frames 162 to 187 and 324 to 349 lie in two chunks each). The last frames stay blank.
    std::vector<Tervane::Testing::ScriptedToken> script;
    for (int frame = 3; frame < 495; frame += 7) {
        // An id of 10 + frame gives every token its own text. A token lost or repeated at a seam
        // shows up as a missing or doubled word.
        script.push_back({frame, 10 + frame});
    }
    TemporaryDirectory directory;
    const fs::path output = directory / "out.json";
    const ProcessResult result = transcribe(directory, Tervane::Testing::scriptedAudio(640000, script), output);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, diarizationFailureLine(directory / "no-diarizer"));

    const nlohmann::json document = nlohmann::json::parse(readFile(output));
    const nlohmann::json& tokens = document["tokens"];
    // The frames run 3, 10, …, 493, which makes 71 tokens. Equal counts catch doubling, and the
    // per-token checks catch any shift.
    ASSERT_EQ(tokens.size(), script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        const std::int64_t start = script[i].frame * 80;
        // Each token ends where the next starts. The last one, at frame 493, runs from 39440 to
        // 39520 ms.
        const std::int64_t end = i + 1 < script.size() ? script[i + 1].frame * 80 : start + 80;
        EXPECT_EQ(tokens[i]["text"], " w" + std::to_string(10 + script[i].frame)) << i;
        EXPECT_EQ(tokens[i]["startMs"], start) << i;
        EXPECT_EQ(tokens[i]["endMs"], end) << i;
    }
    // The diarizer folder is missing, so the speakers and embeddings stay empty while the tokens
    // are complete.
    EXPECT_EQ(document["speakers"], nlohmann::json::array());
    EXPECT_EQ(document["embeddings"], nlohmann::json::object());
}

/// The scripted diarization models, written once for the whole program.
const fs::path& diarizerModelDirectory() {
    // This uses the same once-per-program pattern as the recognition fixtures, in its own folder.
    static TemporaryDirectory directory("tervane-tool-diarizer-models");
    static const bool written = (Tervane::Testing::writeDiarizerFixtureModels(directory.path()), true);
    (void)written;
    return directory.path();
}

TEST(VexoraTranscribeRun, TwoSpeakersBecomeTimedTurnsWithOneVectorEach) {
    TemporaryDirectory directory;
    const fs::path recording = Tervane::Testing::writeAudioFile(
        directory.path(), "turns", AudioFileKind::wavFloat32, {Tervane::Testing::twoSpeakerRecording(20.0, 5.0)}, 16000);
    const fs::path output = directory / "out.json";
    const ProcessResult result = runTool({"--asr-models", fixtureModelDirectory().string(), "--diarizer-models",
                                          diarizerModelDirectory().string(), "--file", recording.string(), "--output",
                                          output.string()});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
    // Only the segmentation and embedding stages' two timing lines.
    std::size_t lines = 0;
    // Every newline counts as one line of standard error.
    for (std::size_t at = result.standardError.find('\n'); at != std::string::npos;
         at = result.standardError.find('\n', at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2U) << result.standardError;
    EXPECT_TRUE(result.standardError.starts_with("[Profiling] ")) << result.standardError;

    const nlohmann::json document = nlohmann::json::parse(readFile(output));
    EXPECT_FALSE(document["tokens"].empty());  // each burst of tone is " [speech]"
    const nlohmann::json& speakers = document["speakers"];
    ASSERT_EQ(speakers.size(), 4U) << speakers;
    constexpr std::int64_t frameMs = 17;  // one segmentation frame, 10 s / 589
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(speakers[i]["id"], i % 2 == 0 ? "S1" : "S2") << i;
        // The turns are expected at 0–5000, 5000–10000, and so on, each edge within one
        // segmentation frame.
        EXPECT_NEAR(speakers[i]["startMs"].get<std::int64_t>(), static_cast<std::int64_t>(i) * 5000, frameMs) << i;
        EXPECT_NEAR(speakers[i]["endMs"].get<std::int64_t>(), static_cast<std::int64_t>(i + 1) * 5000, frameMs) << i;
    }
    const nlohmann::json& embeddings = document["embeddings"];
    // Each speaker gets exactly one 256-value vector. The failure message shows only the first 200
    // characters of the dump.
    ASSERT_EQ(embeddings.size(), 2U) << embeddings.dump().substr(0, 200);
    for (const char* speaker : {"S1", "S2"}) {
        ASSERT_TRUE(embeddings.contains(speaker)) << speaker;
        EXPECT_EQ(embeddings[speaker].size(), 256U);
        for (const auto& value : embeddings[speaker]) {
            ASSERT_TRUE(value.is_number()) << speaker;
        }
    }
}

// TERVANE_PROFILE: the run's stages and every model's calls, and the same document as without.
TEST(VexoraTranscribeRun, AProfileTellsWhereTheTimeWentAndChangesNothing) {
    TemporaryDirectory directory;
    const fs::path recording = Tervane::Testing::writeAudioFile(
        directory.path(), "turns", AudioFileKind::wavFloat32, {Tervane::Testing::twoSpeakerRecording(20.0, 5.0)}, 16000);
    const std::vector<std::string> arguments{"--asr-models", fixtureModelDirectory().string(), "--diarizer-models",
                                             diarizerModelDirectory().string(), "--file", recording.string(),
                                             "--output", (directory / "plain.json").string()};
    // A plain run first produces the reference document.
    ASSERT_EQ(runTool(arguments).exitStatus, 0);
    std::vector<std::string> profiled = arguments;
    // Only the --output value changes, so the two runs differ only in the profile variable.
    profiled.back() = (directory / "profiled.json").string();
    const fs::path profilePath = directory / "profile.tsv";
    const ProcessResult result = Tervane::Testing::runProcess(
        VEXORA_TRANSCRIBE_PATH, profiled, {},
        Tervane::Testing::environmentWith({"TERVANE_PROFILE=" + profilePath.string()}));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // The files must be byte-identical, so profiling changes nothing in the result.
    EXPECT_EQ(readFile(directory / "profiled.json"), readFile(directory / "plain.json"));

    // category, name, message -> calls; every line has six fields and a non-negative time
    std::map<std::string, long> calls;
    std::istringstream lines(readFile(profilePath));
    std::string line;
    // The first line is the header, and it is checked separately.
    std::getline(lines, line);
    EXPECT_EQ(line, "category\tname\tmessage\tcalls\tseconds\tms_per_call");
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');) {
            fields.push_back(field);
        }
        ASSERT_EQ(fields.size(), 6U) << line;
        EXPECT_GE(std::stod(fields[4]), 0.0) << line;
        // a model's calls come one line per shape of its inputs: "Encoder.mlmodelc [1, 128, 1501] [1]"
        const std::string message = fields[2].substr(0, fields[2].find(' '));
        if (fields[1] == "Model Prediction") {
            EXPECT_NE(fields[2].find(" ["), std::string::npos) << line;
        }
        // Stage lines from the tool have an empty message, which gives keys with a trailing slash
        // such as "Tool/Recognition/".
        calls[fields[0] + "/" + fields[1] + "/" + message] += std::stol(fields[3]);
    }
    EXPECT_EQ(calls["Tool/Recognition/"], 1);
    EXPECT_EQ(calls["Tool/Diarization/"], 1);
    EXPECT_GE(calls["Model Runtime/Model Prediction/Encoder.mlmodelc"], 1);
    EXPECT_GE(calls["Model Runtime/Model Prediction/Decoder.mlmodelc"], 1);
    EXPECT_GE(calls["Model Runtime/Model Prediction/Segmentation.mlmodelc"], 1);
    EXPECT_GE(calls["Model Runtime/Model Prediction/Embedding.mlmodelc"], 2);  // two speakers
}

// The same faults in the diarization bundles: one line, never a crash. A diarizer that fails
// while diarizing leaves the recognised document without speakers (status 0); one that cannot
// be read at all ends the run before it (status 1, no document).
TEST(VexoraTranscribeRun, BrokenDiarizationBundlesEndWithOneLineNeverACrash) {
    const std::vector<std::pair<std::string, FixtureModel>> bundles = {
        {"Segmentation.mlmodelc", Tervane::Testing::segmentationFixture()},
        {"FBank.mlmodelc", Tervane::Testing::fbankFixture()},
        {"Embedding.mlmodelc", Tervane::Testing::embeddingFixture()},
        {"PldaRho.mlmodelc", Tervane::Testing::pldaRhoFixture()},
    };
    // One recording serves every combination, because nothing modifies it.
    const TemporaryDirectory folder;
    const fs::path recording = Tervane::Testing::writeAudioFile(
        folder.path(), "turns", AudioFileKind::wavFloat32, {Tervane::Testing::twoSpeakerRecording(20.0, 5.0)}, 16000);
    for (const auto& [name, model] : bundles) {
        for (const auto& [fault, apply] : bundleFaults()) {
            SCOPED_TRACE(name + ": " + fault);
            TemporaryDirectory directory;
            const fs::path models = directory / "diarizer";
            fs::copy(diarizerModelDirectory(), models, fs::copy_options::recursive);
            apply(models / name, model);
            const fs::path output = directory / "out.json";
            const ProcessResult result = runTool({"--asr-models", fixtureModelDirectory().string(), "--diarizer-models",
                                                  models.string(), "--file", recording.string(), "--output",
                                                  output.string()});
            // A status other than 0 or 1, such as death by a signal, stops this combination at
            // once.
            ASSERT_TRUE(result.exitStatus == 0 || result.exitStatus == 1) << result.exitStatus << result.standardError;
            EXPECT_EQ(result.standardOutput, "");
            // The stages' timing lines go to standard error too; the failure is the one other line.
            std::string failure;
            std::istringstream lines(result.standardError);
            for (std::string line; std::getline(lines, line);) {
                // Timing lines are dropped, and whatever remains must be the single failure line.
                if (line.rfind("[Profiling] ", 0) != 0) failure += line + "\n";
            }
            EXPECT_EQ(failure.rfind("vexora-transcribe: ", 0), 0U) << result.standardError;
            EXPECT_EQ(std::count(failure.begin(), failure.end(), '\n'), 1) << result.standardError;
            if (result.exitStatus == 0) {
                EXPECT_EQ(failure.rfind("vexora-transcribe: speaker diarization failed: ", 0), 0U) << failure;
                // The failure must come from the broken bundle, not from the diarizer merely
                // finding nothing.
                EXPECT_EQ(failure.find("No speech detected"), std::string::npos) << failure;
                const nlohmann::json document = nlohmann::json::parse(readFile(output));
                EXPECT_FALSE(document["tokens"].empty());
                EXPECT_EQ(document["speakers"], nlohmann::json::array());
            } else {
                EXPECT_FALSE(fs::exists(output));
            }
        }
    }
}

/// A copy of the fixture diarizer set whose embedding bundle names `threshold` as its own.
fs::path diarizerModelsWithThreshold(const TemporaryDirectory& directory, const std::string& threshold) {
    // The shared set is copied, and only the embedding manifest's metadata.clusteringThreshold is
    // replaced, stored as a string.
    const fs::path models = directory / "diarizer";
    fs::copy(diarizerModelDirectory(), models, fs::copy_options::recursive);
    const fs::path manifest = models / "Embedding.mlmodelc" / "coremldata.bin";
    nlohmann::json document = nlohmann::json::parse(readFile(manifest));
    document["metadata"]["clusteringThreshold"] = threshold;
    writeFile(manifest, document.dump());
    return models;
}

// A clustering threshold the embedding model names that is no such threshold fails the
// diarization with a line that names it; the recognised words are still written.
TEST(VexoraTranscribeRun, AnEmbeddingModelsInvalidClusteringThresholdFailsTheDiarization) {
    const TemporaryDirectory folder;
    const fs::path recording = Tervane::Testing::writeAudioFile(
        folder.path(), "turns", AudioFileKind::wavFloat32, {Tervane::Testing::twoSpeakerRecording(20.0, 5.0)}, 16000);
    // The values are not a number, zero at the open lower bound, 1.5 above sqrt(2) ≈ 1.414, and a
    // number followed by other text. The last one shows the whole string must parse.
    for (const std::string threshold : {"abc", "0", "1.5", "0.7x"}) {
        SCOPED_TRACE(threshold);
        TemporaryDirectory directory;
        const fs::path output = directory / "out.json";
        const ProcessResult result = runTool({"--asr-models", fixtureModelDirectory().string(), "--diarizer-models",
                                              diarizerModelsWithThreshold(directory, threshold).string(), "--file",
                                              recording.string(), "--output", output.string()});
        // A bad threshold fails only the diarization, so the run still ends with status 0 and a
        // document.
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "vexora-transcribe: speaker diarization failed: Processing failed: The "
                                        "embedding model's clusteringThreshold \"" + threshold +
                                            "\" is not a number in (0, sqrt(2)]\n");
        const nlohmann::json document = nlohmann::json::parse(readFile(output));
        EXPECT_FALSE(document["tokens"].empty());
        EXPECT_EQ(document["speakers"], nlohmann::json::array());
    }
}

TEST(VexoraTranscribeRun, PldaParametersOfTheWrongStructureEndTheRunWithoutADocument) {
    TemporaryDirectory directory;
    const fs::path models = directory / "diarizer";
    fs::create_directories(models);
    // Symlinks reuse the shared bundles, so plda-parameters.json is the only difference and
    // nothing is copied.
    for (const char* bundle : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}) {
        fs::create_directory_symlink(diarizerModelDirectory() / bundle, models / bundle);
    }
    writeFile(models / "plda-parameters.json", R"({"tensors": {"phi": {}}})");
    // 32000 samples is two seconds, above the one-second minimum, so the run reaches model
    // loading.
    const fs::path recording = writeSamples(directory, "tone", 32000);
    const fs::path output = directory / "out.json";
    const ProcessResult result = runTool({"--asr-models", fixtureModelDirectory().string(), "--diarizer-models",
                                          models.string(), "--file", recording.string(), "--output", output.string()});
    EXPECT_EQ(result.exitStatus, 1);
    // Unlike faults during diarizing, bad PLDA parameters end the whole run, so no document is
    // written.
    EXPECT_EQ(result.standardError, "vexora-transcribe: invalid PLDA parameters\n");
    EXPECT_FALSE(fs::exists(output));
}

TEST(VexoraTranscribeRun, AudioThatCannotBeOpenedEndsWithThePlatformsDescription) {
    TemporaryDirectory directory;
    const fs::path text = directory / "notes.txt";
    writeFile(text, "These are meeting notes, not a recording.\n");
    const fs::path output = directory / "out.json";
    writeFile(output, "kept");

    // A text file and a file that does not exist both fail when the platform opens them.
    for (const fs::path& recording : {text, directory / "absent.wav"}) {
        const ProcessResult result = runTool({"--asr-models", "a", "--diarizer-models", "d", "--file",
                                              recording.string(), "--output", output.string()});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, openFailureLine(recording));
        // The platform's description names the file, so the user can tell which input failed.
        EXPECT_NE(result.standardError.find(recording.filename().string()), std::string::npos);
        EXPECT_EQ(readFile(output), "kept");  // a fatal failure leaves the destination alone
    }
}

// A quarter-second recording skips the models entirely, so the made-up model paths are never read
// and the write is the only step that can fail.
TEST(VexoraTranscribeRun, AnUnwritableDestinationFailsWithTheWriteFailure) {
    TemporaryDirectory directory;
    const fs::path recording = writeSamples(directory, "short", 4000);
    const fs::path output = directory / "no-such-folder" / "out.json";
    const ProcessResult result = runTool({"--asr-models", "a", "--diarizer-models", "d", "--file",
                                          recording.string(), "--output", output.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError,
              "vexora-transcribe: could not write \"" + output.string() + "\": No such file or directory\n");
}

TEST(VexoraTranscribeRun, AFullDiskLeavesTheEarlierDocumentWhole) {
    TemporaryDirectory directory;
    const fs::path recording = writeSamples(directory, "short", 4000);
    // The filesystem holds 64 KiB. mount yields nothing when mounting is not permitted.
    auto disk = Tervane::Testing::SmallFileSystem::mount(64 * 1024);
    if (!disk) GTEST_SKIP() << "mounting a tmpfs needs root";
    const fs::path output = *disk / "out.json";
    writeFile(output, "the earlier document");
    // Filling the rest of the disk leaves no room for the new document.
    disk->fill();
    const ProcessResult result = runTool({"--asr-models", "a", "--diarizer-models", "d", "--file",
                                          recording.string(), "--output", output.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError,
              "vexora-transcribe: could not write \"" + output.string() + "\": No space left on device\n");
    // The earlier content must survive whole. The destination is not truncated before the new
    // document is fully written.
    EXPECT_EQ(readFile(output), "the earlier document");
    // The run's scratch files, recognised by the ".tervane-" prefix, must not be left behind after
    // the failure.
    for (const auto& entry : fs::directory_iterator(disk->path())) {
        EXPECT_NE(entry.path().filename().string().rfind(".tervane-", 0), 0U) << entry.path();
    }
}

// Three hours go through whole, in the memory of their samples plus a working set: the models,
// the runtime and what the result keeps of every 10 s window (its segmentation, about 24 kB per
// second of audio). Measured: 1.30 GB at its peak, of which 0.69 GB are the samples.
TEST(VexoraTranscribeLongRecording, ThreeHoursRunWhole) {
    // 540 repeats of 20 s make 10800 s, which is three hours.
    constexpr std::size_t repeats = 540;  // 20 s each: 3 h
    constexpr double patternSeconds = 20.0;
    TemporaryDirectory directory;
    const fs::path recording = directory / "three-hours.wav";
    // Turns of 4 s with 1 s of silence after each, speakers alternating.
    Tervane::Testing::writeRepeatedWav(
        recording, Tervane::Testing::scriptedRecording({{0, 0, 4}, {1, 5, 9}, {0, 10, 14}, {1, 15, 19}}, patternSeconds),
        repeats, 16000);
    const fs::path output = directory / "out.json";
    const ProcessResult result = runTool({"--asr-models", fixtureModelDirectory().string(), "--diarizer-models",
                                          diarizerModelDirectory().string(), "--file", recording.string(), "--output",
                                          output.string()});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    const nlohmann::json document = nlohmann::json::parse(readFile(output));
    const nlohmann::json& speakers = document["speakers"];
    // Each pattern holds four turns, so 540 repeats give 2160 speakers.
    ASSERT_EQ(speakers.size(), 4 * repeats);
    constexpr std::int64_t frameMs = 17;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        ASSERT_EQ(speakers[i]["id"], i % 2 == 0 ? "S1" : "S2") << i;
        ASSERT_NEAR(speakers[i]["startMs"].get<std::int64_t>(), static_cast<std::int64_t>(i) * 5000, frameMs) << i;
        // Each turn lasts 4 s and is followed by 1 s of silence, so it ends 4000 ms after it
        // starts.
        ASSERT_NEAR(speakers[i]["endMs"].get<std::int64_t>(), static_cast<std::int64_t>(i) * 5000 + 4000, frameMs) << i;
    }
    EXPECT_EQ(document["tokens"].size(), 4 * repeats);  // one " [speech]" per burst

    // 540 × 20 × 16000 = 172,800,000 float samples of 4 bytes each, which is 691,200,000 bytes.
    // The limit adds 700 MiB of working set to that.
    const std::int64_t sampleBytes = static_cast<std::int64_t>(repeats * patternSeconds * 16000) * 4;
    EXPECT_LE(result.peakResidentBytes, sampleBytes + std::int64_t{700} * 1024 * 1024)
        << "peak " << result.peakResidentBytes / (1024 * 1024) << " MiB, samples " << sampleBytes / (1024 * 1024) << " MiB";
}

// OpenMP reads its wait policy once, as the program starts; the program makes sure it starts
// passive (OpenMP shows what it read when OMP_DISPLAY_ENV is set) and leaves a chosen one alone.
TEST(VexoraTranscribeRun, OpenMPStartsWithPassiveWaitingUnlessTheEnvironmentChose) {
    using Tervane::Testing::environmentWith;
    // There are no arguments, so the tool fails at its first check, but OpenMP has already printed
    // its settings at startup. The second list removes OMP_WAIT_POLICY from the environment.
    const ProcessResult unset = Tervane::Testing::runProcess(
        VEXORA_TRANSCRIBE_PATH, {}, {}, environmentWith({"OMP_DISPLAY_ENV=verbose"}, {"OMP_WAIT_POLICY"}));
    EXPECT_NE(unset.standardError.find("OMP_WAIT_POLICY = 'PASSIVE'"), std::string::npos) << unset.standardError;
    EXPECT_NE(unset.standardError.find("GOMP_SPINCOUNT = '0'"), std::string::npos) << unset.standardError;
    // OpenMP's report comes first, so the tool's own line is the last thing written.
    EXPECT_TRUE(unset.standardError.ends_with("vexora-transcribe: missing --asr-models\n"));
    EXPECT_EQ(unset.exitStatus, 1);

    const ProcessResult active = Tervane::Testing::runProcess(
        VEXORA_TRANSCRIBE_PATH, {}, {}, environmentWith({"OMP_DISPLAY_ENV=verbose", "OMP_WAIT_POLICY=ACTIVE"}));
    EXPECT_NE(active.standardError.find("OMP_WAIT_POLICY = 'ACTIVE'"), std::string::npos) << active.standardError;
}

// OpenBLAS picks its kernels once, as the program starts, and by CPU model: the program starts
// it with the family the CPU's features allow (OpenBLAS names what it runs when
// OPENBLAS_VERBOSE=2) and leaves a family the environment names alone.
TEST(VexoraTranscribeRun, OpenBlasStartsWithTheKernelsTheCpuRunsUnlessTheEnvironmentChose) {
    using Tervane::Testing::environmentWith;
    // The expected family comes from the same function the tool calls at startup.
    const char* family = Tervane::openBlasCoreType(Tervane::currentCpuFeatures());
    if (family == nullptr) {
        GTEST_SKIP() << "this CPU has no AVX2: OpenBLAS keeps its own choice";
    }
    const ProcessResult unset = Tervane::Testing::runProcess(
        VEXORA_TRANSCRIBE_PATH, {}, {}, environmentWith({"OPENBLAS_VERBOSE=2"}, {"OPENBLAS_CORETYPE"}));
    // OpenBLAS's verbose line must be the very first output, showing the choice was made as the
    // program started.
    EXPECT_TRUE(unset.standardError.starts_with(std::string("Core: ") + family + "\n")) << unset.standardError;
    EXPECT_EQ(unset.exitStatus, 1);

    const ProcessResult chosen = Tervane::Testing::runProcess(
        VEXORA_TRANSCRIBE_PATH, {}, {}, environmentWith({"OPENBLAS_VERBOSE=2", "OPENBLAS_CORETYPE=Haswell"}));
    // A family named in the environment is kept, even when the CPU could run a different one.
    EXPECT_TRUE(chosen.standardError.starts_with("Core: Haswell\n")) << chosen.standardError;
}

// No AVX2, or AVX2 without FMA, gives no family. AVX2 with FMA gives Haswell. Only the full
// AVX-512 set of F, DQ, BW and VL gives SkylakeX.
TEST(BlasKernels, TheFamilyIsTheBestTheFeaturesRun) {
    using Tervane::CpuFeatures;
    const CpuFeatures none;
    CpuFeatures haswell;
    haswell.avx2 = haswell.fma = true;
    CpuFeatures noFma = haswell;
    noFma.fma = false;
    CpuFeatures skylakeX = haswell;
    skylakeX.avx512f = skylakeX.avx512dq = skylakeX.avx512bw = skylakeX.avx512vl = true;
    CpuFeatures partial = skylakeX;
    partial.avx512bw = false;  // AVX-512 without byte and word instructions (Knights Landing)
    const struct {
        CpuFeatures cpu;
        const char* family;
    } cases[] = {{none, nullptr}, {noFma, nullptr}, {haswell, "Haswell"}, {partial, "Haswell"},
                 {skylakeX, "SkylakeX"}};
    for (const auto& c : cases) {
        const char* family = Tervane::openBlasCoreType(c.cpu);
        // Null is turned into "none" before comparing. Comparing the raw const char* values would
        // compare pointers, not names.
        EXPECT_EQ(std::string(family == nullptr ? "none" : family), std::string(c.family == nullptr ? "none" : c.family));
    }
}

// MARK: - Audio loading

TEST(VexoraTranscribeLoading, FilesOfEveryContainerBecomeSixteenKilohertzMono) {
    struct Case {
        AudioFileKind kind;
        double rate;
        std::size_t channels;
    };
    const Case cases[] = {
        {AudioFileKind::wavInt16, 8000, 1},   {AudioFileKind::wavInt16, 16000, 2},
        {AudioFileKind::wavFloat32, 44100, 1}, {AudioFileKind::wavFloat32, 48000, 2},
        {AudioFileKind::flac, 44100, 2},      {AudioFileKind::mp3, 44100, 1},
        {AudioFileKind::oggOpus, 48000, 2},   {AudioFileKind::m4aAac, 48000, 1},
    };
    constexpr double seconds = 2.5;
    TemporaryDirectory directory;
    for (const Case& c : cases) {
        const std::string name = Tervane::Testing::kindName(c.kind) + "-" + std::to_string(int(c.rate)) + "-" +
                                 std::to_string(c.channels);
        SCOPED_TRACE(name);
        // A missing encoder counts as a failure here, and the loop goes on to the other
        // containers.
        if (!Tervane::Testing::canWrite(c.kind)) {
            ADD_FAILURE() << Tervane::Testing::cannotWriteReason(c.kind);
            continue;
        }
        // Every channel carries the same tone, so the mix should equal a single channel.
        const Channels source(c.channels, Tervane::Testing::tone(440, seconds, c.rate, 0.3F));
        const fs::path path = Tervane::Testing::writeAudioFile(directory.path(), name, c.kind, source, c.rate);
        const std::vector<float> samples = loadSamples(path);
        // Lossy codecs pad or trim by up to a packet; nothing may go missing beyond that, and
        // no block's worth may be lost or repeated.
        const double expected = seconds * 16000;
        // 2.5 s at 16 kHz is 40000 samples. Lossy codecs may pad or trim by up to 1024.
        EXPECT_NEAR(static_cast<double>(samples.size()), expected, 1024) << samples.size();
        double energy = 0;
        for (const float sample : samples) {
            energy += double(sample) * sample;
        }
        // A 0.3 tone has a mean square of 0.045: equal channels mix to the same tone.
        EXPECT_NEAR(energy / static_cast<double>(samples.size()), 0.045, 0.006);
    }
}

TEST(VexoraTranscribeLoading, StereoIsMixedToTheAverageOfItsChannels) {
    TemporaryDirectory directory;
    const std::vector<float> left = Tervane::Testing::tone(300, 1.0, 16000, 0.4F);
    const std::vector<float> right = Tervane::Testing::tone(500, 1.0, 16000, 0.2F);
    const fs::path path =
        Tervane::Testing::writeAudioFile(directory.path(), "pair", AudioFileKind::wavFloat32, {left, right}, 16000);
    const std::vector<float> samples = loadSamples(path);
    // The source is already 16 kHz, so mixing alone must keep the length.
    ASSERT_EQ(samples.size(), left.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_NEAR(samples[i], (left[i] + right[i]) / 2, 1e-6F) << i;
    }
}

TEST(VexoraTranscribeLoading, EveryChannelOfAnyCountWeighsTheSame) {
    // One channel speaks, the others are silent: the mix is that channel divided by the count,
    // whichever channel it is (the third of 3.0 is the centre, the fourth of 5.1 and 7.1 the
    // low-frequency channel by position), with a declared layout (FLAC) or without (WAV).
    TemporaryDirectory directory;
    const std::vector<float> voice = Tervane::Testing::tone(440, 1.0, 16000, 0.6F);
    struct Case {
        AudioFileKind kind;
        std::size_t channels;
        std::size_t speaking;
    };
    const Case cases[] = {{AudioFileKind::wavFloat32, 3, 2}, {AudioFileKind::flac, 3, 2},
                          {AudioFileKind::wavFloat32, 6, 3}, {AudioFileKind::flac, 6, 3},
                          {AudioFileKind::flac, 6, 0},       {AudioFileKind::wavFloat32, 8, 3},
                          {AudioFileKind::flac, 8, 3},       {AudioFileKind::flac, 8, 7}};
    for (const Case& c : cases) {
        // A skip here ends the whole test, not just this case.
        if (!Tervane::Testing::canWrite(c.kind)) {
            GTEST_SKIP() << Tervane::Testing::cannotWriteReason(c.kind);
        }
        // All channels start silent, and then exactly one gets the voice.
        Tervane::Testing::Channels channels(c.channels, std::vector<float>(voice.size(), 0.0F));
        channels[c.speaking] = voice;
        const std::string stem = Tervane::Testing::kindName(c.kind) + std::to_string(c.channels) + "_" +
                                 std::to_string(c.speaking);
        const std::vector<float> samples =
            loadSamples(Tervane::Testing::writeAudioFile(directory.path(), stem, c.kind, channels, 16000));
        ASSERT_EQ(samples.size(), voice.size()) << stem;
        double worst = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The expected mix is the voice divided by the channel count. For six channels the 0.6
            // tone comes out at a 0.1 peak.
            worst = std::max(worst, std::abs(double(samples[i]) - double(voice[i]) / double(c.channels)));
        }
        EXPECT_LT(worst, 1e-4) << stem;
    }
}

TEST(VexoraTranscribeLoading, SixteenKilohertzMonoIsReturnedAsItIs) {
    TemporaryDirectory directory;
    const std::vector<float> source = Tervane::Testing::noise(5.0, 16000, 0.8F);
    const fs::path path =
        Tervane::Testing::writeAudioFile(directory.path(), "noise", AudioFileKind::wavFloat32, {source}, 16000);
    // Exact equality: 16 kHz mono passes through with no resampling, mixing or rounding.
    EXPECT_EQ(loadSamples(path), source);
}

TEST(VexoraTranscribeLoading, AFileClaimingAFewHertzIsReadInSmallBlocks) {
    // At 1 Hz a whole input block would need a 4 GB output block (the fuzz regression
    // one-hertz.wav); read in blocks of a few frames, the file still converts whole.
    TemporaryDirectory directory;
    const fs::path path = directory / "slow.wav";
    // 200 frames at 1 Hz last 200 s, which at 16 kHz is 3,200,000 samples.
    AudioWAV::write(path, std::vector<float>(200, 0.5F), 1);
    const std::vector<float> samples = loadSamples(path);
    ASSERT_EQ(samples.size(), 200U * 16000U);
    EXPECT_NEAR(samples[samples.size() / 2], 1.0F, 0.05F);  // peak-normalised by the writer
}

TEST(VexoraTranscribeLoading, AFileWithoutFramesGivesNoSamples) {
    TemporaryDirectory directory;
    const fs::path path =
        Tervane::Testing::writeAudioFile(directory.path(), "empty", AudioFileKind::wavInt16, Channels{{}}, 44100);
    EXPECT_TRUE(loadSamples(path).empty());
}

TEST(VexoraTranscribeLoading, ATextFileFailsAtOpenWithThePlatformsError) {
    TemporaryDirectory directory;
    const fs::path text = directory / "notes.txt";
    writeFile(text, "not audio\n");
    // The platform's error type passes through unwrapped, and the tool's message is built from it.
    EXPECT_THROW((void)loadSamples(text), Tervane::AVAudioFileError);
}

// MARK: - The document

TEST(VexoraTranscribeDocument, MillisecondsRoundHalfAwayFromZeroAndNeverGoNegative) {
    // 1.2345 s is 1234.5 ms and rounds up to 1235. 0.0005 s is 0.5 ms and rounds to 1. Negative
    // times clamp to 0, so -2.5 gives 0 rather than -2500.
    const std::pair<double, std::int64_t> cases[] = {
        {1.2345, 1235}, {1.5, 1500}, {0.0004, 0}, {0.0005, 1}, {-0.0004, 0}, {-2.5, 0}, {3600.0, 3600000},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(milliseconds(seconds), expected) << seconds;
    }
}

TEST(VexoraTranscribeDocument, EncodesCompactlyInMemberOrder) {
    // A default Output encodes byte for byte to the empty document.
    EXPECT_EQ(encode(Output{}), emptyDocument);

    Output output;
    // The quotes and newline in a token's text must come out escaped as JSON.
    output.tokens = {{" hel", 1235, 1500}, {"lo \"quoted\"\n", 1500, 1600}};
    output.speakers = {{"S1", 0, 1200}, {"S1", 1300, 2000}, {"S2", 2000, 2500}};
    // Floats print in their shortest form, so -1.0 becomes -1, and an empty vector becomes [].
    output.embeddings = {{"S1", {0.5f, -1.0f}}, {"S2", {}}};
    EXPECT_EQ(encode(output),
              R"({"tokens":[{"text":" hel","startMs":1235,"endMs":1500},{"text":"lo \"quoted\"\n","startMs":1500,"endMs":1600}],)"
              R"("speakers":[{"id":"S1","startMs":0,"endMs":1200},{"id":"S1","startMs":1300,"endMs":2000},{"id":"S2","startMs":2000,"endMs":2500}],)"
              R"("embeddings":{"S1":[0.5,-1],"S2":[]}})");
}

TEST(VexoraTranscribeDocument, OnlySpeakersWithFiniteVectorsKeepTheirEmbedding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const std::map<std::string, std::vector<float>> database = {
        {"S1", {0.5F, -1.0F}}, {"S2", {0.5F, nan}}, {"S3", {}}, {"S4", {-infinity}}};
    // A vector holding any NaN or infinity is dropped whole. An empty vector has nothing
    // non-finite in it, so it is kept.
    EXPECT_EQ(finiteEmbeddings(database), (std::map<std::string, std::vector<float>>{{"S1", {0.5F, -1.0F}}, {"S3", {}}}));
}

// The public threshold, unless the embedding model names its own.
TEST(VexoraTranscribeDocument, TheDiarizerRunsWithTheToolsClusteringThreshold) {
    const TemporaryDirectory directory;
    // A threshold named in the embedding manifest replaces the tool's own.
    EXPECT_EQ(diarizerConfig(OfflineDiarizerModels::loadDirectory(diarizerModelsWithThreshold(directory, "0.93")))
                  .clustering.threshold,
              0.93);
    const OfflineDiarizerConfig config = diarizerConfig(OfflineDiarizerModels::loadDirectory(diarizerModelDirectory()));
    // Without one in the manifest, the tool's threshold applies. The warm-start values come from
    // the community preset, and no embeddings path is set for export.
    EXPECT_EQ(config.clustering.threshold, 0.7045655);
    EXPECT_EQ(config.clustering.warmStartFa, OfflineDiarizerConfig::Clustering::community().warmStartFa);
    EXPECT_EQ(config.clustering.warmStartFb, OfflineDiarizerConfig::Clustering::community().warmStartFb);
    EXPECT_FALSE(config.exportConfig.embeddingsPath);
}

TEST(VexoraTranscribeDocument, EveryFloatReadsBackUnchanged) {
    // The fixed seed makes the sample of floats the same on every run.
    std::mt19937 generator(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    Output output;
    std::vector<float>& vector = output.embeddings["S1"];
    // The edge values are the smallest normal, the smallest subnormal, the largest finite value,
    // negative zero, decimals that have no exact float, and 16777217, which float rounds to
    // 16777216.
    vector = {std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
              std::numeric_limits<float>::max(), -0.0f, 0.1f, 1e-5f, 16777217.0f};
    while (vector.size() < 5000) {
        // Random bit patterns cover every exponent. Non-finite ones are skipped because JSON
        // numbers cannot hold them.
        const float value = std::bit_cast<float>(bits(generator));
        if (std::isfinite(value)) {
            vector.push_back(value);
        }
    }
    const nlohmann::json parsed = nlohmann::json::parse(encode(output));
    const auto& numbers = parsed["embeddings"]["S1"];
    ASSERT_EQ(numbers.size(), vector.size());
    for (std::size_t i = 0; i < vector.size(); ++i) {
        // The number is read as a double and narrowed back to float. Comparing the bits tells -0
        // from 0 and catches any rounding in the text form.
        const float readBack = static_cast<float>(numbers[i].get<double>());
        ASSERT_EQ(std::bit_cast<std::uint32_t>(readBack), std::bit_cast<std::uint32_t>(vector[i]))
            << i << ": " << vector[i] << " came back as " << readBack;
    }
}

}  // namespace
