/*
 * Decodes a recording longer than one model window by cutting it into overlapping chunks spaced by
 * strideSamples and decoding each one separately with a freshly reset decoder state. Each chunk's
 * tokens are joined onto a running list by ChunkStitching::appendChunk, which uses the frame where
 * the previous chunk ended. The joined list, sorted by frame, is assembled into one ASRResult for
 * the whole recording. chunkCount predicts how many chunks the loop will run, so progress can be
 * reported as done out of total.
 */
#include <Tervane/ASR/ChunkProcessor.hpp>

#include <Tervane/ASR/AsrManager.hpp>
#include <Tervane/ASR/TranscriptAssembly.hpp>

#include <algorithm>
#include <cmath>

namespace Tervane {

// With the defaults, overlap is floor(2.0 × 16000) = 32000, which is under the half-chunk cap of
// 119920, so the stride is 239840 − 32000 = 207840; the stride is also kept at one encoder frame
// or more.
std::int64_t ChunkProcessor::strideSamples() const noexcept {
    const auto overlap = static_cast<std::int64_t>(std::floor(overlapSeconds * sampleRate));
    return std::max<std::int64_t>(chunkSamples - std::min<std::int64_t>(overlap, chunkSamples / 2),
                                  ASRConstants::samplesPerEncoderFrame);
}

std::int64_t ChunkProcessor::chunkCount() const noexcept {
    const auto total = static_cast<std::int64_t>(audioSamples.size());
    if (total <= 0) {
        return 0;
    }
    // The chunk starting at s is the last once s + chunkSamples reaches the end.
    if (total <= chunkSamples) {
        return 1;
    }
    const std::int64_t stride = strideSamples();
    // This is the ceiling of the audio left after the first chunk divided by the stride, plus one
    // for the first chunk. For example, 500000 samples give (260160 + 207839) / 207840 = 2, so
    // there are 3 chunks, starting at 0, 207840 and 415680.
    return (total - chunkSamples + stride - 1) / stride + 1;
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime) const {
    TdtDecoderState state = TdtDecoderState::make();
    ChunkTokens stitched;
    int previousEndFrame = 0;
    const auto total = static_cast<std::int64_t>(audioSamples.size());
    const std::int64_t stride = strideSamples();
    std::vector<float> window(static_cast<std::size_t>(windowSamples));
    // The count is only computed when a callback is set. The min below keeps the reported count
    // from passing this total.
    const std::int64_t chunksTotal = progress != nullptr ? chunkCount() : 0;
    std::int64_t chunksDone = 0;

    for (std::int64_t start = 0;;) {
        const std::int64_t end = std::min(start + chunkSamples, total);
        if (start >= end) {
            break;
        }
        state.reset();  // no decoding context passes between chunks
        const std::int64_t count = end - start;
        // The chunk's samples are copied and the rest of the window is zeroed, so a short last
        // chunk never carries samples left over from the previous chunk.
        std::fill(std::copy(audioSamples.begin() + start, audioSamples.begin() + end, window.begin()), window.end(),
                  0.0F);
        const bool isLastChunk = start + chunkSamples >= total;
        const int audioFrames = ASRConstants::calculateEncoderFrames(count);
        const int offset = static_cast<int>(start / ASRConstants::samplesPerEncoderFrame);
        const AsrManager::InferenceResult inference =
            manager.executeMLInferenceWithTimings(window, static_cast<int>(count), audioFrames, state, 0, isLastChunk, offset);

        DecodedChunk chunk{.firstFrame = offset,
                           .endFrame = offset + std::min(audioFrames, inference.encoderSequenceLength)};
        const TdtHypothesis& hypothesis = inference.hypothesis;
        if (!hypothesis.ySequence.empty() && inference.encoderSequenceLength != 0) {
            if (hypothesis.timestamps.size() != hypothesis.ySequence.size() ||
                hypothesis.tokenConfidences.size() != hypothesis.ySequence.size()) {
                throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
            }
            for (std::size_t index = 0; index < hypothesis.ySequence.size(); ++index) {
                chunk.tokens.push_back({hypothesis.ySequence[index], hypothesis.timestamps[index],
                                        hypothesis.tokenConfidences[index]});
            }
        }
        // The first chunk meets an empty list, so its tokens are appended whole.
        ChunkStitching::appendChunk(stitched, previousEndFrame, chunk);
        previousEndFrame = chunk.endFrame;
        if (progress != nullptr) {
            (*progress)(std::min(++chunksDone, chunksTotal), chunksTotal);
        }

        if (isLastChunk) {
            break;
        }
        start += stride;
        if (start >= total) {
            break;
        }
    }

    // Tokens are kept in decoding order, which can step back in time at the stream's end. The
    // stable sort restores time order and keeps tokens on the same frame in the order they were
    // decoded.
    if (stitched.size() > 1) {
        std::stable_sort(stitched.begin(), stitched.end(),
                         [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });
    }

    std::vector<int> ids;
    std::vector<int> frames;
    std::vector<float> confidences;
    for (const TimedToken& token : stitched) {
        ids.push_back(token.token);
        frames.push_back(token.timestamp);
        confidences.push_back(token.confidence);
    }
    ASRResult result = TranscriptAssembly::assembleResult(ids, frames, confidences, {}, total,
                                                          manager.config().sampleRate, startTime, manager.vocabulary(),
                                                          logger);
    TranscriptAssembly::endTimingsAtRecordingEnd(result);
    return result;
}

}  // namespace Tervane
