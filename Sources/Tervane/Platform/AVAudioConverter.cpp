/*
 * Converts PCM audio between two AVAudioFormat descriptions with libswresample, using a pull
 * model. make rejects formats it cannot map or rates it will not resample, then Impl::start builds
 * the resampler and a FIFO of converted frames. Each convert call first drains that FIFO into the
 * caller's buffer. When the buffer is still short, it asks the input block for roughly enough
 * frames, pushes them through the resampler into the FIFO and loops. When the input reports end of
 * stream, the resampler's delay is flushed and inputEnded is set. The FIFO and that flag carry
 * over between convert calls; reset discards both.
 */
#include <Tervane/Platform/AVAudioConverter.hpp>

#include <Tervane/Platform/FFmpegSupport.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace Tervane {

namespace {

// swr_free takes a pointer to the pointer, so the deleter passes the address of its local copy.
struct ResamplerFreer {
    void operator()(SwrContext* context) const noexcept { swr_free(&context); }
};
struct FifoFreer {
    void operator()(AVAudioFifo* fifo) const noexcept { av_audio_fifo_free(fifo); }
};
using Resampler = std::unique_ptr<SwrContext, ResamplerFreer>;
using Fifo = std::unique_ptr<AVAudioFifo, FifoFreer>;

// Only the four listed PCM types map to FFmpeg formats. otherFormat gives AV_SAMPLE_FMT_NONE,
// which make rejects.
AVSampleFormat sampleFormat(const AVAudioFormat& format) noexcept {
    const bool planar = !format.isInterleaved();
    switch (format.commonFormat()) {
    case AVAudioCommonFormat::pcmFormatFloat32: return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    case AVAudioCommonFormat::pcmFormatFloat64: return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    case AVAudioCommonFormat::pcmFormatInt16: return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case AVAudioCommonFormat::pcmFormatInt32: return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    case AVAudioCommonFormat::otherFormat: break;
    }
    return AV_SAMPLE_FMT_NONE;
}

// libswresample takes rates as int, so a rate must be a whole number between 1 and INT_MAX: 44100
// passes, 22050.5 does not.
bool isWholeRate(double rate) noexcept {
    return rate >= 1 && rate <= std::numeric_limits<int>::max() && std::floor(rate) == rate;
}

// No audio interface samples faster; a header claiming more is damaged, and libswresample's
// filter for such a rate grows with it (about 2 GB from 1.9 GHz to 16 kHz).
constexpr double highestResampledRate = 2'000'000;

/// The block pointers of a buffer, moved `frameOffset` frames in.
std::vector<std::uint8_t*> planesOf(const AVAudioPCMBuffer& buffer, AVAudioFrameCount frameOffset) {
    // Each block is advanced by frameOffset × mBytesPerFrame bytes. For example, 100 frames of
    // interleaved stereo float32 (8 bytes per frame) gives 800 bytes.
    const std::size_t offset = std::size_t{frameOffset} * buffer.format()->streamDescription().mBytesPerFrame;
    std::vector<std::uint8_t*> planes;
    for (const AudioBuffer& block : buffer.audioBufferList().mBuffers) {
        planes.push_back(static_cast<std::uint8_t*>(block.mData) + offset);
    }
    return planes;
}

}  // namespace

// Holds the resampler, its output FIFO and the state convert needs between calls; AVAudioConverter
// exposes it only through its methods.
struct AVAudioConverter::Impl {
    std::shared_ptr<AVAudioFormat> from;
    std::shared_ptr<AVAudioFormat> to;
    AVSampleFormat inputSampleFormat;
    AVSampleFormat outputSampleFormat;
    int inputRate;
    int outputRate;
    Resampler resampler;
    // Output made from input that did not fit the caller's buffer yet.
    Fifo pending;
    // Reused output area for push, resized to each call's worst case instead of being reallocated.
    std::vector<std::uint8_t> scratch;
    // Set once end of stream has been drained. After that, convert only empties pending and never
    // calls the input block again.
    bool inputEnded = false;

