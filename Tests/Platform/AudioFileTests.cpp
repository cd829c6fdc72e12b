/*
 * Exercises AVAudioFile end to end. Fixtures write tone, noise or speech files of each container
 * and codec into a temporary directory. The tests open them, read them back through readAll in
 * blocks, and compare samples, lengths, formats and frame positions with what was written. Failure
 * tests check the AVAudioFileError kind, description and path for missing, unreadable, non-audio,
 * truncated and damaged inputs. CapturedStandardError and the log capture together check that
 * decoder chatter reaches the application log at debug level and never the process's standard
 * error.
 */
#include "Support/AudioFixtures.hpp"
#include "Support/CapturingLogSink.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <Tervane/Platform/AVAudioFile.hpp>
#include <Tervane/Shared/AppLogger.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Tervane {
namespace {

using Testing::AudioFileKind;
using Testing::Channels;
using ::testing::HasSubstr;

/// Reads the rest of a file in blocks of `blockFrames`, checking the position as it goes.
Channels readAll(AVAudioFile& file, AVAudioFrameCount blockFrames) {
    // The buffer is made once in the file's processing format and refilled by every read, so its
    // capacity, not the file, bounds each block.
    const auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), blockFrames);
    // One vector per channel is made up front, so a file with zero frames still yields
    // channelCount empty vectors rather than an empty Channels.
    Channels result(file.processingFormat()->channelCount());
    for (;;) {
        // Every read must advance the position by exactly the frames it delivered. That includes
        // the final read that returns nothing, where the position must stay put.
        const AVAudioFramePosition before = file.framePosition();
        file.read(*buffer);
        EXPECT_EQ(file.framePosition(), before + buffer->frameLength());
        // A read of zero frames is the only end signal used here. A short but non-empty block is
        // appended and the loop reads again.
        if (buffer->frameLength() == 0) {
            return result;
        }
        const Channels block = Testing::channelsOf(*buffer);
        for (std::size_t c = 0; c < result.size(); ++c) {
            result[c].insert(result[c].end(), block[c].begin(), block[c].end());
        }
    }
}

/// Normalised correlation of two signals over their common length.
double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    // The sums are kept in double so that long float signals keep their precision.
    double ab = 0;
    double aa = 0;
    double bb = 0;
    // Samples past the shorter signal are ignored, so a decode that adds or drops a few trailing
    // frames can still be compared.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        ab += double{a[i]} * b[i];
        aa += double{a[i]} * a[i];
        bb += double{b[i]} * b[i];
    }
    // The result is the cosine of the angle between the two signals. It is 1 for identical
    // waveforms at any positive gain and near 0 for unrelated ones; a delayed or distorted decode
    // lowers it.
    return ab / std::sqrt(aa * bb);
}

/// Everything written on file descriptor 2 while it lives.
class CapturedStandardError {
public:
    // The original descriptor 2 is duplicated before it is replaced, so restore can put it back.
    // Flushing stderr first sends anything already buffered to the real console instead of into
    // the capture.
    CapturedStandardError() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        std::fflush(stderr);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // Restores before closing, so descriptor 2 never points at a closed temporary file.
    ~CapturedStandardError() {
        restore();
        std::fclose(file_);
    }
    // Restores first, which flushes stderr and stops capturing. The text is therefore complete,
    // and nothing written afterwards is added. A second call reads the same file again from the
    // start.
    std::string text() {
        restore();
        std::string text;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) {
            text.push_back(static_cast<char>(c));
        }
        return text;
    }

private:
    // A saved_ of -1 marks the descriptor as already restored. This lets both text and the
    // destructor call restore, while the swap back happens only once.
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    // Temporary file that descriptor 2 is redirected to; std::tmpfile removes it when it is
    // closed.
    std::FILE* file_;
    // Duplicate of the original descriptor 2, or -1 once it has been put back.
    int saved_;
};

// Every container and codec opens in the processing format and yields its audio. A different
// tone per channel shows the channels stay in order.
class AudioFileKinds : public ::testing::TestWithParam<AudioFileKind> {};

