/*
 * Makes audio for tests: tones, silence and seeded noise, WAV files written byte by byte,
 * compressed files made by running ffmpeg on a temporary 16-bit WAV, speech from espeak-ng, and
 * PCM and sample buffers filled from per-channel float samples. Samples pass from Channels through
 * layOut, which converts each float to the target sample format and arranges the samples
 * interleaved or one block per channel; writeWav, writeRepeatedWav, makePCMBuffer and
 * makeSampleBuffer all take its blocks. External programs run through runProgram with no shell,
 * and whether ffmpeg, its encoders and espeak-ng exist is probed once per process and kept in
 * function-local statics. canWrite and cannotWriteReason let a test skip a kind of file before
 * writeAudioFile would throw.
 */
#include "Support/AudioFixtures.hpp"

#include <Tervane/Platform/AVAudioFormat.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, handed unchanged to every program that runProgram starts.
extern char** environ;

namespace Tervane::Testing {

namespace {

struct ProgramResult {
    int exitStatus = 127;  // 127: the program could not be started
    std::string output;    // standard output and standard error together
};

/// Runs a program found on PATH with no shell in between, its output gathered in a file.
ProgramResult runProgram(const std::vector<std::string>& arguments) {
    // mkstemp replaces the trailing XXXXXX in place, so it needs a writable buffer, which the
    // string's data() provides.
    std::string logPattern = (std::filesystem::temp_directory_path() / "tervane-fixture-XXXXXX").string();
    const int logFd = ::mkstemp(logPattern.data());
    if (logFd < 0) {
        throw std::runtime_error("could not create a file for a program's output");
    }
    ::unlink(logPattern.c_str());
    // The log file is unlinked above, so it lives only through logFd and is reclaimed once closed.
    // The child reads /dev/null and writes both output streams to that one descriptor, so their
    // text interleaves in the order it was written.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0] and returns an error code without starting a child
    // when it fails, which leaves exitStatus at 127. The argv pointers point into `arguments`,
    // which outlives the call.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProgramResult result;
    if (spawned == 0) {
        int status = 0;
        // waitpid is retried while a signal interrupts it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A program killed by a signal reports 128 plus the signal number, as shells do: SIGKILL
        // (9) gives 137.
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::lseek(logFd, 0, SEEK_SET);
    char chunk[4096];
    // The child left the shared file offset at the end of its output, and the lseek above moved it
    // back to 0. The loop reads until read returns 0 at end of file, or -1.
    for (ssize_t n; (n = ::read(logFd, chunk, sizeof chunk)) > 0;) {
        result.output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(logFd);
    return result;
}

// The names of ffmpeg's audio encoders, gathered on the first call only. The set is empty when
// ffmpeg is missing or fails, and canWrite then reports every compressed kind as unwritable.
const std::set<std::string>& ffmpegEncoders() {
    static const std::set<std::string> encoders = [] {
        std::set<std::string> names;
        const ProgramResult result = runProgram({"ffmpeg", "-hide_banner", "-encoders"});
        if (result.exitStatus != 0) {
            return names;
        }
        // Lines look like " A....D flac   FLAC (Free Lossless Audio Codec)".
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string flags;
            std::string name;
            // Only lines whose first word has exactly six flag characters, the first being 'A' for
            // audio, are kept; header lines and video or subtitle encoders are skipped.
            if (words >> flags >> name && flags.size() == 6 && flags[0] == 'A') {
                names.insert(name);
            }
        }
        return names;
    }();
    return encoders;
}

bool ffmpegInstalled() {
    // Probed once and cached like the encoder list; it only decides how cannotWriteReason words
    // its message.
    static const bool installed = runProgram({"ffmpeg", "-hide_banner", "-version"}).exitStatus == 0;
    return installed;
}

/// The ffmpeg encoder and its options for a kind; empty for the kinds written here.
std::vector<std::string> encoderArguments(AudioFileKind kind) {
    // The first element is the name looked up in ffmpegEncoders, and writeAudioFile appends the
    // whole list after "-c:a", so any later elements are options for that encoder.
    switch (kind) {
    case AudioFileKind::flac: return {"flac"};
    case AudioFileKind::mp3: return {"libmp3lame", "-b:a", "128k"};
    case AudioFileKind::oggOpus: return {"libopus", "-b:a", "96k"};
    case AudioFileKind::m4aAac: return {"aac", "-b:a", "128k"};
    case AudioFileKind::wavInt16:
    case AudioFileKind::wavFloat32: break;
    }
    return {};
}

// Writes the lowest `width` bytes of value, least significant first: 0x1234 with width 2 gives
// 0x34, then 0x12.
void appendLittleEndian(std::string& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// The frame count that every channel shares; it is zero when every channel is empty.
std::size_t frameCountOf(const Channels& channels) {
    if (channels.empty()) {
        throw std::invalid_argument("audio needs at least one channel");
    }
    const std::size_t frames = channels.front().size();
    for (const auto& channel : channels) {
        if (channel.size() != frames) {
            throw std::invalid_argument("all channels must have the same length");
        }
    }
    return frames;
}

template <class Integer>
Integer scaledSample(float value) {
    // For int16, scale is 32768: 0.5 rounds to 16384, -1.0 stays -32768, and 1.0 gives 32768,
    // which is clamped to 32767. The same clamp bounds any input outside [-1, 1].
    constexpr double scale = static_cast<double>(std::numeric_limits<Integer>::max()) + 1.0;
    const double scaled = std::nearbyint(static_cast<double>(value) * scale);
    return static_cast<Integer>(std::clamp(scaled, -scale, scale - 1.0));
}

/// Each channel's samples laid out as `format` stores them: one block per channel, or one for all.
std::vector<std::vector<std::byte>> layOut(const Channels& channels, AVAudioCommonFormat format, bool interleaved) {
    // Interleaved output is one block holding frame × channelCount + channel samples in turn;
    // otherwise each channel gets its own block. For two channels of three int16 frames,
    // interleaved, there is one 12-byte block, and channel 1 of frame 2 sits at index 5, bytes 10
    // and 11.
    const std::size_t frames = frameCountOf(channels);
    const std::size_t channelCount = channels.size();
    std::vector<std::vector<std::byte>> blocks(interleaved ? 1 : channelCount);
    // The width comes from the type of the sample passed, 4 bytes for float and 8 for double. The
    // first write into a block sizes it for all its samples, so later writes never resize it.
    const auto put = [&](auto sample, std::size_t frame, std::size_t channel) {
        constexpr std::size_t width = sizeof sample;
        std::vector<std::byte>& block = blocks[interleaved ? 0 : channel];
        const std::size_t index = interleaved ? frame * channelCount + channel : frame;
        if (block.size() < (index + 1) * width) {
            block.resize((interleaved ? frames * channelCount : frames) * width);
        }
        std::memcpy(block.data() + index * width, &sample, width);
    };
    for (std::size_t c = 0; c < channelCount; ++c) {
        for (std::size_t i = 0; i < frames; ++i) {
            const float v = channels[c][i];
            switch (format) {
            case AVAudioCommonFormat::pcmFormatFloat32: put(v, i, c); break;
            case AVAudioCommonFormat::pcmFormatFloat64: put(static_cast<double>(v), i, c); break;
            case AVAudioCommonFormat::pcmFormatInt16: put(scaledSample<std::int16_t>(v), i, c); break;
            case AVAudioCommonFormat::pcmFormatInt32: put(scaledSample<std::int32_t>(v), i, c); break;
            // With zero frames this case is never reached, and empty blocks are returned.
            case AVAudioCommonFormat::otherFormat: throw std::invalid_argument("no layout for otherFormat");
            }
        }
    }
    return blocks;
}

}  // namespace

std::vector<float> tone(double frequency, double seconds, double sampleRate, float amplitude, double phase) {
    // The count truncates seconds × sampleRate. With 1000 Hz at 16000 Hz, the sine repeats every
    // 16 samples.
    const auto count = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = amplitude * static_cast<float>(
                                     std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate + phase));
    }
    return samples;
}

std::vector<float> silence(double seconds, double sampleRate) {
    return std::vector<float>(static_cast<std::size_t>(seconds * sampleRate), 0.0F);
}

std::vector<float> noise(double seconds, double sampleRate, float amplitude, std::uint32_t seed) {
    // A fixed seed gives the same samples on every run, drawn uniformly from [-amplitude,
    // amplitude).
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-amplitude, amplitude);
    std::vector<float> samples(static_cast<std::size_t>(seconds * sampleRate));
    for (float& sample : samples) {
        sample = distribution(generator);
    }
    return samples;
}

