/*
 * Exercises StreamingAsrManager end to end on fixture models. It covers configuration presets and
 * validation, the exact audio each window receives and when it fires, and that every scripted
 * token appears once in the final text and in confirmed plus volatile text. It also covers
 * confirmation by context length and confidence, update delivery to listeners, recovery when model
 * calls throw, cancellation, back-pressure on producers, and teardown. Audio is scripted so that
 * chosen tokens land at chosen frames. The tests sync with the background worker by queueing an
 * unconvertible buffer behind real audio and waiting for its logged error.
 */
#include <Tervane/ASR/Streaming/StreamingAsrManager.hpp>

#include <Tervane/ASR/Streaming/StreamingAsrError.hpp>

#include "ASR/Streaming/StreamingTestSupport.hpp"
#include "Support/CapturingLogSink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <random>
#include <sstream>
#include <thread>

namespace Tervane {
namespace {

using Testing::LogCapture;
using Testing::ScriptedToken;
using Testing::monoBuffer;
using Testing::scriptedAudio;
using Testing::streamingFixtureModels;

// Samples per second at the 16 kHz rate the tests feed; durations below are written as multiples
// of it.
constexpr std::size_t oneSecond = 16000;

// Returns a view of samples [from, to) without copying; subspan needs from <= to <=
// samples.size().
std::span<const float> slice(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    return std::span<const float>(samples).subspan(from, to - from);
}

// Copies a span into a vector so that recorded windows can be compared by value in EXPECT_EQ.
std::vector<float> copyOf(std::span<const float> samples) { return {samples.begin(), samples.end()}; }

// Counts the captured "StreamingASR" messages that carry the buffer-error prefix; the barrier
// below polls this count.
std::size_t bufferErrors(const LogCapture& log) {
    const auto messages = log->messages("StreamingASR");
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
        return message.starts_with("Audio buffer processing error: ");
    }));
}

