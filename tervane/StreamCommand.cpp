#include "StreamCommand.hpp"

#include "ModelSet.hpp"
#include "ToolError.hpp"
#include "TranscribeCommand.hpp"

#include <Tervane/ASR/AsrModels.hpp>
#include <Tervane/ASR/Streaming/StreamingAsrConfig.hpp>
#include <Tervane/ASR/Streaming/StreamingAsrManager.hpp>
#include <Tervane/Platform/AVAudioFile.hpp>
#include <Tervane/Platform/AVAudioFormat.hpp>
#include <Tervane/Platform/AVAudioPCMBuffer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace TervaneTool {

using namespace Tervane;

namespace {

/// Samples per buffer handed to the recogniser: 100 ms, small enough to feel live.
constexpr AVAudioFrameCount blockFrames = 1600;

/// Writes what is new on standard output. Confirmed text only grows; on a terminal the
/// volatile text follows it, dimmed, and is wiped before the next write.
class LivePrinter {
public:
    LivePrinter() : terminal_(::isatty(STDOUT_FILENO) == 1) {}

    void show(const std::string& confirmed, const std::string& volatileText) {
        const std::lock_guard lock(mutex_);
        wipeVolatile();
        appendConfirmed(confirmed);
        if (terminal_ && !volatileText.empty()) {
            shownVolatile_ = (printed_.empty() ? "" : " ") + volatileText;
            std::fputs(("\033[s\033[2m" + shownVolatile_ + "\033[0m").c_str(), stdout);
        }
        std::fflush(stdout);
    }

    void finish(const std::string& finalText) {
        const std::lock_guard lock(mutex_);
        wipeVolatile();
        appendConfirmed(finalText);
        if (!printed_.empty()) {
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
    }

private:
    void wipeVolatile() {
        if (!shownVolatile_.empty()) {
            std::fputs("\033[u\033[J", stdout);
            shownVolatile_.clear();
        }
    }

    /// Prints the part of `text` past what is already out. Confirmed text is only appended
    /// to, so a text that does not start with the printed one is printed from where they part.
    void appendConfirmed(const std::string& text) {
        std::size_t common = 0;
        while (common < text.size() && common < printed_.size() && text[common] == printed_[common]) {
            ++common;
        }
        if (common < printed_.size()) {
            return;  // never take back what is printed
        }
        const std::string added = text.substr(common);
        std::fputs(added.c_str(), stdout);
        printed_ = text;
    }

    bool terminal_;
    std::mutex mutex_;
    std::string printed_;
    std::string shownVolatile_;
};

// Audio read ahead of the recogniser. A file or a pipe is read faster than it is recognised;
// beyond this the reading waits, so memory stays flat however long the input.
constexpr double maxQueuedSeconds = 30;

std::shared_ptr<AVAudioFormat> recognitionFormat() {
    return AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
}

/// Raw 16 kHz mono little-endian 16-bit samples from standard input, in blocks.
void feedRawStandardInput(StreamingAsrManager& manager) {
    const std::shared_ptr<AVAudioFormat> format = recognitionFormat();
    std::vector<unsigned char> bytes(blockFrames * 2);
    std::size_t filled = 0;
    while (true) {
        const ssize_t count = ::read(STDIN_FILENO, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw ToolError(std::string("cannot read standard input: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(count);
        const bool ended = count == 0;
        const std::size_t frames = filled / 2;
        if (frames > 0 && (ended || filled == bytes.size())) {
            std::shared_ptr<AVAudioPCMBuffer> buffer = AVAudioPCMBuffer::make(format, blockFrames);
            float* samples = buffer->floatChannelData()[0];
            for (std::size_t i = 0; i < frames; ++i) {
                const auto value = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
                samples[i] = static_cast<float>(value) / 32768.0F;
            }
            buffer->setFrameLength(static_cast<AVAudioFrameCount>(frames));
            manager.streamAudio(std::move(buffer));
            manager.waitForQueuedAudioBelow(maxQueuedSeconds);
            filled = 0;
        }
        if (ended) {
            return;
        }
    }
}

/// Any file FFmpeg reads (standard input too, as /dev/stdin), in 20 ms blocks of its own
/// format, as a live source delivers them; the recogniser converts them.
void feedFile(StreamingAsrManager& manager, const std::filesystem::path& path) {
    AVAudioFile file(path);
    const std::shared_ptr<AVAudioFormat> format = file.processingFormat();
    const auto block = std::max<AVAudioFrameCount>(1, static_cast<AVAudioFrameCount>(format->sampleRate() / 50));
    while (true) {
        std::shared_ptr<AVAudioPCMBuffer> buffer = AVAudioPCMBuffer::make(format, block);
        file.read(*buffer);
        if (buffer->frameLength() == 0) {
            return;
        }
        manager.streamAudio(std::move(buffer));
        manager.waitForQueuedAudioBelow(maxQueuedSeconds);
    }
}

}  // namespace

CLI::App* addStreamCommand(CLI::App& app, StreamOptions& options) {
    CLI::App* command = app.add_subcommand("stream", "Transcribe live audio as it arrives");
    command->add_option("AUDIO", options.input, "An audio file, or - for standard input (the default)");
    command->add_option("--stdin-format", options.inputFormat,
                        "Standard input: s16le (raw 16 kHz mono 16-bit PCM, the default) or auto (any container)")
        ->check(CLI::IsMember({"s16le", "auto"}));
    command->add_option("--preset", options.preset, "Window settings: default (15 s) or streaming (11 s, sooner text)")
        ->check(CLI::IsMember({"default", "streaming"}));
    addModelOptions(*command, options.models, options.threads);
    return command;
}

int runStream(const StreamOptions& options) {
    applyThreads(options.threads);
    const ModelDirectories directories = locateModels(options.models, false);
    const auto manager = std::make_shared<StreamingAsrManager>(
        options.preset == "streaming" ? StreamingAsrConfig::streaming() : StreamingAsrConfig::defaultConfig());
    manager->start(loadAsrModels(directories.asr), AudioSource::microphone);

    LivePrinter printer;
    StreamingTranscriptionUpdates updates = manager->transcriptionUpdates();
    std::jthread listener([&printer, &manager, &updates] {
        while (updates.next()) {
            printer.show(manager->confirmedTranscript(), manager->volatileTranscript());
        }
    });

    try {
        if (options.input == "-" && options.inputFormat == "s16le") {
            feedRawStandardInput(*manager);
        } else {
            feedFile(*manager, options.input == "-" ? std::filesystem::path("/dev/stdin")
                                                    : std::filesystem::path(options.input));
        }
    } catch (...) {
        manager->cancel();
        throw;
    }
    const std::string finalText = manager->finish();
    listener.join();
    printer.finish(finalText);
    return 0;
}

}  // namespace TervaneTool
