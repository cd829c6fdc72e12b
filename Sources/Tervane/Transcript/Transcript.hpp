#pragma once

#include <Tervane/ASR/ASRTypes.hpp>
#include <Tervane/Diarizer/Offline/DiarizationResult.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Tervane {

/// Who spoke from `start` to `end` (seconds).
struct SpeakerTurn {
    std::string speaker;
    double start = 0;
    double end = 0;
};

/// One recognised word: its pieces joined, with the speaker whose turn it overlaps most.
struct TranscriptWord {
    std::string text;
    double start = 0;
    double end = 0;
    float confidence = 0;  // mean of its pieces' confidences
    std::optional<std::string> speaker;  // absent without diarization
};

/// A run of words by one speaker, cut at speaker changes, long pauses and sentence ends.
struct TranscriptSegment {
    std::optional<std::string> speaker;
    double start = 0;
    double end = 0;
    std::string text;
    std::size_t firstWord = 0;
    std::size_t wordCount = 0;
};

/// Where segments are cut and how far a word's last piece may reach.
struct TranscriptOptions {
    /// The recogniser lets each piece last until the next one starts, so the piece before a
    /// pause would span the pause; a word ends at most this long after its last piece starts.
    double maxPieceSeconds = 0.5;
    /// A silence longer than this between two words starts a new segment.
    double pauseSeconds = 1.0;
    /// A word ending a sentence (".", "?", "!") ends its segment once the segment is at least
    /// this long; 0 cuts at every sentence end, a negative value never.
    double minSentenceSeconds = 0.0;
    /// No segment grows past this; the word that would cross it starts a new one.
    double maxSegmentSeconds = 30.0;
};

/// Words, segments and speaker turns of one recording: what every output format is made from.
struct Transcript {
    std::vector<TranscriptWord> words;
    std::vector<TranscriptSegment> segments;
    std::vector<SpeakerTurn> turns;      // the diarizer's turns, in its order
    std::vector<std::string> speakers;   // in order of first turn
    double duration = 0;                 // seconds of audio
};

namespace TranscriptBuilder {

/// Pieces into words: a piece whose text starts with a space (the recogniser's word mark)
/// starts a word, the others continue the current one. Start and end are the first piece's
/// start and the last piece's end (capped by `maxPieceSeconds`); confidence is the mean of
/// the pieces'. Pieces of only whitespace add nothing but their timing; words left empty
/// are dropped.
[[nodiscard]] std::vector<TranscriptWord> joinWords(const std::vector<TokenTiming>& pieces,
                                                    const TranscriptOptions& options = {});

/// Gives each word the speaker whose turns overlap it longest (summed per speaker; ties to
/// the speaker seen first); a word no turn overlaps gets the nearest turn's speaker (ties to
/// the earlier turn). Without turns the words keep no speaker.
void attributeSpeakers(std::vector<TranscriptWord>& words, const std::vector<SpeakerTurn>& turns);

/// Consecutive words grouped into segments, cut where the speaker changes, where the silence
/// between two words exceeds `pauseSeconds`, after a sentence end and before a word that
/// would make the segment longer than `maxSegmentSeconds`.
[[nodiscard]] std::vector<TranscriptSegment> segment(const std::vector<TranscriptWord>& words,
                                                     const TranscriptOptions& options = {});

/// The diarizer's segments as turns, in its order.
[[nodiscard]] std::vector<SpeakerTurn> turns(const std::vector<TimedSpeakerSegment>& segments);

/// Everything at once: words from the result's token timings, speakers from `turns`,
/// segments, and the speakers in order of first appearance.
[[nodiscard]] Transcript build(const ASRResult& recognition, std::vector<SpeakerTurn> turns, double duration,
                               const TranscriptOptions& options = {});

}  // namespace TranscriptBuilder

}  // namespace Tervane