/// Waits until the worker has handled every buffer queued so far: an unconvertible buffer is
/// queued behind them, and its error is logged once they are done.
void waitForQueuedBuffers(StreamingAsrManager& manager, const LogCapture& log) {
    // Counted before queueing, so that only the error from this barrier buffer can end the wait,
    // not errors logged earlier.
    const std::size_t before = bufferErrors(log);
    manager.streamAudio(Testing::unconvertibleBuffer());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 2 ms for up to 60 seconds, so a stuck worker ends in the assertion below rather
    // than a hang.
    while (bufferErrors(log) == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(bufferErrors(log), before) << "the worker did not reach the barrier";
}

/// Where two texts first differ, by word, or "" when they are equal.
std::string wordDifference(const std::string& actual, const std::string& expected) {
    // Splits on whitespace, so texts that differ only in spacing compare equal.
    const auto words = [](const std::string& text) {
        std::vector<std::string> list;
        std::istringstream stream(text);
        for (std::string word; stream >> word;) {
            list.push_back(word);
        }
        return list;
    };
    const std::vector<std::string> got = words(actual);
    const std::vector<std::string> want = words(expected);
    // The four-iterator mismatch stops at the shorter range, so a prefix still reports a
    // difference. For example, "a b" against "a b c" gives "2 words for 3, first difference at
    // word 2".
    const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (g == got.end() && w == want.end()) {
        return "";
    }
    // The reported position is a zero-based index into the actual text's words.
    return std::to_string(got.size()) + " words for " + std::to_string(want.size()) + ", first difference at word " +
           std::to_string(g - got.begin());
}

// Each case lists chunkSeconds, hypothesisChunkSeconds, leftContextSeconds, rightContextSeconds,
// minContextForConfirmation and confirmationThreshold in that order. The two-argument constructor
// takes the threshold first, then the chunk length; here a 1.5 s chunk gets a 0.75 s hypothesis
// chunk.
TEST(StreamingAsrConfig, PresetsAndConstructors) {
    struct Case {
        const char* name;
        StreamingAsrConfig config;
        std::vector<double> expected;  // the six fields in order
    };
    const Case cases[] = {
        {"default", StreamingAsrConfig::defaultConfig(), {15.0, 2.0, 10.0, 2.0, 10.0, 0.85}},
        {"streaming", StreamingAsrConfig::streaming(), {11.0, 1.0, 2.0, 2.0, 10.0, 0.8}},
        {"custom", StreamingAsrConfig::custom(4.0, 0.7), {4.0, 1.0, 10.0, 2.0, 10.0, 0.7}},
        {"threshold first", StreamingAsrConfig(0.7, 1.5), {1.5, 0.75, 10.0, 2.0, 10.0, 0.7}},
    };
    for (const Case& c : cases) {
        const StreamingAsrConfig& config = c.config;
        EXPECT_EQ((std::vector<double>{config.chunkSeconds, config.hypothesisChunkSeconds, config.leftContextSeconds,
                                       config.rightContextSeconds, config.minContextForConfirmation,
                                       config.confirmationThreshold}),
                  c.expected)
            << c.name;
    }
    // The streaming preset's full window is 240000 samples: 11 s centre plus 2 s left plus 2 s
    // right is 15 s at 16000 samples a second.
    EXPECT_EQ(StreamingAsrConfig::streaming().chunkSamples() + StreamingAsrConfig::streaming().leftContextSamples() +
                  StreamingAsrConfig::streaming().rightContextSamples(),
              240000);
}

// Every case must make the constructor throw invalidConfiguration with the exact message; a case
// that constructs is reported by its message.
TEST(StreamingAsrConfig, WindowsThatCouldNotAdvanceAreRejected) {
    struct Case {
        StreamingAsrConfig config;
        std::string message;
    };
    // A NaN left context must be rejected by the range check just as an out-of-range number is.
    // For chunks, 0.00005 s is 0.8 samples at 16 kHz, under one sample, so it fails like zero.
    const double nan = std::nan("");
    const Case cases[] = {
        {StreamingAsrConfig::custom(0.0, 0.8), "chunkSeconds must hold at least one sample, got 0.0"},
        {StreamingAsrConfig::custom(0.00005, 0.8), "chunkSeconds must hold at least one sample, got 5e-05"},
        {{11.0, 1.0, nan, 2.0, 10.0, 0.8}, "leftContextSeconds must be between 0 and 86400.0 seconds, got nan"},
        {{11.0, 1.0, 2.0, -1.0, 10.0, 0.8}, "rightContextSeconds must be between 0 and 86400.0 seconds, got -1.0"},
    };
    for (const Case& c : cases) {
        try {
            StreamingAsrManager manager(c.config);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const StreamingAsrError& error) {
            EXPECT_EQ(error.kind(), StreamingAsrError::Kind::invalidConfiguration);
            EXPECT_EQ(error.description(), "Invalid configuration: " + c.message);
        }
    }
}

// With the streaming preset, the first window needs 208000 samples: an 11 s centre plus 2 s of
// right context, with no left context yet. Position-coded audio lets each recorded window be
// matched against its exact slice.
TEST(StreamingAsrManager, WindowsCoverTheirSamplesAndFireOnlyOnceComplete) {
    const LogCapture log;
    Testing::WindowRecorder recorder;
    auto manager = std::make_shared<StreamingAsrManager>(StreamingAsrConfig::streaming());
    manager->start(recorder.observe(), AudioSource::system);
    auto updates = manager->transcriptionUpdates();
    const std::vector<float> audio = Testing::positionCodedAudio(384000);

    manager->streamAudio(monoBuffer(slice(audio, 0, 207999)));
    waitForQueuedBuffers(*manager, log);
    // 207999 samples leave the first window one sample short, so no window has run even after the
    // barrier.
    EXPECT_TRUE(recorder.windows().empty());

    // The missing sample completes the first window; later buffers still recognise.
    manager->streamAudio(monoBuffer(slice(audio, 207999, 208000)));
    manager->streamAudio(monoBuffer(slice(audio, 208000, 383999)));
    waitForQueuedBuffers(*manager, log);
    // The second window needs audio up to 384000, and 383999 samples leave it one short, so only
    // the first has run.
    EXPECT_EQ(recorder.windows().size(), 1U);
    manager->streamAudio(monoBuffer(slice(audio, 383999, 384000)));

    (void)manager->finish();
    const auto windows = recorder.windows();
    ASSERT_EQ(windows.size(), 3U);
    EXPECT_EQ(windows[0], copyOf(slice(audio, 0, 208000)));       // 11 s centre, 2 s right
    // 2 s left context reaching back to the frame grid (11 s is 137.5 frames), 11 s, 2 s right.
    EXPECT_EQ(windows[1], copyOf(slice(audio, 143360, 384000)));
    EXPECT_EQ(windows[2], copyOf(slice(audio, 320000, 384000)));  // the rest, no right context
    // One update per window, including the last window, which runs at finish.
    EXPECT_EQ(Testing::readAll(updates).size(), 3U);

    const auto messages = log->messages("StreamingASR");
    const auto errors = std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
        return message ==
               "Audio buffer processing error: Audio buffer processing failed: " +
                   AudioConverterError::failedToCreateBuffer().description();
    });
    // Two barrier buffers were queued, so exactly two conversion errors are logged. Each is the
    // manager's prefix wrapped around the converter's failedToCreateBuffer description.
    EXPECT_EQ(errors, 2);
    EXPECT_THAT(messages, testing::Contains("Recovering from audio buffer error"));
    EXPECT_THAT(messages, testing::Contains("Recognition task completed"));
}