    Impl(std::shared_ptr<AVAudioFormat> fromFormat, std::shared_ptr<AVAudioFormat> toFormat)
        : from(std::move(fromFormat)), to(std::move(toFormat)), inputSampleFormat(sampleFormat(*from)),
          outputSampleFormat(sampleFormat(*to)) {
        // Equal rates need no resampling, whatever they are; libswresample wants whole numbers.
        const bool sameRate = from->sampleRate() == to->sampleRate();
        // A 1:1 ratio lets equal non-whole rates such as 22050.5 through, because make requires
        // whole rates only when the rates differ.
        inputRate = sameRate ? 1 : static_cast<int>(from->sampleRate());
        outputRate = sameRate ? 1 : static_cast<int>(to->sampleRate());
    }

    /// False when libswresample cannot make this conversion.
    bool start() {
        AVChannelLayout inputChannels;
        AVChannelLayout outputChannels;
        // Default layouts for the channel counts; they only size the matrix, since the mono case
        // below overrides the weights.
        av_channel_layout_default(&inputChannels, static_cast<int>(from->channelCount()));
        av_channel_layout_default(&outputChannels, static_cast<int>(to->channelCount()));
        SwrContext* raw = nullptr;
        int status = swr_alloc_set_opts2(&raw, &outputChannels, outputSampleFormat, outputRate, &inputChannels,
                                         inputSampleFormat, inputRate, 0, nullptr);
        // Taken into the owner even when allocation failed, so any partly built context is freed.
        resampler.reset(raw);
        if (status >= 0) {
            // A down-mix averages the channels: without a ceiling, libswresample's float mix
            // adds them at -3 dB each, so identical channels come out louder than either.
            status = av_opt_set_double(resampler.get(), "rematrix_maxval", 1.0, 0);
        }
        // Rematrixing happens only when mixing many channels down to one; other channel changes
        // keep libswresample's own matrix.
        if (status >= 0 && to->channelCount() == 1 && from->channelCount() > 1) {
            // To mono, every channel counts the same. The layouts above are FFmpeg's defaults
            // for the counts, not the file's: 3 channels read as 2.1 would drop the third as
            // low-frequency effects, 6 and 8 their fourth, and weigh the rest unequally.
            const std::vector<double> average(from->channelCount(), 1.0 / static_cast<double>(from->channelCount()));
            // Set before swr_init, as libswresample requires. The stride is the input channel
            // count, and 3 channels each get weight 1/3.
            status = swr_set_matrix(resampler.get(), average.data(), static_cast<int>(from->channelCount()));
        }
        if (status >= 0) {
            status = swr_init(resampler.get());
        }
        // Freed on every path, since the context copies the layouts it needs.
        av_channel_layout_uninit(&inputChannels);
        av_channel_layout_uninit(&outputChannels);
        // 4096 is only the starting size; av_audio_fifo_write grows the FIFO as needed. Rebuilding
        // it drops any output left from before.
        pending.reset(av_audio_fifo_alloc(outputSampleFormat, static_cast<int>(to->channelCount()), 4096));
        inputEnded = false;
        // Any failed step, or a failed FIFO allocation, makes the conversion unusable.
        return status >= 0 && pending != nullptr;
    }

    /// Input frames that would fill `frames` output frames; at least 1.
    [[nodiscard]] AVAudioPacketCount inputFramesFor(AVAudioFrameCount frames) const noexcept {
        // For 1024 output frames from 48000 Hz to 16000 Hz: ceil(1024 × 48000 / 16000) = 3072
        // input frames. Equal rates give 1:1.
        const double wanted = std::ceil(static_cast<double>(frames) * inputRate / outputRate);
        return static_cast<AVAudioPacketCount>(
            std::clamp(wanted, 1.0, static_cast<double>(std::numeric_limits<AVAudioPacketCount>::max())));
    }

