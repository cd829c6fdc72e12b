#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace Tervane {

/// One decoded token of a chunk: its id, its global encoder-frame index and its confidence.
struct TimedToken {
    int token = 0;
    int timestamp = 0;
    float confidence = 0;

    bool operator==(const TimedToken&) const = default;
};

using ChunkTokens = std::vector<TimedToken>;

/// What one chunk decoded: its tokens in decoding order, and the global frames it decoded,
/// `firstFrame` up to (not including) `endFrame`.
struct DecodedChunk {
    ChunkTokens tokens;
    int firstFrame = 0;
    int endFrame = 0;
};

/// Joins the token lists of overlapping chunks so that every token decoded in an overlap
/// appears once. Both chunks decode the overlap; the seam is placed at a token both decoded
/// (paired by id at nearly the same frame, in order) nearest the middle of the overlap, so that
/// the left chunk's tokens run up to it and the right chunk's carry on after it. Pairing the
/// whole overlap in order, by frame, keeps repeated tokens ("no no no", counting) from pairing
/// with a neighbour. Without a pair the seam is cut at the middle of the overlap by frame.
/// Nothing here fails.
namespace ChunkStitching {

/// Frames by which one token may sit apart in two chunks that both decoded it: the chunk
/// offsets are whole frames rounded down, and the encoder sees different context.
inline constexpr int matchToleranceFrames = 2;

/// Positions in `left` and `right`, ascending on both sides.
using IndexPairs = std::vector<std::pair<std::size_t, std::size_t>>;

/// An in-order pairing of equal ids at most `toleranceFrames` apart: the most pairs, and among
/// those the smallest total frame distance.
[[nodiscard]] IndexPairs alignTokens(std::span<const TimedToken> left, std::span<const TimedToken> right,
                                     int toleranceFrames = matchToleranceFrames);

/// Appends `next` to `stitched`, whose last tokens come from the previous chunk, which decoded
/// up to `previousEndFrame`. Looks only at the overlap, so stitching a recording is linear in
/// its length. An empty `next` leaves `stitched` as it is.
void appendChunk(ChunkTokens& stitched, int previousEndFrame, const DecodedChunk& next);

}  // namespace ChunkStitching

}  // namespace Tervane