// Each speech pattern is run against each configuration. The final text, and the confirmed and
// volatile transcripts joined, must both equal the scripted words.
TEST(StreamingAsrManager, EverySpokenTokenOnceForEveryPresetAndWindowShape) {
    // A minute of speech in 20 ms buffers: the left context conditions the encoder but is not
    // decoded again, and nothing is decoded by no window, even for runs of one word and one
    // token per frame.
    struct Case {
        const char* name;
        StreamingAsrConfig config;
    };
    const Case configs[] = {
        {"default", StreamingAsrConfig::defaultConfig()},
        {"streaming", StreamingAsrConfig::streaming()},
        {"4 s centre, 10 s left", StreamingAsrConfig::custom(4.0, 0.8)},
        {"no left context", {5.0, 1.0, 0.0, 1.0, 10.0, 0.8}},
        {"odd lengths", {3.3, 1.0, 1.7, 0.9, 10.0, 0.8}},
    };
    struct Speech {
        double tokensPerSecond;
        std::vector<int> alphabet;
        int run;
    };
    // Each entry gives tokens per second, the ids to cycle through, and the run length. At 12.5
    // tokens a second with 80 ms frames, every frame holds a token; with one id and run 1, it is
    // the same id throughout.
    const Speech speeches[] = {{4.2, {5, 6}, 3}, {12.5, {5}, 1}, {12.5, {5, 6, 7}, 2}};
    const nlohmann::json vocabulary = Testing::asrFixtureVocabulary();
    for (const Speech& speech : speeches) {
        const std::vector<ScriptedToken> script =
            Testing::spokenScript(60.0, speech.tokensPerSecond, speech.alphabet, speech.run);
        std::string expected;
        for (const ScriptedToken& token : script) {
            // Expected text joins each token's vocabulary entry, with its first three characters
            // dropped, using single spaces.
            expected += (expected.empty() ? "" : " ") + vocabulary[std::to_string(token.token)].get<std::string>().substr(3);
        }
        const std::vector<float> audio = scriptedAudio(60 * oneSecond, script);
        for (const Case& c : configs) {
            StreamingAsrManager manager(c.config);
            manager.start(streamingFixtureModels());
            // 320 samples is 20 ms at 16 kHz. The min keeps the last slice inside the audio.
            for (std::size_t from = 0; from < audio.size(); from += 320) {
                manager.streamAudio(monoBuffer(slice(audio, from, std::min(from + 320, audio.size()))));
            }
            // finish runs first, so the confirmed and volatile transcripts read afterwards include
            // the flushed rest. The space is added only when the confirmed part is non-empty.
            const std::string both = [&] {
                const std::string final = manager.finish();
                EXPECT_EQ(wordDifference(final, expected), "") << c.name << ", " << speech.tokensPerSecond << " tokens/s";
                return manager.confirmedTranscript() + (manager.confirmedTranscript().empty() ? "" : " ") +
                       manager.volatileTranscript();
            }();
            EXPECT_EQ(wordDifference(both, expected), "") << c.name << ": confirmed and volatile";
        }
    }
}

