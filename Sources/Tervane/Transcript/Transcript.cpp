/*
 * Turns recogniser token timings and diarizer turns into a Transcript. build runs the stages in a
 * fixed order. joinWords merges pieces into words, attributeSpeakers sets each word's speaker from
 * the turns, and segment groups the words. Speakers must be set before segmenting because a
 * speaker change cuts a segment. Speakers are then listed in order of their first turn, and the
 * turns are moved into the result unchanged.
 */
#include <Tervane/Transcript/Transcript.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tervane::TranscriptBuilder {

namespace {

// Only these four ASCII characters count; no locale is consulted.
bool isSpace(char character) {
    return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

std::string trimmed(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isSpace(text[first])) {
        ++first;
    }
    while (last > first && isSpace(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

bool endsSentence(const std::string& word) {
    if (word.empty()) {
        return false;
    }
    const char last = word.back();
    return last == '.' || last == '?' || last == '!';
}

/// Seconds of [start, end] shared with the turn; 0 when they do not meet.
double overlap(double start, double end, const SpeakerTurn& turn) {
    // Example: word [1.0, 2.0] and turn [1.5, 3.0] share min(2.0, 3.0) - max(1.0, 1.5) = 0.5 s;
    // disjoint spans give a negative difference, which is clamped to 0.
    return std::max(0.0, std::min(end, turn.end) - std::max(start, turn.start));
}

/// Seconds between [start, end] and the turn; 0 when they touch or overlap.
double distance(double start, double end, const SpeakerTurn& turn) {
    if (end < turn.start) {
        return turn.start - end;
    }
    if (start > turn.end) {
        return start - turn.end;
    }
    return 0.0;
}

// The word being built: the last piece's start and end feed the end-time cap, and the confidence
// sum divided by pieces gives the mean when the word closes.
struct WordBuilder {
    TranscriptWord word;
    double lastPieceStart = 0;
    double lastPieceEnd = 0;
    double confidenceSum = 0;
    int pieces = 0;
};

}  // namespace

std::vector<TranscriptWord> joinWords(const std::vector<TokenTiming>& pieces, const TranscriptOptions& options) {
    std::vector<TranscriptWord> words;
    std::optional<WordBuilder> current;
    // Finishes the open word. Its end is the last piece's end, but at most maxPieceSeconds after
    // that piece starts and never before the word's start. Example: last piece 4.0 to 6.2 with a
    // cap of 0.5 gives an end of 4.5. pieces is at least 1 here, because a builder is only opened
    // together with its first piece.
    const auto close = [&] {
        if (!current) {
            return;
        }
        current->word.text = trimmed(current->word.text);
        current->word.end = std::max(current->word.start,
                                     std::min(current->lastPieceEnd, current->lastPieceStart + options.maxPieceSeconds));
        current->word.confidence = static_cast<float>(current->confidenceSum / current->pieces);
        // A word of only whitespace is dropped, but the builder is still reset.
        if (!current->word.text.empty()) {
            words.push_back(std::move(current->word));
        }
        current.reset();
    };
    for (const TokenTiming& piece : pieces) {
        // Empty tokens are skipped entirely, their timing included.
        if (piece.token.empty()) {
            continue;
        }
        // A lone word mark ("▁" as its own piece) opens a word that its next piece fills.
        const bool startsWord = isSpace(piece.token.front()) && !(current && trimmed(current->word.text).empty());
        if (!current || startsWord) {
            close();
            current.emplace();
            current->word.start = piece.startTime;
        }
        current->word.text += piece.token;
        current->lastPieceStart = piece.startTime;
        current->lastPieceEnd = piece.endTime;
        current->confidenceSum += piece.confidence;
        ++current->pieces;
    }
    close();
    return words;
}

void attributeSpeakers(std::vector<TranscriptWord>& words, const std::vector<SpeakerTurn>& turns) {
    if (turns.empty()) {
        return;
    }
    for (TranscriptWord& word : words) {
        // Overlap summed per speaker, speakers kept in order of their first turn for ties.
        std::vector<std::pair<const std::string*, double>> shares;
        for (const SpeakerTurn& turn : turns) {
            const double seconds = overlap(word.start, word.end, turn);
            if (seconds <= 0) {
                continue;
            }
            const auto found = std::find_if(shares.begin(), shares.end(),
                                            [&](const auto& share) { return *share.first == turn.speaker; });
            if (found == shares.end()) {
                // The pointer into turns stays valid because turns is not changed during the loop.
                shares.emplace_back(&turn.speaker, seconds);
            } else {
                found->second += seconds;
            }
        }
        if (!shares.empty()) {
            // max_element returns the first of equal maxima, so a tie goes to the speaker whose
            // overlapping turn came first.
            const auto best = std::max_element(shares.begin(), shares.end(),
                                               [](const auto& a, const auto& b) { return a.second < b.second; });
            word.speaker = *best->first;
            continue;
        }
        const SpeakerTurn* nearest = nullptr;
        double nearestDistance = std::numeric_limits<double>::infinity();
        for (const SpeakerTurn& turn : turns) {
            const double seconds = distance(word.start, word.end, turn);
            // Strict < keeps the earlier turn on equal distance. Example: word [5, 6] with turns
            // [1, 4] and [7, 9] is 1 s from each, so the first turn's speaker wins.
            if (seconds < nearestDistance) {
                nearestDistance = seconds;
                nearest = &turn;
            }
        }
        if (nearest != nullptr) {
            word.speaker = nearest->speaker;
        }
    }
}

std::vector<TranscriptSegment> segment(const std::vector<TranscriptWord>& words, const TranscriptOptions& options) {
    std::vector<TranscriptSegment> segments;
    // closed means the next word must open a new segment; it starts true so the first word opens
    // one.
    bool closed = true;
    for (std::size_t index = 0; index < words.size(); ++index) {
        const TranscriptWord& word = words[index];
        if (!closed) {
            const TranscriptSegment& open = segments.back();
            const TranscriptWord& previous = words[index - 1];
            // The pause is measured from the previous word's end, and the length from the open
            // segment's start. Example: with maxSegmentSeconds 30, a segment that starts at 10 s
            // closes before a word ending at 41 s.
            closed = word.speaker != open.speaker || word.start - previous.end > options.pauseSeconds ||
                     word.end - open.start > options.maxSegmentSeconds;
        }
        if (closed) {
            TranscriptSegment fresh;
            fresh.speaker = word.speaker;
            fresh.start = word.start;
            fresh.firstWord = index;
            segments.push_back(std::move(fresh));
            closed = false;
        }
        TranscriptSegment& open = segments.back();
        if (!open.text.empty()) {
            open.text += ' ';
        }
        open.text += word.text;
        // max keeps end from shrinking if a word ends earlier than one before it.
        open.end = std::max(open.end, word.end);
        ++open.wordCount;
        // A negative minSentenceSeconds turns sentence cuts off. The cut comes after this word, so
        // the word stays in the segment it ends.
        if (options.minSentenceSeconds >= 0 && endsSentence(word.text) &&
            open.end - open.start >= options.minSentenceSeconds) {
            closed = true;
        }
    }
    return segments;
}

std::vector<SpeakerTurn> turns(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<SpeakerTurn> built;
    built.reserve(segments.size());
    for (const TimedSpeakerSegment& segment : segments) {
        // Times are widened to double; order is kept.
        built.push_back({segment.speakerId, static_cast<double>(segment.startTimeSeconds),
                         static_cast<double>(segment.endTimeSeconds)});
    }
    return built;
}

Transcript build(const ASRResult& recognition, std::vector<SpeakerTurn> turns, double duration,
                 const TranscriptOptions& options) {
    Transcript transcript;
    transcript.duration = duration;
    // Without token timings there are no words and no segments, but turns and speakers are still
    // filled in.
    if (recognition.tokenTimings) {
        transcript.words = joinWords(*recognition.tokenTimings, options);
    }
    attributeSpeakers(transcript.words, turns);
    transcript.segments = segment(transcript.words, options);
    for (const SpeakerTurn& turn : turns) {
        // Linear search over the list keeps speakers in order of first appearance without
        // duplicates.
        if (std::find(transcript.speakers.begin(), transcript.speakers.end(), turn.speaker) ==
            transcript.speakers.end()) {
            transcript.speakers.push_back(turn.speaker);
        }
    }
    transcript.turns = std::move(turns);
    return transcript;
}

}  // namespace Tervane::TranscriptBuilder