void writeWav(const std::filesystem::path& path, const Channels& channels, double sampleRate, WavEncoding encoding) {
    // The header is the plain 44-byte form. The RIFF size is 36 plus the data bytes, the fmt chunk
    // is 16 bytes, and the format code is 3 for IEEE float or 1 for PCM. Stereo int16 at 16000 Hz
    // gives blockAlign 4 and a byte rate of 64000.
    const bool isFloat = encoding == WavEncoding::float32;
    const std::vector<std::vector<std::byte>> data = layOut(
        channels, isFloat ? AVAudioCommonFormat::pcmFormatFloat32 : AVAudioCommonFormat::pcmFormatInt16, true);
    const std::uint64_t sampleBytes = isFloat ? 4 : 2;
    const std::uint64_t blockAlign = sampleBytes * channels.size();
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    const std::uint64_t dataBytes = data.front().size();
    std::string bytes = "RIFF";
    appendLittleEndian(bytes, 36 + dataBytes, 4);
    bytes += "WAVEfmt ";
    appendLittleEndian(bytes, 16, 4);
    appendLittleEndian(bytes, isFloat ? 3 : 1, 2);
    appendLittleEndian(bytes, channels.size(), 2);
    appendLittleEndian(bytes, rate, 4);
    appendLittleEndian(bytes, rate * blockAlign, 4);
    appendLittleEndian(bytes, blockAlign, 2);
    appendLittleEndian(bytes, sampleBytes * 8, 2);
    bytes += "data";
    appendLittleEndian(bytes, dataBytes, 4);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.write(reinterpret_cast<const char*>(data.front().data()), static_cast<std::streamsize>(dataBytes));
    // A stream failing on either write stays failed, so one check covers both writes.
    if (!file) {
        throw std::runtime_error("could not write " + path.string());
    }
}

