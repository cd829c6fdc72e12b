/*
 * Checks that AsrManager::transcribe reports progress once per chunk as (done, total) pairs
 * running from 1 to total, for audio from one second up to a minute. For audio longer than 240000
 * samples, that total must equal ChunkProcessor's chunk count. Passing a callback must leave the
 * transcript unchanged. All cases share fixture models written to a temporary directory once.
 */
#include <Tervane/ASR/AsrManager.hpp>
#include <Tervane/ASR/ChunkProcessor.hpp>

#include "Support/AsrFixtures.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

namespace {

using namespace Tervane;

// Both statics are built on the first call and kept for the whole run, so the fixture files are
// written and loaded only once. The directory is constructed first, so it is destroyed after the
// models.
const AsrModels& progressFixtureModels() {
    static const Testing::TemporaryDirectory directory("tervane-asr-progress");
    static const AsrModels models = [] {
        Testing::writeAsrFixtureModels(directory.path());
        return loadAsrModels(directory.path());
    }();
    return models;
}

TEST(AsrManagerProgress, ReportsEveryChunkOnceUpToTheTotal) {
    AsrManager manager;
    manager.initialize(progressFixtureModels());
    struct Case {
        std::size_t samples;
        std::int64_t chunks;
    };
    // Chunks of 239840 samples, 32000 of overlap: a stride of 207840.
    const Case cases[] = {{16000, 1}, {240000, 1}, {240001, 2}, {447680, 2}, {447681, 3}, {960000, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> audio = Testing::scriptedAudio(c.samples, {{2, 5}});
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        const ASRResult withProgress =
            manager.transcribe(audio, AudioSource::system,
                               [&calls](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); });
        // One call per chunk. For example, 447681 samples need a third chunk, because chunks
        // starting at 0 and 207840 end at 207840 + 239840 = 447680.
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(c.chunks));
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i], std::make_pair(static_cast<std::int64_t>(i + 1), c.chunks));
        }
        // Up to 240000 samples the manager reports a single chunk, so the chunk processor's own
        // count is compared only beyond that.
        if (c.samples > 240000) {
            EXPECT_EQ((ChunkProcessor{.audioSamples = audio}.chunkCount()), c.chunks);
        }
        // The callback changes nothing about the result.
        EXPECT_EQ(manager.transcribe(audio, AudioSource::system).text, withProgress.text);
    }
}

}  // namespace
