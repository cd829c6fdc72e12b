// The tervane command, driven as a user drives it: the built program with fixture models.
//
// The recordings are tone bursts with silence between them: the diarizer fixture tells its
// speakers apart by pitch, and the recognition fixture yields one "[speech]" word at the
// start of every burst, so each word has a known time and a known speaker.

#include "Support/AsrFixtures.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/DiarizerFixtures.hpp"
#include "Support/ProcessRunner.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "TervaneTool/ToolTestSupport.hpp"

#include <Tervane/Audio/AudioConverter.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Tervane::Testing::AudioFileKind;
using Tervane::Testing::ProcessResult;
using Tervane::Testing::TemporaryDirectory;
using Tervane::Testing::writeConversation;


// Counts newline characters, so a last line without a newline is not counted and "" has 0 lines.
std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}



/// The program with a clean environment: no shipped set, an empty model cache.
ProcessResult runTool(const std::vector<std::string>& arguments, const TemporaryDirectory& home,
                      const std::vector<std::string>& environment = {}) {
    // Entries the caller passes win: a fallback is added only when no caller entry starts with its
    // name and '='. The '=' keeps TERVANE_DEFAULT_MODELS from matching a longer name. For example,
    // passing TERVANE_DEFAULT_MODELS=<set> keeps the caller's value and still adds
    // XDG_DATA_HOME=home/data.
    std::vector<std::string> added = environment;
    for (const std::string& fallback : {"TERVANE_DEFAULT_MODELS=" + (home / "no-shipped-models").string(),
                                        "XDG_DATA_HOME=" + (home / "data").string()}) {
        const std::string name = fallback.substr(0, fallback.find('=') + 1);
        if (std::none_of(added.begin(), added.end(), [&](const std::string& entry) { return entry.rfind(name, 0) == 0; })) {
            added.push_back(fallback);
        }
    }
    // The inherited TERVANE_DEFAULT_MODELS is removed, and environmentWith also drops any
    // inherited variable that an added entry sets, so the tool sees only the values built here for
    // these two names.
    return Tervane::Testing::runProcess(TERVANE_TOOL_PATH, arguments, {},
                                        Tervane::Testing::environmentWith(added, {"TERVANE_DEFAULT_MODELS"}));
}

TEST(TervaneTool, HelpVersionAndUsageErrors) {
    const TemporaryDirectory home;
    const ProcessResult help = runTool({"--help"}, home);
    EXPECT_EQ(help.exitStatus, 0);
    // The top-level help must mention each subcommand, and the transcribe help each option listed
    // below.
    for (const char* command : {"transcribe", "vad", "stream"}) {
        EXPECT_NE(help.standardOutput.find(command), std::string::npos) << command;
    }
    const ProcessResult transcribeHelp = runTool({"transcribe", "--help"}, home);
    EXPECT_EQ(transcribeHelp.exitStatus, 0);
    for (const char* option : {"--format", "--speakers", "--min-speakers", "--no-diarize", "--threads", "--models"}) {
        EXPECT_NE(transcribeHelp.standardOutput.find(option), std::string::npos) << option;
    }
    const ProcessResult version = runTool({"--version"}, home);
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.standardOutput.rfind("tervane 0.", 0), 0U) << version.standardOutput;

    // Each of these must be refused with status 1 and exactly one line on standard error starting
    // "tervane: "; only the min/max case passes --models.
    const std::vector<std::vector<std::string>> mistakes = {
        {},
        {"transcribe"},
        {"transcribe", "a.wav", "--format", "doc"},
        {"transcribe", "a.wav", "--speakers", "2", "--min-speakers", "1"},
        {"transcribe", "a.wav", "--no-diarize", "--speakers", "2"},
        {"transcribe", "a.wav", "--speakers", "0"},
        {"transcribe", "a.wav", "--min-speakers", "3", "--max-speakers", "2", "--models", Tervane::Testing::toolModelsRoot().string()},
        {"transcribe", "a.wav", "--format", "txt,json"},
        {"frobnicate"},
    };
    for (const std::vector<std::string>& arguments : mistakes) {
        const ProcessResult result = runTool(arguments, home);
        // Failure messages name the last argument, or "(nothing)" for an empty command line.
        const std::string shown = arguments.empty() ? "(nothing)" : arguments.back();
        EXPECT_EQ(result.exitStatus, 1) << shown;
        EXPECT_EQ(result.standardError.rfind("tervane: ", 0), 0U) << shown << ": " << result.standardError;
        EXPECT_EQ(lineCount(result.standardError), 1U) << shown << ": " << result.standardError;
    }
}