// 3 s is far below the 13 s the first streaming window needs. Nothing is recognised until finish,
// which then runs one window of exactly those 48000 samples.
TEST(StreamingAsrManager, AudioShorterThanAWindowIsRecognisedAtFinish) {
    const LogCapture log;
    Testing::WindowRecorder recorder;
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    manager.start(recorder.observe());
    auto updates = manager.transcriptionUpdates();
    manager.streamAudio(monoBuffer(scriptedAudio(3 * oneSecond, {{5, 1}, {6, 2}, {20, 3}})));
    waitForQueuedBuffers(manager, log);
    EXPECT_TRUE(recorder.windows().empty());

    EXPECT_EQ(manager.finish(), "hello world");
    ASSERT_EQ(recorder.windows().size(), 1U);
    EXPECT_EQ(recorder.windows()[0].size(), 3 * oneSecond);
    const auto all = Testing::readAll(updates);
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].text, "hello world");
    EXPECT_FALSE(all[0].isConfirmed);  // 3 s received
    EXPECT_EQ(all[0].tokenIds, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(all[0].tokens(), (std::vector<std::string>{" hel", "lo", " world"}));
    // Token 3 was scripted at frame 20, and 20 frames of 80 ms start at 1.6 s.
    EXPECT_DOUBLE_EQ(all[0].tokenTimings[2].startTime, 1.6);
    EXPECT_EQ(manager.volatileTranscript(), "hello world");
    EXPECT_EQ(manager.confirmedTranscript(), "");
}

// Windows of 4 s centre and 2 s left context, fed one window at a time so that each is
// judged on exactly the audio received by then: 4, 8, ... 32 s.
TEST(StreamingAsrManager, TextIsConfirmedOnlyWithEnoughAudioAndConfidence) {
    const LogCapture log;
    // The config has a 4 s centre, 2 s left context, no right context, 10 s minimum context and a
    // 0.75 threshold. Each 4 s buffer completes exactly one window, so the windows at 4 s and 8 s
    // cannot confirm. From 12 s on, confidence decides, and a probability equal to the threshold
    // confirms.
    StreamingAsrManager manager({4.0, 1.0, 2.0, 0.0, 10.0, 0.75});
    manager.start(streamingFixtureModels());
    auto updates = manager.transcriptionUpdates();
    // One window per 50 frames; probability level 1 is 0.75 (the threshold), level 2 is 0.5.
    const std::vector<float> audio = scriptedAudio(32 * oneSecond, {{10, 1},
                                                                 {11, 2},  // hello, too early to confirm
                                                                 // nothing in the second window
                                                                 {110, 4, 1, 1},  // the, at the threshold
                                                                 {160, 5, 1, 2},  // quick, below it
                                                                 {210, 6},        // brown
                                                                 {260, 7},        // fox
                                                                 // nothing in the seventh
                                                                 {360, 9}});      // over
    // Windows hold disjoint stretches: unconfirmed text waits in the volatile transcript until a
    // confirmed window moves it on, so nothing said is missing from the two together.
    struct Expected {
        std::string text;
        bool confirmed;
        std::string confirmedTranscript;
        std::string volatileTranscript;
    };
    const Expected expected[] = {{"hello", false, "", "hello"},
                                 {"", false, "", "hello"},
                                 {"the", true, "hello", "the"},
                                 {"quick", false, "hello", "the quick"},
                                 {"brown", true, "hello the quick", "brown"},
                                 {"fox", true, "hello the quick brown", "fox"},
                                 {"", false, "hello the quick brown", "fox"},
                                 {"over", true, "hello the quick brown fox", "over"}};
    // Buffer w holds samples w·64000 to (w+1)·64000. The transcripts are checked after that
    // window's update has been taken, before the next buffer is sent.
    for (std::size_t window = 0; window < std::size(expected); ++window) {
        manager.streamAudio(monoBuffer(slice(audio, window * 4 * oneSecond, (window + 1) * 4 * oneSecond)));
        const auto update = updates.next();
        ASSERT_TRUE(update.has_value());
        EXPECT_EQ(update->text, expected[window].text) << window;
        EXPECT_EQ(update->isConfirmed, expected[window].confirmed) << window;
        EXPECT_EQ(manager.confirmedTranscript(), expected[window].confirmedTranscript) << window;
        EXPECT_EQ(manager.volatileTranscript(), expected[window].volatileTranscript) << window;
    }
    // All tokens kept, not the pieces the updates showed.
    EXPECT_EQ(manager.finish(), "hello the quick brown fox over");

    const auto messages = log->messages("StreamingASR");
    // The logged context is the audio received so far: 4.0 s at the first window and 12.0 s at the
    // third.
    EXPECT_THAT(messages, testing::Contains("VOLATILE (1.0): insufficient context (4.0s) - updated volatile 'hello'"));
    EXPECT_THAT(messages, testing::Contains("CONFIRMED (0.75, 12.0s context): promoted to confirmed; new volatile 'the'"));
    EXPECT_THAT(messages, testing::Contains("VOLATILE (0.5): low confidence - updated volatile 'quick'"));
    // 30 is the length of "hello the quick brown fox over": 25 letters and 5 spaces.
    EXPECT_THAT(messages, testing::Contains("Final transcription: 30 characters"));
}