// For every rate and channel count, writes a one-second file and checks three things: the
// processing format, that readAll returns exactly length() frames, and a per-kind expectation on
// the samples or the length.
TEST_P(AudioFileKinds, OpenWithTheProcessingFormatAndYieldTheirAudio) {
    const AudioFileKind kind = GetParam();
    TERVANE_SKIP_UNLESS_CAN_WRITE(kind);
    Testing::TemporaryDirectory directory;
    for (const double rate : {8000.0, 16000.0, 44100.0, 48000.0}) {
        for (const std::uint32_t channelCount : {1U, 2U}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channelCount) + " ch");
            Channels source;
            for (std::uint32_t c = 0; c < channelCount; ++c) {
                // Channel c gets a tone of 300 + 200c Hz, so stereo carries 300 Hz and 500 Hz, and
                // swapped channels would correlate poorly.
                source.push_back(Testing::tone(300.0 + 200.0 * c, 1.0, rate));
            }
            const auto path = Testing::writeAudioFile(directory.path(), "tone", kind, source, rate);
            AVAudioFile file(path);
            // Opus always decodes at 48 kHz.
            const double decodedRate = kind == AudioFileKind::oggOpus ? 48000 : rate;
            EXPECT_EQ(*file.processingFormat(),
                      *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, decodedRate, channelCount, false));
            // The tone lasts one second, so one second of decoded audio is decodedRate frames.
            const auto frames = static_cast<AVAudioFramePosition>(decodedRate);
            const AVAudioFramePosition length = file.length();
            const Channels decoded = readAll(file, 65536);
            // ASSERT rather than EXPECT, because the checks below index decoded by channel and
            // rely on this length.
            ASSERT_EQ(static_cast<AVAudioFramePosition>(decoded.front().size()), length);
            switch (kind) {
            // Float WAV must come back exactly. 16-bit WAV and FLAC match the source only after
            // the same rounding to 16-bit values.
            case AudioFileKind::wavFloat32: EXPECT_EQ(decoded, source); break;
            case AudioFileKind::wavInt16:
            case AudioFileKind::flac: EXPECT_EQ(decoded, Testing::quantizedToInt16(source)); break;
            case AudioFileKind::mp3:
            case AudioFileKind::oggOpus:
                // The encoder's delay and padding are trimmed: exactly one second comes back.
                EXPECT_EQ(length, frames);
                break;
            case AudioFileKind::m4aAac:
                // Trimmed at the start, but the end is padded to a whole 1024-frame packet.
                EXPECT_EQ(length, (frames + 1023) / 1024 * 1024);
                break;
            }
            // A sample-by-sample correlation only means something when no resampling happened.
            // Opus at 8, 16 or 44.1 kHz comes back at 48 kHz and is skipped here; at 48 kHz it is
            // checked like the rest.
            if (decodedRate == rate) {
                for (std::uint32_t c = 0; c < channelCount; ++c) {
                    EXPECT_GT(correlation(decoded[c], source[c]), 0.95) << "channel " << c;
                }
            }
        }
    }
}

// fileFormat reports how the audio is stored, unlike processingFormat. PCM kinds are told apart by
// their common format, compressed kinds by the format ID of the stream description.
TEST_P(AudioFileKinds, StateHowTheyStoreTheirAudio) {
    const AudioFileKind kind = GetParam();
    TERVANE_SKIP_UNLESS_CAN_WRITE(kind);
    Testing::TemporaryDirectory directory;
    const auto path = Testing::writeAudioFile(directory.path(), "tone", kind, {Testing::tone(440, 0.1, 48000)}, 48000);
    const AVAudioFile file(path);
    const AVAudioFormat& stored = *file.fileFormat();
    EXPECT_EQ(stored.sampleRate(), 48000);
    EXPECT_EQ(stored.channelCount(), 1U);
    switch (kind) {
    case AudioFileKind::wavInt16: EXPECT_EQ(stored.commonFormat(), AVAudioCommonFormat::pcmFormatInt16); break;
    case AudioFileKind::wavFloat32: EXPECT_EQ(stored.commonFormat(), AVAudioCommonFormat::pcmFormatFloat32); break;
    case AudioFileKind::flac: EXPECT_EQ(stored.streamDescription().mFormatID, kAudioFormatFLAC); break;
    case AudioFileKind::mp3: EXPECT_EQ(stored.streamDescription().mFormatID, kAudioFormatMPEGLayer3); break;
    case AudioFileKind::oggOpus: EXPECT_EQ(stored.streamDescription().mFormatID, kAudioFormatOpus); break;
    case AudioFileKind::m4aAac: EXPECT_EQ(stored.streamDescription().mFormatID, kAudioFormatMPEG4AAC); break;
    }
}