    /// Runs `frames` frames through the resampler into `pending`; a null input drains it.
    /// Returns an FFmpeg status.
    int push(const std::uint8_t* const* input, int frames) {
        // An upper bound on the output from frames more input plus whatever the resampler already
        // holds.
        const int room = swr_get_out_samples(resampler.get(), frames);
        if (room < 0) {
            return room;
        }
        // With no room, input is still handed over so libswresample buffers it. A null input has
        // nothing to flush, and 0 ends drain's loop.
        if (room == 0) {
            return input == nullptr ? 0 : swr_convert(resampler.get(), nullptr, 0, const_cast<const std::uint8_t**>(input), frames);
        }
        const int channels = static_cast<int>(to->channelCount());
        int planeSize = 0;
        // Alignment 1 packs the planes tightly. For interleaved output only planes[0] is used.
        const int size = av_samples_get_buffer_size(&planeSize, channels, room, outputSampleFormat, 1);
        if (size < 0) {
            return size;
        }
        scratch.resize(static_cast<std::size_t>(size));
        std::vector<std::uint8_t*> planes(static_cast<std::size_t>(channels));
        const int filled = av_samples_fill_arrays(planes.data(), &planeSize, scratch.data(), channels, room, outputSampleFormat, 1);
        if (filled < 0) {
            return filled;
        }
        const int produced = swr_convert(resampler.get(), planes.data(), room, const_cast<const std::uint8_t**>(input), frames);
        if (produced <= 0) {
            return produced;
        }
        const int written = av_audio_fifo_write(pending.get(), reinterpret_cast<void**>(planes.data()), produced);
        // A short write counts as out of memory. Otherwise the count of frames produced is
        // returned, which drain needs.
        return written < produced ? (written < 0 ? written : AVERROR(ENOMEM)) : produced;
    }

    /// Runs every frame of `input` through the resampler, in slices that keep the scratch small.
    int pushAll(const AVAudioPCMBuffer& input) {
        // 262144 frames per slice: 600000 input frames go in as 262144, 262144 and 75712.
        constexpr AVAudioFrameCount slice = 1U << 18;
        for (AVAudioFrameCount offset = 0; offset < input.frameLength(); offset += slice) {
            const std::vector<std::uint8_t*> planes = planesOf(input, offset);
            const int status = push(planes.data(), static_cast<int>(std::min(slice, input.frameLength() - offset)));
            if (status < 0) {
                return status;
            }
        }
        return 0;
    }

    /// Drains the resampler's delay into `pending`.
    int drain() {
        // Repeats until a flush produces nothing (0) or fails (negative); both end the loop with
        // that value.
        for (;;) {
            const int produced = push(nullptr, 0);
            if (produced <= 0) {
                return produced;
            }
        }
    }
};

