/*
 * Turns decoder output into the text, per-token timings and overall confidence of an ASRResult.
 * assembleResult builds the text through convertTokensWithExistingTimings with no timings, so only
 * its text is used, then the timings through createTokenTimings, then the score through
 * overallConfidence from that text. Each text and timing label passes through withSpaces, which
 * turns word marks into spaces. endTimingsAtRecordingEnd is a separate step, run on a finished
 * result, that caps its times at the result's duration.
 */
#include <Tervane/ASR/TranscriptAssembly.hpp>

#include <Tervane/Shared/TextCase.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>

namespace Tervane::TranscriptAssembly {

namespace {

// The word-boundary marker used by vocabulary pieces; it is a non-ASCII character and so more than
// one byte in UTF-8, which is why it is matched as a substring rather than as one char.
constexpr std::string_view wordMark = "\u2581";

// Copies the piece byte by byte and puts one space in place of each whole word mark, so a piece
// made of a word mark followed by "the" becomes " the"; every other byte passes through unchanged.
std::string withSpaces(std::string_view piece) {
    std::string text;
    text.reserve(piece.size());
    for (std::size_t position = 0; position < piece.size();) {
        if (piece.substr(position, wordMark.size()) == wordMark) {
            text += ' ';
            position += wordMark.size();
        } else {
            text += piece[position++];
        }
    }
    return text;
}

}  // namespace

// Pieces are joined first and marks converted once, so only the first word's leading space is
// trimmed and later marks become separating spaces. Unknown ids and empty pieces add neither text
// nor timing. The timing index follows the token's position in tokenIds, not its position among
// the kept tokens, so a token past timings.size() adds text but no timing.
TextAndTimings convertTokensWithExistingTimings(const std::vector<int>& tokenIds,
                                                const std::vector<TokenTiming>& timings,
                                                const AsrVocabulary& vocabulary) {
    TextAndTimings result;
    if (tokenIds.empty()) {
        return result;
    }
    std::string joined;
    for (std::size_t index = 0; index < tokenIds.size(); ++index) {
        const auto found = vocabulary.find(tokenIds[index]);
        if (found == vocabulary.end() || found->second.empty()) {
            continue;
        }
        joined += found->second;
        if (index < timings.size()) {
            TokenTiming timing = timings[index];
            timing.token = withSpaces(found->second);
            result.timings.push_back(std::move(timing));
        }
    }
    result.text = trimmed(withSpaces(joined), " \t");
    return result;
}

std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations, const AsrVocabulary& vocabulary) {
    const std::size_t count = tokenIds.size();
    // The three per-token lists must match in length, and a mismatch yields no timings rather than
    // a partial list; durations are exempt and may be empty.
    if (count == 0 || timestamps.size() != count || confidences.size() != count) {
        return {};
    }
    const bool haveDurations = !tokenDurations.empty();
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    // Sorting indices rather than tokens keeps each id, confidence and duration paired with its
    // timestamp; the stable sort keeps tokens of the same frame in emission order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return timestamps[a] < timestamps[b]; });

    std::vector<TokenTiming> timings;
    timings.reserve(count);
    for (std::size_t position = 0; position < count; ++position) {
        const std::size_t index = order[position];
        // Frame index to seconds: frame 25 starts at 25 × 0.08 = 2.0 s.
        const double start = timestamps[index] * frameSeconds;
        const int duration = haveDurations && index < tokenDurations.size() ? tokenDurations[index] : 0;
        double end = start + frameSeconds;
        // A positive duration sets the length, never less than one frame, and is not stretched to
        // the next token. Otherwise the token lasts at least one frame and stretches to the next
        // token's start: frames 25 and 30 give the first token 2.0–2.4 s, and the last token gets
        // start + 0.08 s.
        if (haveDurations && duration > 0) {
            end = start + std::max(duration * frameSeconds, frameSeconds);
        } else if (position + 1 < count) {
            end = std::max(end, timestamps[order[position + 1]] * frameSeconds);
        }
        end = std::max(end, start + minimumTokenSeconds);

        const int id = tokenIds[index];
        const auto found = vocabulary.find(id);
        TokenTiming timing;
        // An id missing from the vocabulary still gets a timing, labelled with a name built from
        // the id.
        timing.token = withSpaces(found != vocabulary.end() ? found->second : "token_" + std::to_string(id));
        timing.tokenId = id;
        timing.startTime = start;
        timing.endTime = end;
        timing.confidence = confidences[index];
        timings.push_back(std::move(timing));
    }
    return timings;
}

float overallConfidence(const std::string& text, const std::vector<float>& confidences, std::size_t tokenCount,
                        const AppLogger& logger) {
    // A blank transcript scores 0.1 whatever the confidences. This check comes first, so an empty
    // transcript never logs the warning.
    if (trimmed(text, " \t\n\r\v\f").empty()) {
        return 0.1F;
    }
    if (confidences.empty() || confidences.size() != tokenCount) {
        logger.warning("Expected token confidences but got none - this should not happen");
        return 0.5F;
    }
    float sum = 0;
    for (const float confidence : confidences) {
        sum += confidence;
    }
    const float mean = sum / static_cast<float>(confidences.size());
    // A NaN confidence makes the mean NaN, which clamp would pass through, so NaN is mapped to 0.1
    // explicitly. For example, 0.9, 0.7 and 0.2 average 0.6.
    return std::isnan(mean) ? 0.1F : std::clamp(mean, 0.1F, 1.0F);
}

ASRResult assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                         const std::vector<float>& confidences, const std::vector<int>& tokenDurations,
                         std::int64_t sampleCount, int sampleRate, std::chrono::steady_clock::time_point startTime,
                         const AsrVocabulary& vocabulary, const AppLogger& logger) {
    ASRResult result;
    // now() is taken before any assembly work, so the time covers the span from the caller's start
    // point up to this call.
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    result.text = convertTokensWithExistingTimings(tokenIds, {}, vocabulary).text;
    result.tokenTimings = createTokenTimings(tokenIds, timestamps, confidences, tokenDurations, vocabulary);
    result.confidence = overallConfidence(result.text, confidences, tokenIds.size(), logger);
    // Duration comes from the audio, not from the tokens: 32000 samples at 16000 Hz give 2.0 s.
    result.duration = static_cast<double>(sampleCount) / sampleRate;
    return result;
}

// Without timings there is nothing to cap. Capping both ends keeps start ≤ end: a token starting
// at 1.96 s in a 2.0 s recording ends at 2.0 s, not 2.04 s.
void endTimingsAtRecordingEnd(ASRResult& result) {
    if (!result.tokenTimings) {
        return;
    }
    for (TokenTiming& timing : *result.tokenTimings) {
        timing.startTime = std::min(timing.startTime, result.duration);
        timing.endTime = std::min(timing.endTime, result.duration);
    }
}

}  // namespace Tervane::TranscriptAssembly
