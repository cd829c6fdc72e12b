#include <Tervane/ASR/ChunkProcessor.hpp>
#include <Tervane/ASR/ChunkStitching.hpp>

#include <gtest/gtest.h>

namespace {

using namespace Tervane;
using ChunkStitching::IndexPairs;

/// Tokens with these ids at these frames, confidence 1.
ChunkTokens tokens(const std::vector<std::pair<int, int>>& idsAndFrames) {
    ChunkTokens list;
    for (const auto& [id, frame] : idsAndFrames) {
        list.push_back({id, frame, 1.0F});
    }
    return list;
}

/// `count` tokens, one per frame from `first`, ids cycling through `alphabet` in runs of `run`.
ChunkTokens dense(int first, int count, std::vector<int> alphabet, int run) {
    ChunkTokens list;
    for (int index = 0; index < count; ++index) {
        const int frame = first + index;
        list.push_back({alphabet[static_cast<std::size_t>(frame / run) % alphabet.size()], frame, 1.0F});
    }
    return list;
}

ChunkTokens between(const ChunkTokens& all, int from, int to) {
    ChunkTokens kept;
    for (const TimedToken& token : all) {
        if (token.timestamp >= from && token.timestamp < to) {
            kept.push_back(token);
        }
    }
    return kept;
}

TEST(ChunkStitching, TheSeamIsAPairedTokenNearestTheMiddleOfTheOverlap) {
    // Left decoded frames 0-187, right 162-349: the overlap is 162-187, its middle 174.5.
    ChunkTokens stitched = tokens({{1, 100}, {5, 165}, {6, 170}, {7, 176}, {8, 182}});
    const DecodedChunk right{tokens({{5, 165}, {6, 170}, {7, 176}, {9, 182}, {10, 190}}), 162, 350};
    ChunkStitching::appendChunk(stitched, 188, right);
    // Left up to the 7 at frame 176 (nearest the middle), the right side after it.
    EXPECT_EQ(stitched, tokens({{1, 100}, {5, 165}, {6, 170}, {7, 176}, {9, 182}, {10, 190}}));
}

TEST(ChunkStitching, RepeatedTokensNeitherPairWithANeighbourNorDoubleNorVanish) {
    // One token per frame, ids in runs ("no no no"), both sides decoding the same overlap:
    // whatever the alphabet and run, the stitched list is the spoken list.
    for (const auto& [alphabet, run] : std::vector<std::pair<std::vector<int>, int>>{
             {{4}, 1}, {{4, 5}, 1}, {{4, 5}, 3}, {{4, 5, 6}, 2}, {{4, 5, 6}, 5}}) {
        const ChunkTokens spoken = dense(0, 350, alphabet, run);
        ChunkTokens stitched = between(spoken, 0, 188);
        ChunkStitching::appendChunk(stitched, 188, {between(spoken, 162, 350), 162, 350});
        EXPECT_EQ(stitched, spoken) << alphabet.size() << " ids in runs of " << run;
    }

    // Sparse repeated tokens a frame apart between the two sides still pair in order.
    const ChunkTokens left = tokens({{4, 164}, {4, 168}, {4, 172}, {4, 176}, {4, 180}});
    const ChunkTokens right = tokens({{4, 165}, {4, 169}, {4, 173}, {4, 177}, {4, 181}, {4, 190}});
    EXPECT_EQ(ChunkStitching::alignTokens(left, right), (IndexPairs{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));
    ChunkTokens stitched = left;
    ChunkStitching::appendChunk(stitched, 188, {right, 162, 350});
    EXPECT_EQ(stitched.size(), 6U);
}

TEST(ChunkStitching, WithoutPairsEachSideKeepsItsHalfAndEmptySidesChangeNothing) {
    // Frames 3 apart never pair: left keeps what lies before the middle (174.5), right the rest.
    ChunkTokens stitched = tokens({{1, 170}, {2, 178}});
    ChunkStitching::appendChunk(stitched, 188, {tokens({{3, 166}, {4, 175}, {5, 181}}), 162, 350});
    EXPECT_EQ(stitched, tokens({{1, 170}, {4, 175}, {5, 181}}));

    // No overlap: joined.
    stitched = tokens({{1, 10}, {2, 20}});
    ChunkStitching::appendChunk(stitched, 21, {tokens({{3, 21}, {4, 30}}), 21, 40});
    EXPECT_EQ(stitched, tokens({{1, 10}, {2, 20}, {3, 21}, {4, 30}}));

    stitched = {};
    ChunkStitching::appendChunk(stitched, 188, {tokens({{3, 170}}), 162, 350});
    EXPECT_EQ(stitched, tokens({{3, 170}}));
    ChunkStitching::appendChunk(stitched, 350, {{}, 324, 500});
    EXPECT_EQ(stitched, tokens({{3, 170}}));
}

TEST(ChunkStitching, StrideKeepsTwoSecondsOfOverlapAndAtLeastOneFrame) {
    EXPECT_EQ(ChunkProcessor{}.strideSamples(), 207840);
    EXPECT_EQ(ChunkProcessor{.overlapSeconds = 20.0}.strideSamples(), 119920);  // capped at half a chunk
    EXPECT_EQ(ChunkProcessor{.overlapSeconds = 0.0}.strideSamples(), 239840);
}

}  // namespace