AVAudioConverter::AVAudioConverter(PrivateTag, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AVAudioConverter::~AVAudioConverter() = default;

std::shared_ptr<AVAudioConverter> AVAudioConverter::make(std::shared_ptr<AVAudioFormat> from,
                                                         std::shared_ptr<AVAudioFormat> to) {
    // Both formats must exist and map to an FFmpeg sample format.
    if (!from || !to || sampleFormat(*from) == AV_SAMPLE_FMT_NONE || sampleFormat(*to) == AV_SAMPLE_FMT_NONE) {
        return nullptr;
    }
    // Channel counts are passed to FFmpeg as int.
    constexpr auto maximumChannels = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
    if (from->channelCount() > maximumChannels || to->channelCount() > maximumChannels) {
        return nullptr;
    }
    // Rate limits apply only when resampling. A 2000001 Hz file can still pass through at its own
    // rate, because equal rates skip these checks.
    if (from->sampleRate() != to->sampleRate() &&
        (!isWholeRate(from->sampleRate()) || !isWholeRate(to->sampleRate()) ||
         from->sampleRate() > highestResampledRate || to->sampleRate() > highestResampledRate)) {
        return nullptr;
    }
    // FFmpeg logging is routed before any FFmpeg context exists, so messages from start are routed
    // too.
    FFmpegSupport::routeLogging();
    auto impl = std::make_unique<Impl>(std::move(from), std::move(to));
    if (!impl->start()) {
        return nullptr;
    }
    // PrivateTag lets only make construct a converter through make_shared.
    return std::make_shared<AVAudioConverter>(PrivateTag{}, std::move(impl));
}

const std::shared_ptr<AVAudioFormat>& AVAudioConverter::inputFormat() const noexcept { return impl_->from; }
const std::shared_ptr<AVAudioFormat>& AVAudioConverter::outputFormat() const noexcept { return impl_->to; }

// Rebuilds the resampler and FIFO, dropping buffered output and delay and clearing inputEnded. If
// that left either null, convert reports conversionFailed.
void AVAudioConverter::reset() {
    // The same settings succeeded when the converter was made.
    impl_->start();
}

AVAudioConverterOutputStatus AVAudioConverter::convert(AVAudioPCMBuffer& to, std::shared_ptr<const Error>& error,
                                                       const AVAudioConverterInputBlock& withInputFrom) {
    // error is cleared up front, so it is set only by this call.
    error.reset();
    AVAudioFrameCount filled = 0;
    // On failure the frames copied so far stay in the buffer and its length shows them.
    const auto fail = [&](AVAudioConverterError::Kind kind, const std::string& reason) {
        error = std::make_shared<AVAudioConverterError>(kind, reason);
        to.setFrameLength(filled);
        return AVAudioConverterOutputStatus::error;
    };
    // Formats are compared by value, so an equal format in a separate object is accepted.
    if (!to.format() || !(*to.format() == *impl_->to)) {
        return fail(AVAudioConverterError::Kind::formatMismatch,
                    "the output buffer's format (" + (to.format() ? to.format()->description() : "none") +
                        ") is not the converter's output format (" + impl_->to->description() + ")");
    }
    // Length 0 means an error before any copy reports no frames.
    to.setFrameLength(0);
    if (!impl_->pending || !impl_->resampler) {
        return fail(AVAudioConverterError::Kind::conversionFailed, "the converter could not be restarted");
    }
    const AVAudioFrameCount capacity = to.frameCapacity();
    for (;;) {
        const int available = av_audio_fifo_size(impl_->pending.get());
        // The remaining capacity is unsigned; comparing in 64 bits keeps available from being
        // misread.
        const int take = static_cast<int>(std::min<std::int64_t>(available, capacity - filled));
        if (take > 0) {
            std::vector<std::uint8_t*> planes = planesOf(to, filled);
            const int got = av_audio_fifo_read(impl_->pending.get(), reinterpret_cast<void**>(planes.data()), take);
            if (got < 0) {
                return fail(AVAudioConverterError::Kind::conversionFailed, FFmpegSupport::errorText(got));
            }
            filled += static_cast<AVAudioFrameCount>(got);
        }
        // Checked before the full-buffer case, so a buffer filled by the last frames reports
        // endOfStream rather than haveData.
        if (impl_->inputEnded && av_audio_fifo_size(impl_->pending.get()) == 0) {
            to.setFrameLength(filled);
            return AVAudioConverterOutputStatus::endOfStream;
        }
        // A zero-capacity buffer returns here at once, without asking for input.
        if (filled == capacity) {
            to.setFrameLength(filled);
            return AVAudioConverterOutputStatus::haveData;
        }

        AVAudioConverterInputStatus status = AVAudioConverterInputStatus::haveData;
        // The request is an estimate: the resampler's buffered delay can yield more output, and
        // the extra stays in pending for the next call.
        const std::shared_ptr<AVAudioPCMBuffer> input = withInputFrom(impl_->inputFramesFor(capacity - filled), status);
        switch (status) {
        // Frames already copied are kept; the next call resumes with pending and the resampler as
        // they are.
        case AVAudioConverterInputStatus::noDataNow:
            to.setFrameLength(filled);
            return AVAudioConverterOutputStatus::inputRanDry;
        case AVAudioConverterInputStatus::endOfStream: {
            // Drained output goes into pending, and the loop then copies it out before reporting
            // endOfStream.
            const int drained = impl_->drain();
            if (drained < 0) {
                return fail(AVAudioConverterError::Kind::conversionFailed, FFmpegSupport::errorText(drained));
            }
            impl_->inputEnded = true;
            break;
        }
        case AVAudioConverterInputStatus::haveData: {
            if (!input) {
                return fail(AVAudioConverterError::Kind::missingInputBuffer, "the input block answered haveData without a buffer");
            }
            // Input must match the converter's input format by value, like the output check above.
            if (!input->format() || !(*input->format() == *impl_->from)) {
                return fail(AVAudioConverterError::Kind::formatMismatch,
                            "the input buffer's format (" + (input->format() ? input->format()->description() : "none") +
                                ") is not the converter's input format (" + impl_->from->description() + ")");
            }
            // Every frame of the input goes in, even beyond what fits; the excess waits in
            // pending.
            const int pushed = impl_->pushAll(*input);
            if (pushed < 0) {
                return fail(AVAudioConverterError::Kind::conversionFailed, FFmpegSupport::errorText(pushed));
            }
            break;
        }
        }
    }
}

}  // namespace Tervane