// Every kind runs both parameterised tests, each named by kindName so a failure shows its kind.
INSTANTIATE_TEST_SUITE_P(AudioFile, AudioFileKinds,
                         ::testing::Values(AudioFileKind::wavInt16, AudioFileKind::wavFloat32, AudioFileKind::flac,
                                           AudioFileKind::mp3, AudioFileKind::oggOpus, AudioFileKind::m4aAac),
                         [](const auto& kindInfo) { return Testing::kindName(kindInfo.param); });

// Only the lossless kinds are used. Any block size, from a single frame to more than the file's
// 22050 frames, must yield identical samples and leave the position at the length.
TEST(AudioFile, ReadsInAnyBlockSizeReassembleTheFile) {
    Testing::TemporaryDirectory directory;
    // 0.5 s at 44100 Hz is 22050 frames per channel.
    const Channels source = {Testing::noise(0.5, 44100, 0.5F, 1), Testing::noise(0.5, 44100, 0.5F, 2)};
    for (const AudioFileKind kind : {AudioFileKind::wavFloat32, AudioFileKind::flac}) {
        if (!Testing::canWrite(kind)) {
            continue;
        }
        const auto path = Testing::writeAudioFile(directory.path(), "noise", kind, source, 44100);
        // FLAC here holds 16-bit samples, so its reference is the source rounded to 16 bits.
        const Channels expected = kind == AudioFileKind::flac ? Testing::quantizedToInt16(source) : source;
        for (const AVAudioFrameCount block : {1U, 1000U, 4096U, 65536U, 100000U}) {
            SCOPED_TRACE(Testing::kindName(kind) + ", blocks of " + std::to_string(block));
            // A fresh file per block size, so each pass starts at frame 0.
            AVAudioFile file(path);
            EXPECT_EQ(readAll(file, block), expected);
            EXPECT_EQ(file.length(), 22050);
            EXPECT_EQ(file.framePosition(), 22050);
        }
    }
}

// 0.1 s at 16000 Hz gives 1600 frames, read through a buffer that holds only 1000.
TEST(AudioFile, ReadsAtMostTheFrameCountAndTheCapacity) {
    Testing::TemporaryDirectory directory;
    const Channels source = {Testing::noise(0.1, 16000)};
    const auto path = directory / "noise.wav";
    // Float32 encoding, so the gathered samples can be compared exactly with the source.
    Testing::writeWav(path, source, 16000, Testing::WavEncoding::float32);
    AVAudioFile file(path);
    const auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), 1000);
    std::vector<float> gathered;
    // Keeps only frameLength frames, the part of the buffer this read filled.
    const auto readAndKeep = [&](AVAudioFrameCount frameCount) {
        file.read(*buffer, frameCount);
        const float* samples = buffer->floatChannelData()[0];
        gathered.insert(gathered.end(), samples, samples + buffer->frameLength());
        return buffer->frameLength();
    };
    EXPECT_EQ(readAndKeep(333), 333U);
    EXPECT_EQ(readAndKeep(5000), 1000U);  // no more than the capacity
    EXPECT_EQ(file.framePosition(), 1333);
    // After 1333 frames, the first 777-frame request returns the remaining 267 (1333 + 267 =
    // 1600). The next request returns 0 and ends the loop.
    while (readAndKeep(777) != 0) {
    }
    EXPECT_EQ(gathered, source.front());
    EXPECT_EQ(readAndKeep(777), 0U);  // and so on at the end
    EXPECT_EQ(file.framePosition(), 1600);
}

// The buffer's rate differs from the file's 44100 Hz processing rate. The read must throw rather
// than convert, and the description names the buffer's format.
TEST(AudioFile, ReadingIntoAnotherFormatFails) {
    Testing::TemporaryDirectory directory;
    const auto path = directory / "tone.wav";
    Testing::writeWav(path, {Testing::tone(440, 0.1, 44100)}, 44100);
    AVAudioFile file(path);
    const auto wrongRate = AVAudioPCMBuffer::make(AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false), 100);
    try {
        file.read(*wrongRate);
        FAIL() << "read into a 16 kHz buffer";
    } catch (const AVAudioFileError& error) {
        EXPECT_EQ(error.kind(), AVAudioFileError::Kind::bufferFormatMismatch);
        EXPECT_THAT(error.description(), HasSubstr("1 ch, 16000 Hz"));
    }
    // The failed read consumed no frames.
    EXPECT_EQ(file.framePosition(), 0);
}