TEST(TervaneTool, ReadableTextWithSpeakersOnStandardOutput) {
    const TemporaryDirectory home;
    const fs::path audio = writeConversation(home);
    const ProcessResult result = runTool({"transcribe", audio.string(), "--models", Tervane::Testing::toolModelsRoot().string()}, home);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // Not a terminal: no progress, nothing on standard error.
    EXPECT_EQ(result.standardError, "");
    // Each line gives the segment's start and end to a tenth of a second, then its speaker and
    // text; the speakers alternate S1, S2 just as the bursts do.
    EXPECT_EQ(result.standardOutput,
              "[00:00:00.0 -> 00:00:00.5] S1: [speech]\n"
              "[00:00:05.0 -> 00:00:05.5] S2: [speech]\n"
              "[00:00:10.0 -> 00:00:10.5] S1: [speech]\n"
              // The last piece of a recording lasts one 80 ms frame.
              "[00:00:15.0 -> 00:00:15.0] S2: [speech]\n");
}

TEST(TervaneTool, SpeakerHintsAndNoDiarization) {
    const TemporaryDirectory home;
    const fs::path audio = writeConversation(home);
    const std::string models = Tervane::Testing::toolModelsRoot().string();

    // --speakers 1 still gives four lines, but none under S2.
    const ProcessResult one = runTool({"transcribe", audio.string(), "--models", models, "--speakers", "1"}, home);
    ASSERT_EQ(one.exitStatus, 0) << one.standardError;
    EXPECT_EQ(lineCount(one.standardOutput), 4U);
    EXPECT_EQ(one.standardOutput.find("S2"), std::string::npos) << one.standardOutput;

    // A range that allows more than one speaker still finds S2.
    const ProcessResult range = runTool(
        {"transcribe", audio.string(), "--models", models, "--min-speakers", "1", "--max-speakers", "3"}, home);
    ASSERT_EQ(range.exitStatus, 0) << range.standardError;
    EXPECT_NE(range.standardOutput.find("S2"), std::string::npos) << range.standardOutput;

    const ProcessResult plain = runTool({"transcribe", audio.string(), "--models", models, "--no-diarize"}, home);
    ASSERT_EQ(plain.exitStatus, 0) << plain.standardError;
    // Without diarization a line has no speaker label between the times and the text.
    EXPECT_EQ(plain.standardOutput.rfind("[00:00:00.0 -> 00:00:00.5] [speech]\n", 0), 0U) << plain.standardOutput;

    // A models folder without diarizer/ is fine without diarization, and a clear error with it.
    const fs::path asrOnly = home / "asr-only";
    // The asr-only folder links only the fixture's asr/ folder, so it has no diarizer/.
    fs::create_directories(asrOnly);
    fs::create_directory_symlink(Tervane::Testing::toolModelsRoot() / "asr", asrOnly / "asr");
    EXPECT_EQ(runTool({"transcribe", audio.string(), "--models", asrOnly.string(), "--no-diarize"}, home).exitStatus, 0);
    const ProcessResult missing = runTool({"transcribe", audio.string(), "--models", asrOnly.string()}, home);
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.standardError,
              "tervane: no diarizer/ folder in --models " + asrOnly.string() +
                  " (use --no-diarize to transcribe without speakers)\n");
}

