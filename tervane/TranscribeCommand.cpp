/*
 * Implements the "transcribe" subcommand and the model-loading helpers that other commands share.
 * runTranscribe first checks the options and creates the output directory, then loads the models
 * once. For each file it resamples the audio, transcribes it (with diarization unless turned off)
 * while feeding stage progress to a TerminalProgress, and renders every chosen format to files or
 * to standard output. An exception on one file is reported and sets status 1, and the loop goes on
 * to the next file.
 */
#include "TranscribeCommand.hpp"

#include "HtmlReport.hpp"
#include "ModelSet.hpp"
#include "TerminalProgress.hpp"
#include "ToolError.hpp"

#include <Tervane/Audio/AudioConverter.hpp>
#include <Tervane/Platform/Error.hpp>
#include <Tervane/Platform/FileReplacement.hpp>
#include <Tervane/Transcript/TranscriptWriters.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace TervaneTool {

namespace fs = std::filesystem;
using namespace Tervane;

namespace {

// "all" anywhere in the list returns every format, whatever names come before or after it.
// Otherwise duplicates are dropped in first-seen order, so "srt,txt,srt" yields srt then txt.
std::vector<TranscriptFormat> chosenFormats(const std::vector<std::string>& names) {
    std::vector<TranscriptFormat> formats;
    for (const std::string& name : names) {
        if (name == "all") {
            return TranscriptWriters::allFormats();
        }
        const std::optional<TranscriptFormat> format = TranscriptWriters::parse(name);
        if (!format) {
            throw ToolError("unknown format \"" + name + "\"");
        }
        if (std::find(formats.begin(), formats.end(), *format) == formats.end()) {
            formats.push_back(*format);
        }
    }
    return formats;
}

// rttm gets the audio file's stem as its recording name. html gets the output directory, or the
// current directory when printing to standard output. The trailing return covers a value outside
// the listed enumerators.
std::string render(TranscriptFormat format, const Transcript& transcript, const fs::path& audio,
                   const std::optional<fs::path>& outputDirectory) {
    switch (format) {
    case TranscriptFormat::txt: return TranscriptWriters::text(transcript);
    case TranscriptFormat::json: return TranscriptWriters::json(transcript);
    case TranscriptFormat::srt: return TranscriptWriters::srt(transcript);
    case TranscriptFormat::vtt: return TranscriptWriters::vtt(transcript);
    case TranscriptFormat::tsv: return TranscriptWriters::tsv(transcript);
    case TranscriptFormat::rttm: return TranscriptWriters::rttm(transcript, audio.stem().string());
    case TranscriptFormat::html:
        return HtmlReport::render(transcript, audio, outputDirectory.value_or(fs::current_path()));
    }
    return {};
}

// The library's FileError is rethrown as a ToolError carrying the same message.
void writeFile(const fs::path& path, const std::string& bytes) {
    try {
        replaceFileContents(path, bytes);
    } catch (const FileError& failure) {
        throw ToolError(failure.what());
    }
}

}  // namespace

// --models must name an existing directory, and --threads must be positive.
void addModelOptions(CLI::App& command, std::optional<fs::path>& models, std::optional<int>& threads) {
    command.add_option("--models", models, "Folder with asr/ and diarizer/ (default: the shipped set, else the cache)")
        ->check(CLI::ExistingDirectory);
    command.add_option("--threads", threads, "Threads for the model runtime")->check(CLI::PositiveNumber);
}

// The final argument 1 overwrites any OMP_NUM_THREADS already set. Without --threads the
// environment is left untouched.
void applyThreads(const std::optional<int>& threads) {
    if (threads) {
        // The runtime reads this when it starts, on the first model load.
        ::setenv("OMP_NUM_THREADS", std::to_string(*threads).c_str(), 1);
    }
}

// When diarization is requested but no diarizer is found, this throws before any file is read, so
// nothing is partly transcribed.
std::unique_ptr<ModelSet> loadModels(const std::optional<fs::path>& root, const std::optional<int>& threads,
                                     bool diarize) {
    applyThreads(threads);
    auto models = std::make_unique<ModelSet>(locateModels(root, diarize));
    if (diarize && !models->canDiarize()) {
        throw ToolError("no diarization models found: pass --models DIR (with diarizer/), or --no-diarize");
    }
    return models;
}