void writeRepeatedWav(const std::filesystem::path& path, const std::vector<float>& pattern, std::size_t repeats,
                      double sampleRate) {
    // The pattern is converted to mono int16 once and written `repeats` times, so a long file
    // never has to be held in memory.
    const std::vector<std::byte> block = layOut({pattern}, AVAudioCommonFormat::pcmFormatInt16, true).front();
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(block.size()) * repeats;
    // The RIFF size field holds 36 + dataBytes in 4 bytes, so this bound keeps it from wrapping.
    if (dataBytes > 0xFFFFFFFFULL - 36) {
        throw std::invalid_argument("a WAV file holds at most 4 GiB of samples");
    }
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    std::string header = "RIFF";
    appendLittleEndian(header, 36 + dataBytes, 4);
    header += "WAVEfmt ";
    appendLittleEndian(header, 16, 4);
    appendLittleEndian(header, 1, 2);
    appendLittleEndian(header, 1, 2);
    appendLittleEndian(header, rate, 4);
    appendLittleEndian(header, rate * 2, 4);
    appendLittleEndian(header, 2, 2);
    appendLittleEndian(header, 16, 2);
    header += "data";
    appendLittleEndian(header, dataBytes, 4);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(header.data(), static_cast<std::streamsize>(header.size()));
    // Writing stops at the first failed write, which the check below then reports.
    for (std::size_t i = 0; i < repeats && file; ++i) {
        file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    if (!file) {
        throw std::runtime_error("could not write " + path.string());
    }
}

Channels quantizedToInt16(const Channels& channels) {
    Channels result = channels;
    for (auto& channel : result) {
        for (float& sample : channel) {
            // Each sample is rounded to the nearest int16 step and scaled back, giving the values
            // that a 16-bit round trip reproduces; 1.0 becomes 32767/32768.
            sample = static_cast<float>(scaledSample<std::int16_t>(sample)) / 32768.0F;
        }
    }
    return result;
}

std::string fileExtension(AudioFileKind kind) {
    switch (kind) {
    case AudioFileKind::wavInt16:
    case AudioFileKind::wavFloat32: return ".wav";
    case AudioFileKind::flac: return ".flac";
    case AudioFileKind::mp3: return ".mp3";
    case AudioFileKind::oggOpus: return ".opus";
    case AudioFileKind::m4aAac: return ".m4a";
    }
    // A value outside the listed kinds falls out of the switch to this default.
    return ".bin";
}

std::string kindName(AudioFileKind kind) {
    switch (kind) {
    case AudioFileKind::wavInt16: return "wav16";
    case AudioFileKind::wavFloat32: return "wavFloat32";
    case AudioFileKind::flac: return "flac";
    case AudioFileKind::mp3: return "mp3";
    case AudioFileKind::oggOpus: return "oggOpus";
    case AudioFileKind::m4aAac: return "m4aAac";
    }
    return "unknown";
}

bool canWrite(AudioFileKind kind) {
    const std::vector<std::string> encoder = encoderArguments(kind);
    // WAV kinds need no encoder and are always writable; any other kind needs ffmpeg to list its
    // encoder.
    return encoder.empty() || ffmpegEncoders().contains(encoder.front());
}

std::string cannotWriteReason(AudioFileKind kind) {
    if (canWrite(kind)) {
        return {};
    }
    if (!ffmpegInstalled()) {
        return "the ffmpeg program is not installed, so no " + kindName(kind) + " file can be made";
    }
    return "ffmpeg has no " + encoderArguments(kind).front() + " encoder, so no " + kindName(kind) + " file can be made";
}

std::filesystem::path writeAudioFile(const std::filesystem::path& directory, const std::string& stem,
                                     AudioFileKind kind, const Channels& channels, double sampleRate) {
    const std::filesystem::path path = directory / (stem + fileExtension(kind));
    if (kind == AudioFileKind::wavInt16 || kind == AudioFileKind::wavFloat32) {
        writeWav(path, channels, sampleRate, kind == AudioFileKind::wavFloat32 ? WavEncoding::float32 : WavEncoding::int16);
        return path;
    }
    if (!canWrite(kind)) {
        throw std::runtime_error(cannotWriteReason(kind));
    }
    // The source WAV is always 16-bit, so float samples reach the encoder quantized. It sits
    // beside the target as stem.source.wav and is removed once ffmpeg returns, whether or not
    // ffmpeg succeeded.
    const std::filesystem::path source = directory / (stem + ".source.wav");
    writeWav(source, channels, sampleRate, WavEncoding::int16);
    // "-y" overwrites an existing target. "-map_metadata -1" and "+bitexact" keep metadata and
    // version tags out of the file, and "-loglevel error" limits result.output to error text.
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                          "-i", source.string(), "-map_metadata", "-1", "-fflags", "+bitexact",
                                          "-c:a"};
    const std::vector<std::string> encoder = encoderArguments(kind);
    arguments.insert(arguments.end(), encoder.begin(), encoder.end());
    arguments.push_back(path.string());
    const ProgramResult result = runProgram(arguments);
    std::filesystem::remove(source);
    if (result.exitStatus != 0) {
        throw std::runtime_error("ffmpeg could not make " + path.string() + " (status " +
                                 std::to_string(result.exitStatus) + "): " + result.output);
    }
    return path;
}