TEST(TervaneTool, AllFormatsIntoADirectoryAndAFailingFileDoesNotStopTheOthers) {
    const TemporaryDirectory home;
    const fs::path audio = writeConversation(home, "team call");
    const fs::path text = home / "notes.txt";
    std::ofstream(text) << "not audio";
    const fs::path out = home / "out";
    // Three inputs in order: a path that does not exist, the conversation, and a text file. The
    // good one must still get its files, and each bad one gets one error line.
    const ProcessResult result = runTool({"transcribe", (home / "missing.wav").string(), audio.string(), text.string(),
                                          "--format", "all", "-o", out.string(), "--models", Tervane::Testing::toolModelsRoot().string()},
                                         home);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lineCount(result.standardError), 2U) << result.standardError;
    // The missing file's error must open standard error, and the text file's must follow a
    // newline, so the errors come in input order.
    EXPECT_EQ(result.standardError.rfind("tervane: " + (home / "missing.wav").string() + ": ", 0), 0U)
        << result.standardError;
    EXPECT_NE(result.standardError.find("\ntervane: " + text.string() + ": "), std::string::npos)
        << result.standardError;
    // With -o the transcripts go to files, so nothing is printed.
    EXPECT_EQ(result.standardOutput, "");

    // --format all must write these seven files, named from the recording's stem "team call".
    for (const char* extension : {"txt", "json", "srt", "vtt", "tsv", "rttm", "html"}) {
        EXPECT_TRUE(fs::exists(out / (std::string("team call.") + extension))) << extension;
    }
    EXPECT_FALSE(fs::exists(out / "notes.txt"));
    const nlohmann::json document = nlohmann::json::parse(Tervane::Testing::readWholeTextFile(out / "team call.json"));
    ASSERT_EQ(document["words"].size(), 4U);
    const char* speakers[] = {"S1", "S2", "S1", "S2"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(document["words"][i]["word"], "[speech]");
        EXPECT_EQ(document["words"][i]["speaker"], speakers[i]);
        // 0.081 allows a shift of one 80 ms frame.
        EXPECT_NEAR(document["words"][i]["start"].get<double>(), 5.0 * static_cast<double>(i), 0.081);
    }
    EXPECT_EQ(document["speakers"].size(), 2U);
    EXPECT_NEAR(document["duration"].get<double>(), 20.0, 1e-9);
    const std::string rttm = Tervane::Testing::readWholeTextFile(out / "team call.rttm");
    EXPECT_EQ(lineCount(rttm), 4U) << rttm;
    // In RTTM the space in the stem becomes an underscore, and the first line's start begins with
    // "0.".
    EXPECT_EQ(rttm.rfind("SPEAKER team_call 1 0.", 0), 0U) << rttm;
    const std::string html = Tervane::Testing::readWholeTextFile(out / "team call.html");
    // The page refers to the recording by a path relative to out/, with the space percent-encoded.
    EXPECT_NE(html.find(R"(src="../team%20call.wav")"), std::string::npos);
    EXPECT_EQ(Tervane::Testing::readWholeTextFile(out / "team call.vtt").rfind("WEBVTT\n\n00:00:00.000 --> 00:00:00.500\n<v S1>[speech]\n", 0), 0U);
}