// A reference run streams the whole minute in one buffer and records the text and every update's
// token ids. A second run feeds random 1 to 24000-sample buffers from one thread while another
// thread consumes updates; its text and tokens must match the reference.
TEST(StreamingAsrManager, BufferSizesAndThreadsDoNotChangeTheText) {
    // 60 s with a token every 0.8 s; the last frames stay blank.
    std::vector<ScriptedToken> script;
    // Frames 3, 13, …, 733 give 74 tokens, 10 frames (0.8 s) apart, with ids 10 + frame mod 900.
    // Frame 3 gives id 13 and frame 733 gives 743, which the start and end checks expect.
    for (std::int64_t frame = 3; frame < 740; frame += 10) {
        script.push_back({frame, static_cast<int>(10 + frame % 900)});
    }
    const std::vector<float> audio = scriptedAudio(60 * oneSecond, script);

    std::vector<int> wholeTokens;
    std::string wholeText;
    {
        StreamingAsrManager manager(StreamingAsrConfig::streaming());
        manager.start(streamingFixtureModels());
        auto updates = manager.transcriptionUpdates();
        manager.streamAudio(monoBuffer(audio));
        wholeText = manager.finish();
        for (const auto& update : Testing::readAll(updates)) {
            wholeTokens.insert(wholeTokens.end(), update.tokenIds.begin(), update.tokenIds.end());
        }
    }
    EXPECT_THAT(wholeText, testing::StartsWith("w13 w23 w33"));
    EXPECT_THAT(wholeText, testing::EndsWith("w743"));

    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    manager.start(streamingFixtureModels());
    auto updates = manager.transcriptionUpdates();
    std::vector<int> listenedTokens;
    // The listener loops until the update sequence ends, which it does after finish. It is joined
    // only after finish, so listenedTokens is complete when compared.
    std::jthread listener([&] {
        for (const auto& update : updates) {
            listenedTokens.insert(listenedTokens.end(), update.tokenIds.begin(), update.tokenIds.end());
        }
    });
    std::jthread producer([&] {
        // The fixed seed makes the buffer sizes the same on every run.
        std::mt19937 random(7);
        std::uniform_int_distribution<std::size_t> size(1, 24000);
        for (std::size_t at = 0; at < audio.size();) {
            const std::size_t next = std::min(audio.size(), at + size(random));
            manager.streamAudio(monoBuffer(slice(audio, at, next)));
            at = next;
        }
    });
    // The producer is joined first, so all audio is queued before finish ends the stream.
    producer.join();
    EXPECT_EQ(manager.finish(), wholeText);
    listener.join();
    EXPECT_EQ(listenedTokens, wholeTokens);
}