// Each bad path must fail in the constructor with the expected kind. The description must quote
// the path and give the reason, and error.path() must return the path.
TEST(AudioFile, FilesThatAreNotAudioFailAtOpenNamingThemselves) {
    Testing::TemporaryDirectory directory;
    std::ofstream(directory / "notes.txt") << "Meeting notes: nothing here is audio.\n";
    std::ofstream(directory / "notes.nfo") << "FFmpeg reads this as a video of text.\n";
    // A zero-byte file with an audio extension is still not a media file.
    std::ofstream(directory / "empty.wav");
    std::ofstream(directory / "fake.mp3") << "not an mp3 at all, only text\n";
    struct Case {
        std::filesystem::path path;
        AVAudioFileError::Kind kind;
        std::string reason;
    };
    // The .nfo file opens as media but has no audio stream, so it alone expects noAudioStream.
    const Case cases[] = {
        {directory / "missing.wav", AVAudioFileError::Kind::openFailed, "No such file or directory"},
        {directory.path(), AVAudioFileError::Kind::openFailed, "Is a directory"},
        {directory / "notes.txt", AVAudioFileError::Kind::openFailed, "not a media file"},
        {directory / "notes.nfo", AVAudioFileError::Kind::noAudioStream, "no audio stream"},
        {directory / "empty.wav", AVAudioFileError::Kind::openFailed, "not a media file"},
        {directory / "fake.mp3", AVAudioFileError::Kind::openFailed, "not a media file"},
    };
    // Descriptor 2 is captured across every open, so anything a decoding library writes straight
    // to it is caught.
    CapturedStandardError standardError;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            AVAudioFile file(c.path);
            ADD_FAILURE() << "opened";
        } catch (const AVAudioFileError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_THAT(error.description(), HasSubstr("\"" + c.path.string() + "\""));
            EXPECT_THAT(error.description(), HasSubstr(c.reason));
            EXPECT_EQ(error.path(), c.path);
        }
    }
    EXPECT_EQ(standardError.text(), "");  // FFmpeg's doubts about the text files went to the log
}

TEST(AudioFile, AHeaderDeclaringGigabytesIsRefusedWithoutAllocatingThem) {
    // A WAV of 111 bytes whose INFO chunk claims almost 4 GB (found by fuzzing): the WAV reader
    // zeroed a 1.9 GB block for the tag before it found the file too short.
    const std::filesystem::path file =
        std::filesystem::path(TERVANE_SOURCE_DIR) / "Tests/Fuzz/Regressions/AudioFileFuzzer/wav-info-chunk-of-4-gb";
    // Confirms that the regression file is the 111-byte one described above.
    ASSERT_EQ(std::filesystem::file_size(file), 111U);
    // ru_maxrss is the peak resident size, in kilobytes on Linux. A peak never falls, so the
    // difference measures how far opening this file raised it.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_THROW(AVAudioFile{file}, AVAudioFileError);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // 256 * 1024 kB is 256 MB, far below the 1.9 GB the header would have cost.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024) << "peak resident memory grew (kB)";
}

TEST(AudioFile, AnUnreadableFileFailsWithTheSystemsReason) {
    // Root ignores permission bits, so the open would succeed.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    Testing::TemporaryDirectory directory;
    const auto path = directory / "locked.wav";
    Testing::writeWav(path, {Testing::tone(440, 0.1, 16000)}, 16000);
    // With no permission bits at all, opening for reading fails with EACCES.
    std::filesystem::permissions(path, std::filesystem::perms::none);
    try {
        AVAudioFile file(path);
        FAIL() << "opened";
    } catch (const AVAudioFileError& error) {
        EXPECT_EQ(error.errorNumber(), EACCES);
        // The whole text is fixed: the prefix, the quoted path, and the system's message for the
        // error number.
        EXPECT_EQ(error.description(), "could not open audio file \"" + path.string() + "\": Permission denied");
    }
}

TEST(AudioFile, AFileWithoutFramesIsEmpty) {
    Testing::TemporaryDirectory directory;
    const auto path = directory / "empty.wav";
    // One channel with no frames.
    Testing::writeWav(path, Channels{{}}, 16000);
    AVAudioFile file(path);
    EXPECT_EQ(file.length(), 0);
    // The first read returns nothing, so readAll yields the single empty channel.
    EXPECT_EQ(readAll(file, 4096), Channels{{}});
}

