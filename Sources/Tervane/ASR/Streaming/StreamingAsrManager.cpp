/*
 * Runs live recognition. Callers push audio buffers into an input queue, and a worker thread
 * started by start converts each buffer to samples, appends them to a rolling sample buffer and
 * decodes that buffer in windows made of left context, centre and right context, moving forward by
 * one centre at a time. Each window's tokens join the running token list, its text updates the
 * volatile and confirmed transcripts, and an update goes to the current listener. finish drains
 * the queue, joins the worker, rethrows any worker failure and returns the final text; cancel
 * stops without decoding what is left. lifecycleMutex_ orders start, finish, reset and cancel, and
 * stateMutex_ guards the buffer, counters, tokens and engine.
 */
#include <Tervane/ASR/Streaming/StreamingAsrManager.hpp>

#include <Tervane/ASR/AsrManager.hpp>
#include <Tervane/ASR/Streaming/StreamingAsrError.hpp>
#include <Tervane/ASR/TranscriptAssembly.hpp>
#include <Tervane/Platform/AVAudioPCMBuffer.hpp>
#include <Tervane/Shared/NumberText.hpp>

#include <algorithm>

namespace Tervane {

namespace {

// Used only by receivedSeconds to turn buffered sample counts into seconds. It matches the 16000
// set in engineConfig.
constexpr double sampleRate = 16000.0;

std::string sourceText(AudioSource source) { return std::string(audioSourceName(source)); }

// Both streamAudio and the worker use this, so the amount added to queuedSeconds_ matches the
// amount later removed. For example, 4800 frames at 48000 Hz give 0.1 s. A null buffer, a missing
// format, or a rate that is not positive (NaN included, through the negated comparison) counts as
// 0.
double bufferSeconds(const AVAudioPCMBuffer* buffer) {
    if (buffer == nullptr || !buffer->format() || !(buffer->format()->sampleRate() > 0)) {
        return 0;
    }
    return static_cast<double>(buffer->frameLength()) / buffer->format()->sampleRate();
}

/// The engine configuration every stream runs with, at start and after a rebuild.
ASRConfig engineConfig() {
    ASRConfig config;
    config.sampleRate = 16000;
    config.tdtConfig = TdtConfig::defaultConfig();
    return config;
}

/// Characters as a reader counts them: UTF-8 code points.
std::size_t characterCount(const std::string& text) {
    // Counts every byte that is not a continuation byte (pattern 10xxxxxx), so "né", which is 3
    // bytes, counts as 2.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

}  // namespace

// The comma expression runs validate() before config_ is copied, so a failed validation throws
// before the manager is built. chunk_, left_ and right_ store the window sizes in samples.
StreamingAsrManager::StreamingAsrManager(StreamingAsrConfig config)
    : config_((config.validate(), config)),
      chunk_(config_.chunkSamples()),
      left_(config_.leftContextSamples()),
      right_(config_.rightContextSamples()) {
    logger_.info("Initialized StreamingAsrManager with config: chunk=" + NumberText::shortest(config_.chunkSeconds) +
                 "s left=" + NumberText::shortest(config_.leftContextSeconds) +
                 "s right=" + NumberText::shortest(config_.rightContextSeconds) + "s");
}

// Stopping the token and finishing the input both end the worker's wait for audio, so the join
// returns without more audio arriving. The listener is closed last.
StreamingAsrManager::~StreamingAsrManager() {
    stopSource_.request_stop();
    input_->finish();
    if (recognizerTask_.joinable()) {
        recognizerTask_.join();
    }
    endUpdates();
}

// The engine is built and initialized before it is published under stateMutex_. If models fail to
// load, the call throws with started_ still false and the previous state untouched.
void StreamingAsrManager::start(const AsrModels& models, AudioSource source) {
    const std::lock_guard lifecycle(lifecycleMutex_);
    if (started_) {
        throw StreamingAsrError::streamAlreadyExists(audioSource_.load());
    }
    logger_.info("Starting streaming ASR engine with pre-loaded models for source: " + sourceText(source));
    audioSource_ = source;

    auto manager = std::make_unique<AsrManager>(engineConfig());
    manager->initialize(models);
    manager->initializeDecoderState(manager->decoderState(source));
    {
        const std::lock_guard state(stateMutex_);
        asrManager_ = std::move(manager);
        segmentIndex_ = 0;
        lastProcessedFrame_ = 0;
        accumulatedTokens_.clear();
        decodedUntilSample_.reset();
        startTime_ = std::chrono::steady_clock::now();
    }

    started_ = true;
    {
        const std::lock_guard queue(queueMutex_);
        // This is set before the thread launches, so a caller already waiting in
        // waitForQueuedAudioBelow does not see a stopped worker and return at once.
        workerRunning_ = true;
    }
    // The worker watches stopSource_'s token rather than the jthread's own token, so cancel and
    // the destructor can stop it through stopSource_.
    recognizerTask_ = std::jthread([this, stopToken = stopSource_.get_token()] { runRecognition(stopToken); });
    logger_.info("Streaming ASR engine started successfully");
}

// The check is made here before any models are downloaded. The other overload checks again because
// the lock is released during the download.
void StreamingAsrManager::start(AudioSource source) {
    {
        const std::lock_guard lifecycle(lifecycleMutex_);
        if (started_) {
            throw StreamingAsrError::streamAlreadyExists(audioSource_.load());
        }
    }
    start(AsrModels::downloadAndLoad(), source);
}

// The seconds are counted before the yield, so the worker never subtracts a buffer that was not
// yet added. If the input has already been terminated, the buffer is dropped and its seconds are
// taken back out.
void StreamingAsrManager::streamAudio(std::shared_ptr<AVAudioPCMBuffer> buffer) {
    const double seconds = bufferSeconds(buffer.get());
    {
        const std::lock_guard queue(queueMutex_);
        queuedSeconds_ += seconds;
    }
    if (input_->yield(std::move(buffer)) == Input::YieldResult::terminated) {
        const std::lock_guard queue(queueMutex_);
        queuedSeconds_ -= seconds;
    }
}

// Provides back-pressure for producers. It returns once the queued audio falls below the threshold
// or the worker has stopped, and runRecognition wakes it after each dequeue and on exit.
void StreamingAsrManager::waitForQueuedAudioBelow(double seconds) {
    std::unique_lock queue(queueMutex_);
    queueChanged_.wait(queue, [&] { return !workerRunning_ || queuedSeconds_ < seconds; });
}

// Only one listener is served at a time: a new call finishes the previous channel. After
// endUpdates, the caller gets a sequence that has already finished.
StreamingTranscriptionUpdates StreamingAsrManager::transcriptionUpdates() {
    auto channel = std::make_shared<StreamingTranscriptionUpdates::Channel>();
    const std::lock_guard lock(updatesMutex_);
    if (updateContinuation_) {
        updateContinuation_->finish();
    }
    if (updatesEnded_) {
        channel->finish();
        updateContinuation_.reset();
    } else {
        updateContinuation_ = channel;
    }
    return StreamingTranscriptionUpdates(std::move(channel));
}

// Finishing the input lets the worker decode what is still queued and flush the tail before the
// join returns. A failure the worker stored is rethrown only after the listener has been closed.
std::string StreamingAsrManager::finish() {
    const std::lock_guard lifecycle(lifecycleMutex_);
    logger_.info("Finishing streaming ASR...");
    input_->finish();
    if (recognizerTask_.joinable()) {
        recognizerTask_.join();
    }
    endUpdates();
    if (taskFailure_) {
        logger_.error("Recognition task failed: " + StreamingAsrError::describe(taskFailure_));
        std::rethrow_exception(taskFailure_);
    }

    std::string text;
    {
        const std::lock_guard state(stateMutex_);
        if (asrManager_ && !accumulatedTokens_.empty()) {
            // The whole token list is converted in one pass instead of using the window texts,
            // which joined() separates with a space at every window boundary.
            text = asrManager_->convertTokensWithExistingTimings(accumulatedTokens_, {}).text;
        } else {
            const std::lock_guard transcripts(transcriptMutex_);
            text = confirmedTranscript_ + volatileTranscript_;
        }
    }
    logger_.info("Final transcription: " + std::to_string(characterCount(text)) + " characters");
    return text;
}

// The engine, worker and listener are kept. The sample timeline restarts at 0, so new audio is
// numbered from the start again.
void StreamingAsrManager::reset() {
    const std::lock_guard lifecycle(lifecycleMutex_);
    const std::lock_guard state(stateMutex_);
    {
        const std::lock_guard transcripts(transcriptMutex_);
        volatileTranscript_.clear();
        confirmedTranscript_.clear();
    }
    processedChunks_ = 0;
    startTime_ = std::chrono::steady_clock::now();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    // All of the stream state goes before the decoder reset, which may fail: a failed reset
    // must not leave the old tokens behind to be stitched to the new audio.
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    decodedUntilSample_.reset();
    if (asrManager_) {
        asrManager_->resetDecoderState(audioSource_.load());
    }
    logger_.info("StreamingAsrManager reset for source: " + sourceText(audioSource_.load()));
}

// Because the stop is requested before the join, runRecognition skips flushRemaining, and audio
// still queued or buffered is never decoded.
void StreamingAsrManager::cancel() {
    // Stop first, without waiting for another operation, so that a `finish` draining a long
    // queue ends promptly too.
    stopSource_.request_stop();
    input_->finish();
    logger_.debug("Cancelling streaming ASR...");
    const std::lock_guard lifecycle(lifecycleMutex_);
    if (recognizerTask_.joinable()) {
        recognizerTask_.join();
    }
    endUpdates();
    logger_.info("StreamingAsrManager cancelled");
}

std::string StreamingAsrManager::volatileTranscript() const {
    const std::lock_guard lock(transcriptMutex_);
    return volatileTranscript_;
}

std::string StreamingAsrManager::confirmedTranscript() const {
    const std::lock_guard lock(transcriptMutex_);
    return confirmedTranscript_;
}

AudioSource StreamingAsrManager::source() const { return audioSource_.load(); }

// next returns no buffer once the input is finished, which ends the loop. A stored failure is
// rethrown by finish.
void StreamingAsrManager::runRecognition(std::stop_token stopToken) {
    logger_.info("Recognition task started, waiting for audio...");
    try {
        while (!stopToken.stop_requested()) {
            std::optional<std::shared_ptr<AVAudioPCMBuffer>> buffer = input_->next(stopToken);
            if (!buffer) {
                break;
            }
            {
                const std::lock_guard queue(queueMutex_);
                // Clamped at zero so that floating-point rounding in the matching add and subtract
                // cannot leave the queued total below zero.
                queuedSeconds_ = std::max(0.0, queuedSeconds_ - bufferSeconds(buffer->get()));
            }
            queueChanged_.notify_all();
            std::vector<float> samples;
            try {
                // A buffer already at 16 kHz mono float is copied, anything else converted.
                samples = audioConverter_.resampleBuffer(*buffer);
            } catch (...) {
                const StreamingAsrError error = StreamingAsrError::audioBufferProcessingFailed(std::current_exception());
                logger_.error("Audio buffer processing error: " + error.description());
                // Recovery may reset or replace asrManager_, so it runs under the state lock.
                const std::lock_guard state(stateMutex_);
                attemptErrorRecovery(error);
                continue;
            }
            appendSamplesAndProcess(std::move(samples), stopToken);
        }
        if (!stopToken.stop_requested()) {
            flushRemaining(stopToken);
            logger_.info("Recognition task completed");
        }
    } catch (const CancellationError&) {
        // Cancelled while waiting for audio: nothing is left to do.
    } catch (...) {
        taskFailure_ = std::current_exception();
    }
    {
        const std::lock_guard queue(queueMutex_);
        workerRunning_ = false;
    }
    queueChanged_.notify_all();
    endUpdates();
}

// A full window is decoded as soon as the buffer reaches the end of the next centre's right
// context. For example, with a 1 s centre and 0.5 s right context at 16 kHz, the first window
// needs samples up to 24000, moves the centre start to 16000, and the next window then needs
// samples up to 40000.
void StreamingAsrManager::appendSamplesAndProcess(std::vector<float> samples, const std::stop_token& stopToken) {
    std::unique_lock state(stateMutex_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    while (!stopToken.stop_requested() && bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size()) >=
                                              nextWindowCenterStart_ + chunk_ + right_) {
        processAndAdvance(windowStart(), nextWindowCenterStart_ + chunk_ + right_, chunk_, false);
        // Let the other operations in between windows.
        state.unlock();
        state.lock();
    }
}

// Decodes the audio left after the input ends, without right context, in steps of at most one
// centre. For example, 1.3 centres' worth of audio gives a full window that is not final, then a
// 0.3 window that is marked final because it takes everything left.
void StreamingAsrManager::flushRemaining(const std::stop_token& stopToken) {
    std::unique_lock state(stateMutex_);
    while (!stopToken.stop_requested() &&
           nextWindowCenterStart_ < bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) {
        const std::int64_t unprocessed =
            bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size()) - nextWindowCenterStart_;
        const std::int64_t remaining = std::min(unprocessed, chunk_);
        processAndAdvance(windowStart(), nextWindowCenterStart_ + remaining, remaining, remaining == unprocessed);
        state.unlock();
        state.lock();
    }
}

std::int64_t StreamingAsrManager::windowStart() const noexcept {
    // The left context reaches back to a whole 80 ms frame of the stream, so that the frames of
    // every window fall on one grid and each window's decoding continues the previous one's
    // exactly (a window half a frame off would read one frame of the stream twice or not at all).
    constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
    // For example, with 1280-sample frames (80 ms at 16 kHz), a centre start of 16000 and left
    // context of 8000 give 8000, which rounds down to 7680. Near the stream's start the value is
    // clamped to 0.
    return std::max<std::int64_t>(nextWindowCenterStart_ - left_, 0) / frameSamples * frameSamples;
}

// Absolute sample positions are turned into buffer indices and clamped to what is buffered, so a
// flushed window may be shorter than asked. The centre moves forward before samples are dropped,
// so the drop keeps the next window's left context.
void StreamingAsrManager::processAndAdvance(std::int64_t windowStart, std::int64_t windowEnd, std::int64_t advance,
                                            bool isFinal) {
    const auto size = static_cast<std::int64_t>(sampleBuffer_.size());
    const std::int64_t from = std::clamp<std::int64_t>(windowStart - bufferStartIndex_, 0, size);
    const std::int64_t to = std::clamp<std::int64_t>(windowEnd - bufferStartIndex_, from, size);
    processWindow(std::span<const float>(sampleBuffer_).subspan(static_cast<std::size_t>(from),
                                                                static_cast<std::size_t>(to - from)),
                  bufferStartIndex_ + from, nextWindowCenterStart_ + advance, isFinal);
    nextWindowCenterStart_ += advance;
    dropConsumedSamples();
}

// Samples before the next window's start are dropped, and never more than the buffer holds. A
// start at or before bufferStartIndex_ drops nothing.
void StreamingAsrManager::dropConsumedSamples() {
    // Keep what the next window's left context needs.
    const std::int64_t keepFrom = windowStart();
    const std::int64_t drop =
        std::min<std::int64_t>(keepFrom - bufferStartIndex_, static_cast<std::int64_t>(sampleBuffer_.size()));
    if (drop <= 0) {
        return;
    }
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    bufferStartIndex_ += drop;
}

// The total number of samples appended since the last reset: those already dropped plus those
// still buffered.
double StreamingAsrManager::receivedSeconds() const noexcept {
    return static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) / sampleRate;
}

