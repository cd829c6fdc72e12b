#include <Tervane/ASR/ChunkStitching.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace Tervane::ChunkStitching {

namespace {

/// An alignment's worth: more pairs first, then less distance between them.
struct Score {
    int pairs = 0;
    std::int64_t distance = 0;

    [[nodiscard]] bool operator<(const Score& other) const noexcept {
        return pairs != other.pairs ? pairs < other.pairs : distance > other.distance;
    }
    [[nodiscard]] bool operator==(const Score&) const = default;
};

}  // namespace

IndexPairs alignTokens(std::span<const TimedToken> left, std::span<const TimedToken> right, int toleranceFrames) {
    const std::size_t columns = right.size() + 1;
    std::vector<Score> best((left.size() + 1) * columns);
    const auto at = [&](std::size_t i, std::size_t j) -> Score& { return best[i * columns + j]; };
    // distance of a pair, or -1 when the two tokens cannot pair
    const auto pairDistance = [&](std::size_t i, std::size_t j) -> int {
        const int distance = std::abs(left[i].timestamp - right[j].timestamp);
        return left[i].token == right[j].token && distance <= toleranceFrames ? distance : -1;
    };
    for (std::size_t i = 1; i <= left.size(); ++i) {
        for (std::size_t j = 1; j <= right.size(); ++j) {
            Score score = std::max(at(i - 1, j), at(i, j - 1));
            if (const int distance = pairDistance(i - 1, j - 1); distance >= 0) {
                const Score paired{at(i - 1, j - 1).pairs + 1, at(i - 1, j - 1).distance + distance};
                score = std::max(score, paired);
            }
            at(i, j) = score;
        }
    }
    IndexPairs pairs;
    std::size_t i = left.size();
    std::size_t j = right.size();
    while (i > 0 && j > 0) {
        const int distance = pairDistance(i - 1, j - 1);
        if (distance >= 0 && at(i, j) == Score{at(i - 1, j - 1).pairs + 1, at(i - 1, j - 1).distance + distance}) {
            pairs.emplace_back(i - 1, j - 1);
            --i;
            --j;
        } else if (at(i, j) == at(i - 1, j)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
}

void appendChunk(ChunkTokens& stitched, int previousEndFrame, const DecodedChunk& next) {
    const ChunkTokens& right = next.tokens;
    if (right.empty()) {
        return;
    }
    const int overlapStart = next.firstFrame;
    const int overlapEnd = previousEndFrame;
    if (stitched.empty() || overlapEnd <= overlapStart) {
        stitched.insert(stitched.end(), right.begin(), right.end());
        return;
    }

    // The previous chunk's tokens inside the overlap end the stitched list (tokens are in
    // decoding order, which never goes back in time but at the stream's end).
    std::size_t tailBegin = stitched.size();
    while (tailBegin > 0 && stitched[tailBegin - 1].timestamp >= overlapStart) {
        --tailBegin;
    }
    std::size_t headEnd = 0;
    while (headEnd < right.size() && right[headEnd].timestamp < overlapEnd) {
        ++headEnd;
    }
    const std::span<const TimedToken> tail = std::span<const TimedToken>(stitched).subspan(tailBegin);
    const std::span<const TimedToken> head = std::span<const TimedToken>(right).first(headEnd);
    // The middle of the overlap, doubled so that it stays a whole number of frames.
    const std::int64_t doubledMiddle = std::int64_t{overlapStart} + overlapEnd;

    const IndexPairs pairs = alignTokens(tail, head);
    if (!pairs.empty()) {
        const auto distanceToMiddle = [&](const std::pair<std::size_t, std::size_t>& pair) {
            return std::abs(2 * std::int64_t{tail[pair.first].timestamp} - doubledMiddle);
        };
        const auto seam = std::min_element(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
            return distanceToMiddle(a) < distanceToMiddle(b);
        });
        stitched.resize(tailBegin + seam->first + 1);
        stitched.insert(stitched.end(), right.begin() + static_cast<std::ptrdiff_t>(seam->second + 1), right.end());
        return;
    }

    // Nothing decoded by both: each side keeps its half of the overlap, by frame.
    const auto inRightHalf = [&](const TimedToken& token) { return 2 * std::int64_t{token.timestamp} >= doubledMiddle; };
    stitched.erase(std::remove_if(stitched.begin() + static_cast<std::ptrdiff_t>(tailBegin), stitched.end(), inRightHalf),
                   stitched.end());
    std::copy_if(right.begin(), right.end(), std::back_inserter(stitched), inRightHalf);
}

}  // namespace Tervane::ChunkStitching