CLI::App* addTranscribeCommand(CLI::App& app, TranscribeOptions& options) {
    CLI::App* command = app.add_subcommand("transcribe", "Transcribe recordings, with who spoke when");
    command->add_option("AUDIO", options.files, "Audio files (any format FFmpeg reads)")->required();
    command->add_option("-f,--format", options.formats, "txt, json, srt, vtt, tsv, rttm, html or all (comma-separated)")
        ->delimiter(',')
        ->check(CLI::IsMember({"txt", "json", "srt", "vtt", "tsv", "rttm", "html", "all"}));
    command->add_option("-o,--output-dir", options.outputDirectory,
                        "Write FILE-STEM.FORMAT files here instead of printing to standard output");
    CLI::Option* speakers =
        command->add_option("--speakers", options.speakers, "Exact number of speakers")->check(CLI::PositiveNumber);
    CLI::Option* minSpeakers =
        command->add_option("--min-speakers", options.minSpeakers, "At least this many speakers")
            ->check(CLI::PositiveNumber);
    CLI::Option* maxSpeakers =
        command->add_option("--max-speakers", options.maxSpeakers, "At most this many speakers")
            ->check(CLI::PositiveNumber);
    CLI::Option* noDiarize = command->add_flag("--no-diarize", options.noDiarize, "Transcribe without speakers");
    // --speakers excludes the range bounds, and --no-diarize excludes all three speaker-count
    // options.
    speakers->excludes(minSpeakers)->excludes(maxSpeakers);
    noDiarize->excludes(speakers)->excludes(minSpeakers)->excludes(maxSpeakers);
    addModelOptions(*command, options.models, options.threads);
    return command;
}

int runTranscribe(const TranscribeOptions& options) {
    const std::vector<TranscriptFormat> formats = chosenFormats(options.formats);
    // Standard output can carry only one format, because several would run together in one stream.
    if (!options.outputDirectory && formats.size() > 1) {
        throw ToolError("several formats need -o DIR");
    }
    // This is checked only when both bounds are given, and before any model is loaded, so a bad
    // range fails fast.
    if (options.minSpeakers && options.maxSpeakers && *options.minSpeakers > *options.maxSpeakers) {
        throw ToolError("--min-speakers must not exceed --max-speakers");
    }
    if (options.outputDirectory) {
        std::error_code error;
        // create_directories does not fail when the directory already exists. The error_code form
        // turns a real failure into a ToolError.
        fs::create_directories(*options.outputDirectory, error);
        if (error) {
            throw ToolError("cannot create " + options.outputDirectory->string() + ": " + error.message());
        }
    }
    const bool diarize = !options.noDiarize;
    // The progress line is created before models load, and its destructor clears any line left
    // drawn.
    TerminalProgress progress;
    const std::unique_ptr<ModelSet> loaded = loadModels(options.models, options.threads, diarize);
    ModelSet& models = *loaded;

    // Options left unset stay empty in the speaker count passed to models.transcribe.
    OfflineDiarizerConfig::SpeakerCount speakers;
    speakers.numSpeakers = options.speakers;
    speakers.minSpeakers = options.minSpeakers;
    speakers.maxSpeakers = options.maxSpeakers;

    const AudioConverter converter;
    int status = 0;
    for (const std::string& file : options.files) {
        const fs::path audio(file);
        try {
            // Shows "NAME: loading" while the file is decoded and resampled, until the first stage
            // update.
            progress.begin(audio.filename().string());
            const std::vector<float> samples = converter.resampleAudioFile(audio);
            const ModelSet::Outcome outcome =
                models.transcribe(samples, diarize, speakers,
                                  [&progress](const std::string& stage, std::int64_t done, std::int64_t total) {
                                      progress.update(stage, done, total);
                                  });
            // The line is cleared before any warning or output, so they start on a clean line
            // rather than after the status text.
            progress.clear();
            // A diarization failure is reported but not fatal: the transcript is still written and
            // status stays unchanged.
            if (outcome.diarizationFailure) {
                std::cerr << "tervane: " << file << ": speaker diarization failed: " << *outcome.diarizationFailure
                          << '\n';
            }
            for (const TranscriptFormat format : formats) {
                const std::string text = render(format, outcome.transcript, audio, options.outputDirectory);
                if (options.outputDirectory) {
                    // The file name is the audio stem plus the format name, so talk.wav with srt
                    // becomes DIR/talk.srt.
                    writeFile(*options.outputDirectory /
                                  (audio.stem().string() + "." + std::string(TranscriptWriters::name(format))),
                              text);
                } else {
                    // Flushing per format means each file's output is out before the next file's
                    // work starts.
                    std::cout << text << std::flush;
                }
            }
        } catch (const std::exception& failure) {
            // Formats already written for this file before the exception are left in place.
            progress.clear();
            std::cerr << "tervane: " << file << ": " << failure.what() << '\n';
            status = 1;
        }
    }
    return status;
}

}  // namespace TervaneTool