void StreamingAsrManager::processWindow(std::span<const float> samples, std::int64_t windowStartSample,
                                        std::int64_t centreEnd, bool isFinal) {
    if (!asrManager_) {
        return;
    }
    const auto startTime = std::chrono::steady_clock::now();
    // The window's centre is decoded, from where the previous window stopped (inside this
    // window's left context, which only conditions the encoder) to the centre's end; the right
    // context is decoded by the next window. A centre ending inside a frame takes that frame.
    constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
    // Counts whole frames from the window start up to the sample, rounding up and never going
    // below zero. For example, with a window start of 7680 and 1280-sample frames, 32000 gives 19
    // frames and 32640 gives 20.
    const auto framesUpTo = [&](std::int64_t sample) {
        return static_cast<int>(std::max<std::int64_t>(sample - windowStartSample + frameSamples - 1, 0) / frameSamples);
    };
    // The first window after start or reset has nothing decoded yet, so it decodes from frame 0.
    const AsrManager::StreamingWindowFrames decoded{.continueFrom = decodedUntilSample_ ? framesUpTo(*decodedUntilSample_) : 0,
                                             .decodeUntil = framesUpTo(centreEnd),
                                             .isFinal = isFinal};
    AsrManager::StreamingChunkResult chunk;
    try {
        chunk = asrManager_->transcribeStreamingWindow(samples, audioSource_.load(), decoded);
    } catch (...) {
        // What this window held is lost; the next one starts after it.
        decodedUntilSample_ = windowStartSample + decoded.decodeUntil * frameSamples;
        const StreamingAsrError error = StreamingAsrError::modelProcessingFailed(std::current_exception());
        logger_.error("Model processing error: " + error.description());
        attemptErrorRecovery(error);
        return;
    }
    // Takes the frames the encoder actually returned when that is fewer than asked for, so the
    // next window continues from the last frame really decoded.
    decodedUntilSample_ =
        windowStartSample + std::min(decoded.decodeUntil, chunk.encoderSequenceLength) * frameSamples;

    // Timestamps local to the window are shifted onto the stream's frame grid before being used
    // for lastProcessedFrame_ and the token timings.
    const std::vector<int> frames = applyGlobalFrameOffset(std::move(chunk.timestamps), windowStartSample);
    accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
    if (!frames.empty()) {
        lastProcessedFrame_ = std::max<std::int64_t>(lastProcessedFrame_, *std::max_element(frames.begin(), frames.end()));
    }
    ++segmentIndex_;
    ++processedChunks_;

    // Assembled from this window's tokens alone, with the window's own sample count, so the text
    // and timings describe only this window.
    const ASRResult result = TranscriptAssembly::assembleResult(
        chunk.tokens, frames, chunk.confidences, {}, static_cast<std::int64_t>(samples.size()),
        asrManager_->config().sampleRate, startTime, asrManager_->vocabulary(), logger_);
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text +
                  "', time: " + NumberText::fixed(result.processingTime, 3) + "s)");
    updateTranscriptionState(result);

    StreamingTranscriptionUpdate update;
    update.text = result.text;
    update.confidence = result.confidence;
    // Uses the same test as updateTranscriptionState, so the update's flag matches whether this
    // window's text was confirmed.
    update.isConfirmed = config_.minContextForConfirmation <= receivedSeconds() &&
                         config_.confirmationThreshold <= static_cast<double>(result.confidence);
    update.timestamp = std::chrono::system_clock::now();
    update.tokenIds = std::move(chunk.tokens);
    update.tokenTimings = result.tokenTimings.value_or(std::vector<TokenTiming>{});
    publish(std::move(update));
}