bool canSpeak() {
    // Probed once per process.
    static const bool available = runProgram({"espeak-ng", "--version"}).exitStatus == 0;
    return available;
}

void writeSpeechWav(const std::filesystem::path& path, const std::string& text) {
    // The text goes to espeak-ng as one argument with no shell, so quotes and other special
    // characters reach it as written.
    const ProgramResult result = runProgram({"espeak-ng", "-w", path.string(), text});
    if (result.exitStatus != 0) {
        throw std::runtime_error("espeak-ng could not write " + path.string() + " (status " +
                                 std::to_string(result.exitStatus) + "): " + result.output);
    }
}

void writeSpeechWav(const std::filesystem::path& path, const std::string& text, const std::string& voice,
                    int wordsPerMinute) {
    // The voice and rate are passed as separate arguments, so the rate becomes its decimal text,
    // such as "175".
    const ProgramResult result =
        runProgram({"espeak-ng", "-v", voice, "-s", std::to_string(wordsPerMinute), "-w", path.string(), text});
    if (result.exitStatus != 0) {
        throw std::runtime_error("espeak-ng could not write " + path.string() + " (status " +
                                 std::to_string(result.exitStatus) + "): " + result.output);
    }
}

std::shared_ptr<AVAudioPCMBuffer> makePCMBuffer(const Channels& channels, double sampleRate, AVAudioCommonFormat format,
                                                bool interleaved) {
    // Buffer capacity equals the shared frame count. The layOut blocks are copied in order into
    // mBuffers, one per channel or a single one when interleaved. The frame length is set last so
    // that the buffer reports every frame as filled.
    const std::size_t frames = frameCountOf(channels);
    auto audioFormat = AVAudioFormat::make(format, sampleRate, static_cast<std::uint32_t>(channels.size()), interleaved);
    auto buffer = audioFormat ? AVAudioPCMBuffer::make(audioFormat, static_cast<AVAudioFrameCount>(frames)) : nullptr;
    if (!buffer) {
        throw std::invalid_argument("no buffer for this format and length");
    }
    const std::vector<std::vector<std::byte>> blocks = layOut(channels, format, interleaved);
    AudioBufferList& list = buffer->mutableAudioBufferList();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::memcpy(list.mBuffers[i].mData, blocks[i].data(), blocks[i].size());
    }
    buffer->setFrameLength(static_cast<AVAudioFrameCount>(frames));
    return buffer;
}

