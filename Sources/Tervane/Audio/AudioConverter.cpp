/*
 * Converts audio from files, PCM buffers or sample buffers into float samples in a target format,
 * which is 16 kHz mono float32 non-interleaved unless another format is given. Every path ends in
 * resampleBuffer or convertBuffer. Audio already in the target format is copied straight from its
 * first channel. Sources with more than two channels are averaged to mono and linearly resampled
 * by hand. All other audio goes through the platform converter, which is fed the whole buffer once
 * and then drained. Failures throw AudioConverterError, whose message is built from its kind when
 * the error is constructed.
 */
#include <Tervane/Audio/AudioConverter.hpp>

#include <Tervane/Platform/AVAudioConverter.hpp>
#include <Tervane/Platform/AVAudioFile.hpp>
#include <Tervane/Shared/NumberText.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace Tervane {

namespace {

// Capacity of each buffer that collects the converter's trailing output after the first,
// estimated-size buffer.
constexpr AVAudioFrameCount drainBufferFrames = 4096;

// Buffers take a 32-bit frame count; an oversized request and a failed allocation both surface as
// failedToCreateBuffer.
std::shared_ptr<AVAudioPCMBuffer> makeBuffer(const std::shared_ptr<AVAudioFormat>& format, std::uint64_t frames) {
    if (frames > std::numeric_limits<AVAudioFrameCount>::max()) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    auto buffer = AVAudioPCMBuffer::make(format, static_cast<AVAudioFrameCount>(frames));
    if (!buffer) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    return buffer;
}

// Only channel 0 is copied, which is all of it for the default mono target; a buffer without float
// data or with no frames adds nothing.
void appendFirstChannel(const AVAudioPCMBuffer& buffer, std::vector<float>& samples) {
    float* const* channels = buffer.floatChannelData();
    if (channels == nullptr || buffer.frameLength() == 0) {
        return;
    }
    samples.insert(samples.end(), channels[0], channels[0] + buffer.frameLength());
}

}  // namespace

// The base message is computed from the arguments before the fields are set, so what() reflects
// the kind, the underlying error and the status.
AudioConverterError::AudioConverterError(Kind kind, std::shared_ptr<const Error> underlying, OSStatus status)
    : Error(describe(kind, underlying.get(), status)), kind_(kind), underlying_(std::move(underlying)),
      status_(status) {}

std::string AudioConverterError::describe(Kind kind, const Error* underlying, OSStatus status) {
    switch (kind) {
    case Kind::conversionFailed:
        return "Audio conversion failed: " + (underlying ? conversionFailureDetail(*underlying) : std::string("Unknown error"));
    case Kind::sampleBufferCopyFailed:
        return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")";
    case Kind::failedToCreateConverter: return "Failed to create audio converter";
    case Kind::failedToCreateBuffer: return "Failed to create conversion buffer";
    case Kind::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
    case Kind::failedToCreateSourceFormat:
        return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    // Reached only for a Kind value outside the listed cases.
    return "Audio conversion failed";
}

// A null target format falls back to 16 kHz, one channel, 32-bit float, non-interleaved.
AudioConverter::AudioConverter(std::shared_ptr<AVAudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat ? std::move(targetFormat)
                                 : AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 16000.0, 1, false)),
      debug_(debug) {}

bool AudioConverter::isTargetFormat(const AVAudioFormat& format) const noexcept {
    // Only rate, channel count, sample type and layout are compared; a buffer matching on all four
    // skips conversion.
    return format.sampleRate() == targetFormat_->sampleRate() &&
           format.channelCount() == targetFormat_->channelCount() &&
           format.commonFormat() == targetFormat_->commonFormat() &&
           format.isInterleaved() == targetFormat_->isInterleaved();
}

// The whole file is read into one buffer sized to its length in frames, so memory grows with the
// file, and a length beyond 32 bits fails as failedToCreateBuffer.
std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
    AVAudioFile file(url);
    const auto buffer = makeBuffer(file.processingFormat(), static_cast<std::uint64_t>(file.length()));
    file.read(*buffer);
    return resampleBuffer(buffer);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::string& path) const {
    return resampleAudioFile(std::filesystem::path(path));
}

std::vector<float> AudioConverter::resampleAudioFile(const char* path) const {
    return resampleAudioFile(std::filesystem::path(path));
}