std::vector<int> StreamingAsrManager::applyGlobalFrameOffset(std::vector<int> frames, std::int64_t windowStartSample) {
    // For example, a window starting at sample 7680 with 1280-sample frames adds 6 to every frame.
    const auto offset = static_cast<int>(windowStartSample / ASRConstants::samplesPerEncoderFrame);
    if (frames.empty() || offset == 0) {
        return frames;
    }
    for (int& frame : frames) {
        frame += offset;
    }
    return frames;
}

namespace {

/// The non-empty ones of the two texts, joined by one space.
std::string joined(const std::string& first, const std::string& second) {
    // For example, "a" and "" give "a", and "a" and "b" give "a b".
    if (first.empty() || second.empty()) {
        return first.empty() ? second : first;
    }
    return first + " " + second;
}

}  // namespace

// When a result is confirmed, the previous volatile text moves into the confirmed text and the new
// result becomes volatile. For example, confirmed "a", volatile "b" and a confirmed "c" give
// confirmed "a b" and volatile "c".
void StreamingAsrManager::updateTranscriptionState(const ASRResult& result) {
    const double received = receivedSeconds();
    const std::string confidence = NumberText::shortest(result.confidence);
    const std::lock_guard transcripts(transcriptMutex_);
    const bool enoughContext = received >= config_.minContextForConfirmation;
    if (static_cast<double>(result.confidence) >= config_.confirmationThreshold && enoughContext) {
        confirmedTranscript_ = joined(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = result.text;
        logger_.debug("CONFIRMED (" + confidence + ", " + NumberText::fixed(received, 1) +
                      "s context): promoted to confirmed; new volatile '" + result.text + "'");
        return;
    }
    // Windows decode disjoint stretches of the stream, so text not confirmed yet is kept until
    // a later window confirms it, rather than replaced.
    volatileTranscript_ = joined(volatileTranscript_, result.text);
    const std::string reason =
        enoughContext ? std::string("low confidence") : "insufficient context (" + NumberText::fixed(received, 1) + "s)";
    logger_.debug("VOLATILE (" + confidence + "): " + reason + " - updated volatile '" + result.text + "'");
}

// An update is dropped when no listener is set.
void StreamingAsrManager::publish(StreamingTranscriptionUpdate update) {
    const std::lock_guard lock(updatesMutex_);
    if (!updateContinuation_) {
        return;
    }
    // A listener that dropped its sequence has ended it; stop serving it.
    if (updateContinuation_->yield(std::move(update)) == StreamingTranscriptionUpdates::Channel::YieldResult::terminated) {
        updateContinuation_.reset();
    }
}

// May be called more than once, from the worker, finish, cancel and the destructor. The
// updatesEnded_ flag makes later transcriptionUpdates calls return a sequence that has already
// finished.
void StreamingAsrManager::endUpdates() {
    const std::lock_guard lock(updatesMutex_);
    updatesEnded_ = true;
    if (updateContinuation_) {
        updateContinuation_->finish();
        updateContinuation_.reset();
    }
}

// Callers hold stateMutex_. Errors that are not StreamingAsrError, and modelProcessingFailed,
// reset the decoder; every other kind is only logged, so the stream carries on with the next
// buffer or window.
void StreamingAsrManager::attemptErrorRecovery(const std::exception& error) {
    const auto* streamingError = dynamic_cast<const StreamingAsrError*>(&error);
    logger_.warning("Attempting error recovery for: " +
                    (streamingError != nullptr ? streamingError->description() : std::string(error.what())));
    if (streamingError == nullptr) {
        resetDecoderForRecovery();
        return;
    }
    using Kind = StreamingAsrError::Kind;
    switch (streamingError->kind()) {
        case Kind::streamAlreadyExists:
            logger_.error("Stream already exists - cannot recover automatically");
            return;
        case Kind::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); return;
        case Kind::audioConversionFailed: logger_.info("Recovering from audio conversion error"); return;
        case Kind::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderForRecovery();
            return;
        case Kind::invalidConfiguration:
            logger_.error("Configuration error cannot be recovered automatically");
            return;
        case Kind::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); return;
        case Kind::bufferOverflow: logger_.info("Buffer overflow handled automatically"); return;
    }
}

// Recovery never throws. The decoder is reset first, and only if that fails is a new engine loaded
// and swapped in. If both steps fail, the current engine stays in place.
void StreamingAsrManager::resetDecoderForRecovery() {
    if (!asrManager_) {
        return;
    }
    try {
        asrManager_->resetDecoderState(audioSource_.load());
        logger_.info("Successfully reset decoder state during error recovery");
        return;
    } catch (...) {
        logger_.error("Failed to reset decoder state during recovery: " +
                      StreamingAsrError::describe(std::current_exception()));
    }
    // The engine itself is suspect: build a new one from a freshly loaded model set.
    try {
        const AsrModels models = AsrModels::downloadAndLoad();
        auto manager = std::make_unique<AsrManager>(engineConfig());
        manager->initialize(models);
        asrManager_ = std::move(manager);
        logger_.info("Successfully reinitialized ASR manager during error recovery");
    } catch (...) {
        logger_.error("Failed to reinitialize ASR manager during recovery: " +
                      StreamingAsrError::describe(std::current_exception()));
    }
}

}  // namespace Tervane