Channels channelsOf(const AVAudioPCMBuffer& buffer) {
    const std::uint32_t channelCount = buffer.format()->channelCount();
    // A stride of 1 means one block per channel. Otherwise a single block holds channel c at
    // offset c, stepping by stride: for interleaved stereo, channel 1 of frame 3 is index 7.
    const std::uint32_t stride = buffer.stride();
    Channels result(channelCount, std::vector<float>(buffer.frameLength()));
    for (std::uint32_t c = 0; c < channelCount; ++c) {
        const std::uint32_t block = stride == 1 ? c : 0;
        const std::uint32_t first = stride == 1 ? 0 : c;
        for (AVAudioFrameCount i = 0; i < buffer.frameLength(); ++i) {
            const std::size_t index = std::size_t{i} * stride + first;
            // Float data is tried first for each sample. Int16 samples are scaled by 1/32768, the
            // inverse of scaledSample, and any other sample format throws.
            if (float* const* data = buffer.floatChannelData()) {
                result[c][i] = data[block][index];
            } else if (std::int16_t* const* samples = buffer.int16ChannelData()) {
                result[c][i] = static_cast<float>(samples[block][index]) / 32768.0F;
            } else {
                throw std::invalid_argument("channelsOf reads float32 and int16 buffers only");
            }
        }
    }
    return result;
}

std::shared_ptr<CMSampleBuffer> makeSampleBuffer(const Channels& channels, double sampleRate, AVAudioCommonFormat format,
                                                 bool interleaved) {
    // Reuses the layOut blocks and the format's stream description, so the bytes match those of
    // makePCMBuffer for the same arguments.
    auto audioFormat = AVAudioFormat::make(format, sampleRate, static_cast<std::uint32_t>(channels.size()), interleaved);
    if (!audioFormat) {
        throw std::invalid_argument("no format for this sample buffer");
    }
    return CMSampleBuffer::make(audioFormat->streamDescription(), layOut(channels, format, interleaved));
}

}  // namespace Tervane::Testing