std::vector<float> AudioConverter::resampleBuffer(const std::shared_ptr<AVAudioPCMBuffer>& buffer) const {
    // A null buffer is a caller error rather than a conversion failure, hence invalid_argument
    // instead of AudioConverterError.
    if (!buffer) {
        throw std::invalid_argument("AudioConverter::resampleBuffer: no buffer");
    }
    if (isTargetFormat(*buffer->format())) {
        std::vector<float> samples;
        appendFirstChannel(*buffer, samples);
        return samples;
    }
    return convertBuffer(buffer);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const std::shared_ptr<CMSampleBuffer>& sampleBuffer) const {
    // Sample buffers always go through convertBuffer, even when they are already in the target
    // format.
    return convertBuffer(extractAVAudioPCMBuffer(sampleBuffer));
}

std::shared_ptr<AVAudioPCMBuffer> AudioConverter::extractAVAudioPCMBuffer(
    const std::shared_ptr<CMSampleBuffer>& from) const {
    const auto formatDescription = CMSampleBufferGetFormatDescription(from);
    const AudioStreamBasicDescription* description = CMAudioFormatDescriptionGetStreamBasicDescription(formatDescription);
    // A sample buffer without an audio stream description cannot yield a format to build the PCM
    // buffer from.
    if (description == nullptr) {
        throw AudioConverterError::sampleBufferFormatMissing();
    }
    const auto format = AVAudioFormat::make(*description);
    if (!format) {
        throw AudioConverterError::failedToCreateSourceFormat();
    }
    const CMItemCount frames = CMSampleBufferGetNumSamples(from);
    // The copy takes a 32-bit frame count; a larger buffer could not be filled.
    if (frames < 0 || frames > std::numeric_limits<std::int32_t>::max()) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    auto buffer = makeBuffer(format, static_cast<std::uint64_t>(frames));
    // The frame length is set before the copy so the buffer reports the frames the copy is about
    // to fill.
    buffer->setFrameLength(static_cast<AVAudioFrameCount>(frames));
    // An empty sample buffer returns an empty PCM buffer without calling the copy.
    if (frames > 0) {
        const OSStatus status = CMSampleBufferCopyPCMDataIntoAudioBufferList(
            from, 0, static_cast<std::int32_t>(frames), &buffer->mutableAudioBufferList());
        if (status != noErr) {
            throw AudioConverterError::sampleBufferCopyFailed(status);
        }
    }
    return buffer;
}

std::vector<float> AudioConverter::convertBuffer(const std::shared_ptr<AVAudioPCMBuffer>& buffer) const {
    const auto& sourceFormat = buffer->format();
    // More than two channels bypass the platform converter and use the manual mixdown.
    if (sourceFormat->channelCount() > 2) {
        return downmixAndResample(*buffer);
    }
    const auto converter = AVAudioConverter::make(sourceFormat, targetFormat_);
    if (!converter) {
        throw AudioConverterError::failedToCreateConverter();
    }

    // Output frames are estimated from the rate ratio: 48000 frames at 48 kHz into 16 kHz give
    // ceil(16000 / 48000 × 48000) = 16000. The check is written negated so that a NaN or infinite
    // estimate, for example from a zero source rate, also fails.
    const double frameEstimate =
        std::ceil(targetFormat_->sampleRate() / sourceFormat->sampleRate() * static_cast<double>(buffer->frameLength()));
    if (!(frameEstimate <= static_cast<double>(std::numeric_limits<AVAudioFrameCount>::max()))) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    const auto firstOutput = makeBuffer(targetFormat_, static_cast<std::uint64_t>(frameEstimate));
    std::vector<float> samples;
    samples.reserve(firstOutput->frameCapacity());

    // The input block hands over the whole buffer on the first request and reports end of stream
    // on every later one, so the converter sees the source exactly once across all convert calls;
    // supplied must outlive the drain loop for that reason.
    bool supplied = false;
    const AVAudioConverterInputBlock supplyOnce = [&](AVAudioPacketCount, AVAudioConverterInputStatus& status) {
        if (supplied) {
            status = AVAudioConverterInputStatus::endOfStream;
            return std::shared_ptr<AVAudioPCMBuffer>();
        }
        supplied = true;
        status = AVAudioConverterInputStatus::haveData;
        return buffer;
    };

    std::shared_ptr<const Error> error;
    // The first call fills up to the estimated size. Any output beyond that, plus the held-back
    // tail, is collected by the loop below.
    if (converter->convert(*firstOutput, error, supplyOnce) == AVAudioConverterOutputStatus::error) {
        throw AudioConverterError::conversionFailed(error);
    }
    appendFirstChannel(*firstOutput, samples);

    // The resampler holds back its filter's delay until the stream ends; drain it.
    for (;;) {
        // Each round uses a fresh buffer, so appendFirstChannel reads only that round's frames.
        const auto output = makeBuffer(targetFormat_, drainBufferFrames);
        const AVAudioConverterOutputStatus status = converter->convert(*output, error, supplyOnce);
        if (status == AVAudioConverterOutputStatus::error) {
            throw AudioConverterError::conversionFailed(error);
        }
        appendFirstChannel(*output, samples);
        // The supply never answers "no data now", so running dry means nothing more will come.
        if (status == AVAudioConverterOutputStatus::endOfStream ||
            status == AVAudioConverterOutputStatus::inputRanDry) {
            break;
        }
    }

    if (debug_) {
        // Output frames per input frame, about 0.333 for 48 kHz to 16 kHz; it is used only in the
        // log line.
        const double ratio = static_cast<double>(samples.size()) / static_cast<double>(buffer->frameLength());
        logger_.debug("Audio conversion: " + std::to_string(buffer->frameLength()) + " samples → " +
                      std::to_string(samples.size()) + " samples, ratio: " + NumberText::shortest(ratio));
    }
    return samples;
}