// The report is a page people open in a browser: a real one (headless Chromium) loads it,
// runs its script, and a click on the last segment moves the player there.
TEST(TervaneTool, TheHtmlReportWorksInABrowser) {
    // The test needs Chromium at this fixed path and is skipped without it.
    const fs::path chromium = "/usr/bin/chromium";
    if (!fs::exists(chromium)) GTEST_SKIP() << "no Chromium installed";
    const TemporaryDirectory home;
    const fs::path audio = writeConversation(home, "call");
    const ProcessResult result = runTool({"transcribe", audio.string(), "--format", "html", "-o", (home / "out").string(),
                                          "--models", Tervane::Testing::toolModelsRoot().string()},
                                         home);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    std::string page = Tervane::Testing::readWholeTextFile(home / "out" / "call.html");
    // After the page loads, the probe clicks the last segment and writes into a data-probe
    // attribute on body the counts of lanes, turns and segments, the player's position, and
    // whether the player reports an error; the dumped DOM then carries that attribute.
    const std::string probe = R"(<script>window.addEventListener('load', () => {
  const segments = document.querySelectorAll('.segment');
  segments[segments.length - 1].click();
  document.body.dataset.probe = [document.querySelectorAll('.lane').length, document.querySelectorAll('.turn').length,
                                 segments.length, player.currentTime, player.error ? 'error' : 'ok'].join(' ');
});</script></body>)";
    // 7 is the length of "</body>", so the last closing tag is replaced by the script and a new
    // one; a page without "</body>" would make rfind return npos and replace throw
    // std::out_of_range.
    page.replace(page.rfind("</body>"), 7, probe);
    std::ofstream(home / "out" / "probe.html") << page;

    // --dump-dom prints the DOM after the page has run, --virtual-time-budget gives the page 2000
    // ms of virtual time for its load handler, and the profile directory lies inside home.
    const ProcessResult browser = Tervane::Testing::runProcess(
        chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + (home / "profile").string(),
                   "--virtual-time-budget=2000", "--dump-dom", "file://" + (home / "out" / "probe.html").string()});
    ASSERT_EQ(browser.exitStatus, 0) << browser.standardError;
    const std::string& dom = browser.standardOutput;
    const std::size_t at = dom.find(R"(data-probe=")");
    ASSERT_NE(at, std::string::npos) << "the page's script did not run:\n" << dom;
    // 12 is the length of data-probe=", so the value runs from there to the next quote, for
    // example "2 4 4 15 ok".
    std::istringstream probed(dom.substr(at + 12, dom.find('"', at + 12) - at - 12));
    int lanes = 0, turns = 0, segments = 0;
    double position = 0;
    std::string media;
    probed >> lanes >> turns >> segments >> position >> media;
    // Two speakers' lanes with two turns each, four segments; the last one starts at 15 s.
    EXPECT_EQ(lanes, 2);
    EXPECT_EQ(turns, 4);
    EXPECT_EQ(segments, 4);
    EXPECT_NEAR(position, 15.0, 0.081);
    EXPECT_EQ(media, "ok");
    EXPECT_NE(dom.find(R"(<span class="speaker" style="color:)"), std::string::npos);
    EXPECT_NE(dom.find("[speech]"), std::string::npos);
}