// Asking for a second update sequence ends the first one; only the newer one receives the 14 s
// window's update. That update is confirmed because 14 s of audio meets the 10 s minimum context.
TEST(StreamingAsrManager, OnlyTheNewestListenerReceivesUpdates) {
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    manager.start(streamingFixtureModels());
    auto first = manager.transcriptionUpdates();
    auto second = manager.transcriptionUpdates();
    manager.streamAudio(monoBuffer(scriptedAudio(14 * oneSecond, {{5, 3}})));
    EXPECT_FALSE(first.next().has_value());  // ended when the second one came
    const auto update = second.next();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->text, "world");
    EXPECT_TRUE(update->isConfirmed);
    (void)manager.finish();
    // readAll drains until the sequence ends. After finish only the flushed rest remains.
    EXPECT_EQ(Testing::readAll(second).size(), 1U);  // the flushed rest, then the end
    // A sequence requested after finish ends at once.
    EXPECT_FALSE(manager.transcriptionUpdates().next().has_value());  // nothing more will come
}

// 13 s completes the first window, so one update arrives before reset. reset clears the
// transcripts but keeps the source.
TEST(StreamingAsrManager, ResetStartsTheStreamAfresh) {
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    manager.start(streamingFixtureModels(), AudioSource::system);
    auto updates = manager.transcriptionUpdates();
    manager.streamAudio(monoBuffer(scriptedAudio(13 * oneSecond, {{5, 1}, {6, 2}})));
    ASSERT_TRUE(updates.next().has_value());
    EXPECT_EQ(manager.volatileTranscript(), "hello");

    manager.reset();
    EXPECT_EQ(manager.volatileTranscript(), "");
    EXPECT_EQ(manager.source(), AudioSource::system);
    // Positions start at zero again: this audio is one short window of its own.
    manager.streamAudio(monoBuffer(scriptedAudio(2 * oneSecond, {{3, 3}})));
    EXPECT_EQ(manager.finish(), "world");
}

/// Models whose encoder and decoder fail while a switch is on.
struct FailingModels {
    std::shared_ptr<std::atomic<bool>> encoderFails = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> decoderFails = std::make_shared<std::atomic<bool>>(false);
    // Initialised before the constructor body, which replaces the encoder and decoder with wrapped
    // versions.
    AsrModels models = streamingFixtureModels();

    FailingModels() {
        const auto failWhen = [](std::shared_ptr<std::atomic<bool>> flag, std::string message) {
            // Throws processingFailed while the flag is set; otherwise the hook returns without
            // throwing.
            return [flag = std::move(flag), message = std::move(message)](const MLFeatureProvider&) {
                if (*flag) {
                    throw ASRError::processingFailed(message);
                }
            };
        };
        models.encoder = std::make_shared<Testing::ObservedModel>(models.encoder, failWhen(encoderFails, "encoder down"));
        models.decoder = std::make_shared<Testing::ObservedModel>(models.decoder, failWhen(decoderFails, "decoder down"));
    }
};

// The first 13 s window fails in the encoder and is dropped. The decoder is reset, and the
// following 11 s, with the word at frame 100 of that buffer, still decode to "world".
TEST(StreamingAsrManager, AFailedWindowIsDroppedAndTheDecoderReset) {
    const LogCapture log;
    FailingModels failing;
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    manager.start(failing.models);
    auto updates = manager.transcriptionUpdates();
    *failing.encoderFails = true;
    manager.streamAudio(monoBuffer(scriptedAudio(13 * oneSecond, {{5, 1}})));
    waitForQueuedBuffers(manager, log);
    *failing.encoderFails = false;
    manager.streamAudio(monoBuffer(scriptedAudio(11 * oneSecond, {{100, 3}})));  // global frame 262
    EXPECT_EQ(manager.finish(), "world");

    const auto all = Testing::readAll(updates);
    ASSERT_EQ(all.size(), 2U);  // the second window and the flushed rest
    EXPECT_EQ(all[0].text, "world");
    const auto messages = log->messages("StreamingASR");
    // The log must show the error chain and the decoder reset made during recovery.
    EXPECT_THAT(messages, testing::Contains("Model processing error: Model processing failed: ASR processing failed: "
                                            "encoder down"));
    EXPECT_THAT(messages, testing::Contains("Attempting error recovery for: Model processing failed: ASR processing "
                                            "failed: encoder down"));
    EXPECT_THAT(messages, testing::Contains("Recovering from model processing error - resetting decoder state"));
    EXPECT_THAT(messages, testing::Contains("Successfully reset decoder state during error recovery"));
}