// Averages all channels with equal weight, then resamples by linear interpolation between
// neighbouring mono samples.
std::vector<float> AudioConverter::downmixAndResample(const AVAudioPCMBuffer& buffer) const {
    float* const* channelData = buffer.floatChannelData();
    if (channelData == nullptr) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    const std::uint32_t channelCount = buffer.format()->channelCount();
    const std::size_t frames = buffer.frameLength();
    // Interleaved audio has one block with all channels side by side.
    const bool interleaved = buffer.format()->isInterleaved();
    // In the interleaved layout, frame f of channel c sits at f × stride + c in the single block;
    // otherwise each channel has its own array indexed by frame.
    const std::size_t stride = buffer.stride();
    const auto sampleAt = [&](std::uint32_t channel, std::size_t frame) {
        return interleaved ? channelData[0][frame * stride + channel] : channelData[channel][frame];
    };

    std::vector<float> mono(frames, 0.0F);
    for (std::uint32_t channel = 0; channel < channelCount; ++channel) {
        for (std::size_t i = 0; i < frames; ++i) {
            mono[i] += sampleAt(channel, i);
        }
    }
    // Sums first and divides once: three channels at 0.3, 0.6 and 0.0 give 0.3.
    const float scale = 1.0F / static_cast<float>(channelCount);
    for (float& value : mono) {
        value *= scale;
    }

    const double sourceRate = buffer.format()->sampleRate();
    const double targetRate = targetFormat_->sampleRate();
    // Exactly equal rates return the mono mix without resampling.
    if (sourceRate == targetRate) {
        return mono;
    }

    // Source frames per output frame: 44100 Hz to 16000 Hz gives 2.75625, so 44100 input frames
    // yield floor(44100 / 2.75625) = 16000 output frames.
    const double ratio = sourceRate / targetRate;
    const auto outputLength = static_cast<std::size_t>(std::floor(static_cast<double>(frames) / ratio));
    std::vector<float> output(outputLength, 0.0F);
    for (std::size_t i = 0; i < outputLength; ++i) {
        // Output i reads source position i × ratio. For i = 1 that is 2.75625, so k = 2 and f ≈
        // 0.756, mixing mono[2] and mono[3]. The last source frame has no right neighbour and is
        // copied as is, and positions past the end stay 0.
        const double position = ratio * static_cast<double>(i);
        const auto k = static_cast<std::size_t>(std::floor(position));
        const auto f = static_cast<float>(position - static_cast<double>(k));
        if (k + 1 < frames) {
            output[i] = (1.0F - f) * mono[k] + mono[k + 1] * f;
        } else if (k < frames) {
            output[i] = mono[k];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channelCount) + " channels → mono, " +
                      NumberText::shortest(sourceRate) + "Hz → " + NumberText::shortest(targetRate) + "Hz");
    }
    return output;
}

}  // namespace Tervane