TEST(TervaneTool, VadFindsTheUtterancesWithTheShippedModel) {
    if (!Tervane::Testing::canSpeak()) GTEST_SKIP() << "espeak-ng is not installed";
    const TemporaryDirectory home;
    // Two utterances, 2 s of silence before each and after the last.
    std::vector<float> audio = Tervane::Testing::silence(2.0, 16000);
    std::vector<std::pair<double, double>> truth;
    for (const char* sentence : {"Please call me back when you have a moment.", "We will meet at the station at nine."}) {
        // One file is reused: each sentence overwrites it, and its samples are read back before
        // the next sentence is spoken.
        const fs::path wav = home / "utterance.wav";
        Tervane::Testing::writeSpeechWav(wav, sentence);
        const std::vector<float> speech = Tervane::AudioConverter().resampleAudioFile(wav);
        // Each utterance's true span runs from the current end of audio to that end plus its
        // speech.
        truth.emplace_back(static_cast<double>(audio.size()) / 16000, static_cast<double>(audio.size() + speech.size()) / 16000);
        audio.insert(audio.end(), speech.begin(), speech.end());
        const std::vector<float> gap = Tervane::Testing::silence(2.0, 16000);
        audio.insert(audio.end(), gap.begin(), gap.end());
    }
    const fs::path recording =
        Tervane::Testing::writeAudioFile(home.path(), "two", AudioFileKind::wavFloat32, {audio}, 16000);
    // vad gets no --models here, so the shipped models in the source tree's Resources/models are
    // named through TERVANE_DEFAULT_MODELS.
    const std::vector<std::string> shipped = {"TERVANE_DEFAULT_MODELS=" + std::string(TERVANE_SOURCE_DIR) + "/Resources/models"};

    const ProcessResult json = runTool({"vad", recording.string(), "--format", "json"}, home, shipped);
    ASSERT_EQ(json.exitStatus, 0) << json.standardError;
    const nlohmann::json document = nlohmann::json::parse(json.standardOutput);
    ASSERT_EQ(document["segments"].size(), truth.size()) << json.standardOutput;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        // espeak-ng pads its utterances with a little quiet; the segments may keep some of it.
        EXPECT_NEAR(document["segments"][i]["start"].get<double>(), truth[i].first, 0.4) << i;
        EXPECT_NEAR(document["segments"][i]["end"].get<double>(), truth[i].second, 0.4) << i;
    }
    // The duration must match the total sample count at 16 kHz to within a millisecond.
    EXPECT_NEAR(document["duration"].get<double>(), static_cast<double>(audio.size()) / 16000, 1e-3);

    const ProcessResult text = runTool({"vad", recording.string()}, home, shipped);
    EXPECT_EQ(text.exitStatus, 0);
    EXPECT_EQ(lineCount(text.standardOutput), truth.size()) << text.standardOutput;
    // The text form has one line per segment; the first starts near 2 s, so its time begins
    // "[00:00:0".
    EXPECT_EQ(text.standardOutput.rfind("[00:00:0", 0), 0U) << text.standardOutput;
    EXPECT_NE(text.standardOutput.find("] speech\n"), std::string::npos);
}

TEST(TervaneTool, ModelsComeFromTheShippedSetElseTheCache) {
    const TemporaryDirectory home;
    const fs::path audio = writeConversation(home);
    const std::vector<std::string> arguments = {"transcribe", audio.string(), "--speakers", "2"};

    // With no --models, TERVANE_DEFAULT_MODELS naming the no-shipped-models folder and an empty
    // cache, the tool finds no recognition models.
    const ProcessResult none = runTool(arguments, home);
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_EQ(none.standardError.rfind("tervane: no recognition models found: pass --models DIR", 0), 0U)
        << none.standardError;
    EXPECT_EQ(lineCount(none.standardError), 1U);

    // The shipped set: the folder TERVANE_DEFAULT_MODELS names.
    const ProcessResult shipped = runTool(arguments, home, {"TERVANE_DEFAULT_MODELS=" + Tervane::Testing::toolModelsRoot().string()});
    EXPECT_EQ(shipped.exitStatus, 0) << shipped.standardError;
    EXPECT_EQ(lineCount(shipped.standardOutput), 4U);

    // The cache that convert --into-cache fills.
    const fs::path cache = home / "data" / "Tervane" / "Models";
    fs::create_directories(cache);
    fs::create_directory_symlink(Tervane::Testing::toolModelsRoot() / "asr", cache / "parakeet-tdt-0.6b-v3-coreml");
    fs::create_directory_symlink(Tervane::Testing::toolModelsRoot() / "diarizer", cache / "speaker-diarization-coreml");
    const ProcessResult cached = runTool(arguments, home);
    EXPECT_EQ(cached.exitStatus, 0) << cached.standardError;
    EXPECT_EQ(cached.standardOutput, shipped.standardOutput);
}