TEST(AudioFile, ATruncatedWavYieldsWhatItHolds) {
    Testing::TemporaryDirectory directory;
    const auto path = directory / "cut.wav";
    const Channels source = {Testing::noise(1.0, 16000)};
    Testing::writeWav(path, source, 16000);
    // The header still promises 16000 frames; 10000 and half a frame remain.
    std::filesystem::resize_file(path, 44 + 20001);
    AVAudioFile file(path);
    EXPECT_EQ(file.length(), 10000);
    const Channels decoded = readAll(file, 4096);
    // The test writes with writeWav's default encoding and compares against the source rounded to
    // 16 bits; the first 10000 of those frames must survive.
    const Channels expected = Testing::quantizedToInt16(source);
    EXPECT_EQ(decoded.front(), std::vector<float>(expected.front().begin(), expected.front().begin() + 10000));
}

// Damage in the middle of a compressed file costs the packets it hits, not the rest of the file,
// and FFmpeg's complaints go to the log, never to the console.
TEST(AudioFile, DamagedPacketsAreSkippedQuietly) {
    Testing::TemporaryDirectory directory;
    // Compressed kinds, which decode each packet separately.
    for (const AudioFileKind kind : {AudioFileKind::mp3, AudioFileKind::flac, AudioFileKind::m4aAac}) {
        if (!Testing::canWrite(kind)) {
            continue;
        }
        SCOPED_TRACE(Testing::kindName(kind));
        // 3 s at 44100 Hz is 132300 frames per channel.
        const auto path = Testing::writeAudioFile(directory.path(), "damaged", kind,
                                                  {Testing::tone(440, 3.0, 44100), Testing::tone(660, 3.0, 44100)}, 44100);
        {
            // The stream closes at the end of this block, flushing the garbage before the file is
            // opened for decoding.
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            // Garbage lands in the middle of the file, away from the headers at the start.
            file.seekp(static_cast<std::streamoff>(std::filesystem::file_size(path) / 2));
            // A fixed seed makes the damage the same on every run; put keeps only the low byte of
            // each 32-bit value.
            std::mt19937 garbage(7);
            for (int i = 0; i < 2000; ++i) {
                file.put(static_cast<char>(garbage()));
            }
        }
        // Both captures start before the open, so complaints made while opening are caught as well
        // as those made while reading.
        Testing::LogCapture log;
        CapturedStandardError standardError;
        AVAudioFile file(path);
        const Channels decoded = readAll(file, 65536);
        EXPECT_EQ(standardError.text(), "");
        // 2000 bytes hold well under a tenth of the three seconds.
        EXPECT_GT(decoded.front().size(), 132300 * 9 / 10);
        EXPECT_LT(decoded.front().size(), 132300);
        const auto entries = log->entries();
        // The wrapper itself must warn under its own category.
        const auto warned = std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.category == "AVAudioFile" && entry.level == AppLogger::Level::warning &&
                   entry.message.find("skipped a damaged packet") != std::string::npos;
        });
        EXPECT_TRUE(warned);
        // Decoder library messages must reach the log under "FFmpeg", at least one of them, and
        // all at debug level.
        const auto ffmpegEntries = std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.category == "FFmpeg";
        });
        EXPECT_GT(ffmpegEntries, 0);
        for (const auto& entry : entries) {
            if (entry.category == "FFmpeg") {
                EXPECT_EQ(entry.level, AppLogger::Level::debug) << entry.message;
            }
        }
    }
}

// Real speech rather than synthetic tones; the speech engine's WAV is read at its own 22050 Hz
// mono.
TEST(AudioFile, OpensSynthesisedSpeech) {
    if (!Testing::canSpeak()) {
        GTEST_SKIP() << "espeak-ng is not installed";
    }
    Testing::TemporaryDirectory directory;
    const auto path = directory / "speech.wav";
    Testing::writeSpeechWav(path, "The quick brown fox jumps over the lazy dog.");
    AVAudioFile file(path);
    EXPECT_EQ(file.processingFormat()->sampleRate(), 22050);
    EXPECT_EQ(file.processingFormat()->channelCount(), 1U);
    const Channels decoded = readAll(file, 65536);
    EXPECT_EQ(static_cast<AVAudioFramePosition>(decoded.front().size()), file.length());
    EXPECT_GT(decoded.front().size(), 22050U);  // more than a second of speech
    // A peak above 0.1 shows the samples are not silence.
    EXPECT_GT(*std::max_element(decoded.front().begin(), decoded.front().end()), 0.1F);
}

}  // namespace
}  // namespace Tervane