// If the decoder reset also fails, recovery tries to rebuild the engine from the model store. In
// the first case a fixture hub serves the models. In the second, the connection points at an empty
// hub and XDG_DATA_HOME at an empty temporary directory, so rebuilding fails.
TEST(StreamingAsrManager, AnEngineWhoseDecoderCannotResetIsRebuiltFromTheModelStore) {
    struct Case {
        bool hubServesModels;
        std::string outcome;
    };
    const Case cases[] = {{true, "Successfully reinitialized ASR manager during error recovery"},
                          {false, "Failed to reinitialize ASR manager during recovery: "}};
    for (const Case& c : cases) {
        const LogCapture log;
        // Optionals let each case construct only the hub objects it uses. Everything lives inside
        // the loop body, so each case starts with a fresh log and environment.
        std::optional<Testing::FixtureModelHub> hub;
        std::optional<Testing::LoopbackHTTPServer> emptyHub;
        std::optional<Testing::ScopedHubConnection> emptyConnection;
        Testing::TemporaryDirectory data("tervane-streaming-empty");
        Testing::ScopedEnvironment environment;
        if (c.hubServesModels) {
            hub.emplace();
        } else {
            emptyHub.emplace();
            emptyConnection.emplace(*emptyHub);
            environment.set("XDG_DATA_HOME", data.path().string());
        }
        FailingModels failing;
        StreamingAsrManager manager(StreamingAsrConfig::streaming());
        manager.start(failing.models);
        *failing.encoderFails = true;
        *failing.decoderFails = true;
        manager.streamAudio(monoBuffer(scriptedAudio(13 * oneSecond, {{5, 1}})));
        waitForQueuedBuffers(manager, log);
        EXPECT_THAT(log->messages("StreamingASR"),
                    testing::Contains("Failed to reset decoder state during recovery: ASR processing failed: decoder down"));
        EXPECT_THAT(log->messages("StreamingASR"), testing::Contains(testing::StartsWith(c.outcome)));

        // A rebuilt engine runs on the stored models, which do not fail; the old one only
        // recognises again once its models work.
        if (!c.hubServesModels) {
            *failing.encoderFails = false;
            *failing.decoderFails = false;
        }
        manager.streamAudio(monoBuffer(scriptedAudio(11 * oneSecond, {{100, 3}})));
        EXPECT_EQ(manager.finish(), "world") << c.hubServesModels;
    }
}