TEST(TervaneTool, ShortAudioGivesAnEmptyTranscript) {
    const TemporaryDirectory home;
    // A single 0.5 s tone at 16 kHz; it yields no words, but its duration is still reported.
    const fs::path audio = Tervane::Testing::writeAudioFile(
        home.path(), "blip", AudioFileKind::wavInt16, {Tervane::Testing::tone(440, 0.5, 16000, 0.3F)}, 16000);
    const ProcessResult result =
        runTool({"transcribe", audio.string(), "--models", Tervane::Testing::toolModelsRoot().string(), "--format", "json"}, home);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const nlohmann::json document = nlohmann::json::parse(result.standardOutput);
    EXPECT_TRUE(document["words"].empty());
    EXPECT_NEAR(document["duration"].get<double>(), 0.5, 1e-3);
}

/// Runs the program with its standard output and error on a pseudo-terminal (80 columns) and
/// returns everything it wrote there, and its exit status.
std::pair<std::string, int> runOnTerminal(const std::vector<std::string>& arguments, const TemporaryDirectory& home) {
    // As with runTool, the tool sees no shipped set and an empty cache; TERM=xterm is set for the
    // terminal it writes to.
    std::vector<std::string> environment = Tervane::Testing::environmentWith(
        {"TERVANE_DEFAULT_MODELS=" + (home / "no-shipped-models").string(), "XDG_DATA_HOME=" + (home / "data").string(),
         "TERM=xterm"});
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    int terminal = -1;
    // forkpty gives the child a new 80 by 24 pseudo-terminal as its standard input, output and
    // error, and gives the parent the other side in terminal, so the tool finds itself on a
    // terminal.
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>(TERVANE_TOOL_PATH)};
        // The pointers point into arguments, which outlive the exec in the child.
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        ::execve(TERVANE_TOOL_PATH, argv.data(), envp.data());
        ::_exit(127);
    }
    std::string written;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(terminal, buffer, sizeof buffer);
        if (count > 0) {
            written.append(buffer, static_cast<std::size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed its side
        }
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The status is -1 when the tool did not exit by itself.
    return {written, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// On a terminal the stages show their progress on one line that is cleared before the
// transcript, and streaming shows the text not yet final in place, dimmed, until it is.
TEST(TervaneTool, ATerminalSeesProgressAndTextRedrawnInPlace) {
    const TemporaryDirectory home;
    const fs::path audio = writeConversation(home, "call");
    const auto [transcribed, status] =
        runOnTerminal({"transcribe", audio.string(), "--models", Tervane::Testing::toolModelsRoot().string()}, home);
    EXPECT_EQ(status, 0) << transcribed;
    EXPECT_NE(transcribed.find("call.wav: recognising"), std::string::npos) << transcribed;
    EXPECT_NE(transcribed.find("call.wav: diarizing 100%"), std::string::npos) << transcribed;
    // "\r\033[K" returns to the start of the line and erases to its end; the last such clear must
    // come before the transcript.
    const std::size_t cleared = transcribed.rfind("\r\033[K");
    ASSERT_NE(cleared, std::string::npos) << transcribed;
    EXPECT_NE(transcribed.find("S1: [speech]", cleared), std::string::npos) << "the transcript follows the cleared line";

    const auto [streamed, streamStatus] =
        runOnTerminal({"stream", audio.string(), "--models", Tervane::Testing::toolModelsRoot().string()}, home);
    EXPECT_EQ(streamStatus, 0) << streamed;
    // "\033[s" saves the cursor and "\033[2m" turns on dim text; "\033[u\033[J" returns to the
    // saved place and erases to the end of the screen.
    EXPECT_NE(streamed.find("\033[s\033[2m"), std::string::npos) << "volatile text is drawn dimmed: " << streamed;
    EXPECT_NE(streamed.find("\033[u\033[J"), std::string::npos) << "and wiped before it is redrawn: " << streamed;
    // With a pseudo-terminal's default settings, a written "\n" reaches the reader as "\r\n".
    EXPECT_NE(streamed.find("[speech] [speech] [speech] [speech]\r\n"), std::string::npos) << streamed;
}

TEST(TervaneTool, StreamPrintsTheTextOfRawPcmOnStandardInput) {
    const TemporaryDirectory home;
    // Three bursts as raw 16 kHz mono s16le, the way `ffmpeg ... -f s16le -` hands them on.
    const std::vector<float> samples =
        Tervane::Testing::scriptedRecording({{0, 1, 2}, {1, 4, 5}, {0, 7, 8}}, 9.0);
    const fs::path raw = home / "speech.raw";
    {
        std::ofstream file(raw, std::ios::binary);
        for (const float sample : samples) {
            // Each sample is clamped to [-1, 1], scaled by 32767 and rounded, then written low
            // byte first; for example 0.5 gives 16384, written as the bytes 0x00 and 0x40.
            const auto value = static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0F, 1.0F) * 32767.0F));
            const char bytes[2] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff)};
            file.write(bytes, 2);
        }
    }
    // sh gets the paths as $1, $2 and $3, so spaces in them stay intact; exec puts the tool in the
    // shell's place so its exit status is returned, and the redirect replaces the /dev/null
    // standard input that runProcess gives.
    const ProcessResult result = Tervane::Testing::runProcess(
        "/bin/sh", {"-c", "exec \"$1\" stream --models \"$2\" < \"$3\"", "sh", TERVANE_TOOL_PATH,
                    Tervane::Testing::toolModelsRoot().string(), raw.string()});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "[speech] [speech] [speech]\n");

    // The same audio as a file.
    const fs::path wav = Tervane::Testing::writeAudioFile(home.path(), "speech", AudioFileKind::wavInt16, {samples}, 16000);
    const ProcessResult fromFile = runTool({"stream", wav.string(), "--models", Tervane::Testing::toolModelsRoot().string()}, home);
    ASSERT_EQ(fromFile.exitStatus, 0) << fromFile.standardError;
    EXPECT_EQ(fromFile.standardOutput, result.standardOutput);
}

// A file is read faster than it is recognised; the reading waits for the recogniser, so three
// hours take no more memory than ten minutes and every burst is in the text.
TEST(TervaneToolLongRecording, StreamMemoryIsFlatOverThreeHours) {
    const TemporaryDirectory home;
    const std::vector<float> pattern = Tervane::Testing::scriptedRecording({{0, 1, 2}, {1, 4, 5}, {0, 7, 8}}, 10.0);
    struct Run {
        std::size_t repeats;
        std::int64_t peakResidentBytes = 0;
    };
    // 60 repeats making 10 min means a 10 s pattern, so 1080 repeats are 10800 s; at 16 kHz,
    // 16-bit mono, that file holds 10800 × 32000 = 345600000 bytes of samples.
    Run runs[] = {{60}, {1080}};  // 10 min, 3 h
    for (Run& run : runs) {
        const fs::path wav = home / ("long-" + std::to_string(run.repeats) + ".wav");
        Tervane::Testing::writeRepeatedWav(wav, pattern, run.repeats, 16000);
        const ProcessResult result =
            runTool({"stream", wav.string(), "--models", Tervane::Testing::toolModelsRoot().string()}, home);
        // Each recording is deleted after its run, so the two large files are never on disk
        // together.
        fs::remove(wav);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        std::size_t words = 0;
        for (std::size_t at = result.standardOutput.find("[speech]"); at != std::string::npos;
             at = result.standardOutput.find("[speech]", at + 1)) {
            ++words;
        }
        // Each repeat holds three bursts, so 1080 repeats must give 3240 words.
        EXPECT_EQ(words, 3 * run.repeats);
        run.peakResidentBytes = result.peakResidentBytes;
    }
    // The 3 h run may peak at most 32 MiB above the 10 min run; peakResidentBytes is the tool's
    // own because runTool starts it directly.
    EXPECT_LE(runs[1].peakResidentBytes, runs[0].peakResidentBytes + 32 * 1024 * 1024)
        << runs[0].peakResidentBytes / (1024 * 1024) << " MiB for 10 min, " << runs[1].peakResidentBytes / (1024 * 1024)
        << " MiB for 3 h";
}

}  // namespace