/// Fixture models whose encoder holds every window until released, counting the windows.
class WindowGate {
public:
    // The encoder hook counts each window entering the encoder, wakes waitForWindows, and blocks
    // until release. After release, later windows pass straight through.
    AsrModels models() {
        return Testing::observedAsrModels(streamingFixtureModels(), nullptr, [this](const MLFeatureProvider&) {
            std::unique_lock lock(mutex_);
            ++windowsEntered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
    }
    // Waits for an exact count, so it must be called before more windows can enter.
    void waitForWindows(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return windowsEntered_ == count; });
    }
    // The flag is set under the lock and then all waiters are notified, so blocked hooks recheck
    // and continue.
    void release() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    [[nodiscard]] int windowsEntered() {
        const std::lock_guard lock(mutex_);
        return windowsEntered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int windowsEntered_ = 0;
    bool released_ = false;
};

// The gate holds the first window while cancel runs, and cancel must have begun before the gate
// opens. After release no further window may enter the encoder, and the "Recognition task
// completed" message must not be logged.
TEST(StreamingAsrManager, CancelStopsAfterTheWindowInProgress) {
    const LogCapture log;
    WindowGate gate;
    auto manager = std::make_shared<StreamingAsrManager>(StreamingAsrConfig::streaming());
    manager->start(gate.models());
    auto updates = manager->transcriptionUpdates();
    manager->streamAudio(monoBuffer(std::vector<float>(120 * oneSecond, 0.0F)));  // ten windows
    manager->streamAudio(monoBuffer(std::vector<float>(120 * oneSecond, 0.0F)));
    gate.waitForWindows(1);
    // cancel is called from its own thread, so the test can open the gate while cancel is under
    // way.
    std::jthread canceller([&] { manager->cancel(); });
    // Waiting for this message makes sure cancellation has started before the held window is
    // released.
    ASSERT_TRUE(log->waitForEntry([](const auto& entry) { return entry.message == "Cancelling streaming ASR..."; }));
    gate.release();
    canceller.join();

    EXPECT_EQ(gate.windowsEntered(), 1);
    // At most the update of the window that was already running.
    EXPECT_LE(Testing::readAll(updates).size(), 1U);
    EXPECT_THAT(log->messages("StreamingASR"), testing::Contains("StreamingAsrManager cancelled"));
    EXPECT_THAT(log->messages("StreamingASR"), testing::Not(testing::Contains("Recognition task completed")));
    // After cancel, finish returns an empty text and runs no further windows.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(gate.windowsEntered(), 1);
}

// Before start, waitForQueuedAudioBelow returns at once. After start the gate holds the first 20 s
// buffer, and ten 1 s buffers queue behind it. A producer waiting for less than 5 must block until
// the gate opens.
TEST(StreamingAsrManager, AProducerWaitsWhileTooMuchAudioIsQueued) {
    WindowGate gate;
    auto manager = std::make_shared<StreamingAsrManager>(StreamingAsrConfig::streaming());
    manager->streamAudio(monoBuffer(std::vector<float>(20 * oneSecond, 0.0F)));
    manager->waitForQueuedAudioBelow(1);  // not started: nothing to wait for

    manager->start(gate.models());
    gate.waitForWindows(1);  // the worker holds the first buffer
    for (int i = 0; i < 10; ++i) {
        manager->streamAudio(monoBuffer(std::vector<float>(oneSecond, 0.0F)));
    }
    std::atomic<bool> drained = false;
    std::jthread producer([&] {
        manager->waitForQueuedAudioBelow(5);
        drained = true;
    });
    // The sleep gives the producer time to return; it must still be waiting while the window is
    // held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(drained.load()) << "10 s are queued behind a window in progress";
    gate.release();
    producer.join();
    EXPECT_TRUE(drained.load());

    // A stream that ends releases a producer whose limit can never be met.
    std::jthread waiting([&] { manager->waitForQueuedAudioBelow(0); });
    // Cancelling ends the stream, which releases the producer waiting for a limit of 0.
    manager->cancel();
    waiting.join();
}

// Dropping the only shared_ptr while 300 s are queued must end the update sequence, so that the
// listener's loop returns.
TEST(StreamingAsrManager, DroppingARunningStreamEndsItsListener) {
    auto manager = std::make_shared<StreamingAsrManager>(StreamingAsrConfig::streaming());
    manager->start(streamingFixtureModels());
    auto updates = manager->transcriptionUpdates();
    std::atomic<int> received = 0;
    std::jthread listener([&] {
        for (const auto& update : updates) {
            (void)update;
            ++received;
        }
    });
    manager->streamAudio(monoBuffer(std::vector<float>(300 * oneSecond, 0.0F)));
    manager.reset();
    listener.join();  // would hang if the sequence did not end
    // 27 is about 300 s divided by the 11 s centre; the bound allows processing to stop early.
    EXPECT_LE(received.load(), 27);
}

// start with only a source takes its models from the store, served here by the fixture hub. A
// second start throws streamAlreadyExists naming the first source, and the source stays system.
TEST(StreamingAsrManager, StartsOnceWithModelsFromTheStore) {
    Testing::FixtureModelHub hub;
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    manager.start(AudioSource::system);
    try {
        manager.start(streamingFixtureModels(), AudioSource::microphone);
        ADD_FAILURE() << "started twice";
    } catch (const StreamingAsrError& error) {
        EXPECT_EQ(error.kind(), StreamingAsrError::Kind::streamAlreadyExists);
        EXPECT_EQ(error.description(), "A stream already exists for source: system");
    }
    EXPECT_EQ(manager.source(), AudioSource::system);
    // 2 s of audio is less than a window, so "world" comes out at finish.
    manager.streamAudio(monoBuffer(scriptedAudio(2 * oneSecond, {{4, 3}})));
    EXPECT_EQ(manager.finish(), "world");
}

}  // namespace
}  // namespace Tervane
