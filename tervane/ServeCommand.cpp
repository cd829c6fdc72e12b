/*
 * Runs an HTTP server that transcribes uploaded audio with an OpenAI-compatible request and
 * response shape. A POST is checked by parseRequest before anything is decoded, the upload is
 * written to a temporary file for AudioConverter, and the samples go to one shared ModelSet under
 * a mutex, since it handles one recording at a time; the transcript is then written in the
 * requested format. Client mistakes travel as RequestError and become 4xx bodies, other exceptions
 * become a 500, both in sendError's JSON shape. StopOnSignal turns SIGINT or SIGTERM into
 * server.stop() through a pipe, so listening returns and runServe can exit.
 */
#include "ServeCommand.hpp"

#include "ModelSet.hpp"
#include "ToolError.hpp"
#include "TranscribeCommand.hpp"

#include <Tervane/Audio/AudioConverter.hpp>
#include <Tervane/Transcript/TranscriptWriters.hpp>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace TervaneTool {

namespace fs = std::filesystem;
using namespace Tervane;
using Json = nlohmann::ordered_json;

namespace {

/// A request the client must change: its status and the message of the error body.
struct RequestError {
    int status;
    std::string message;
    // Name of the offending form field; empty becomes a null param in the body.
    std::string param;
};

void sendError(httplib::Response& response, int status, const std::string& message, const std::string& param = {}) {
    // The error shape OpenAI-compatible clients read.
    const Json body{{"error",
                     {{"message", message},
                      {"type", status >= 500 ? "server_error" : "invalid_request_error"},
                      {"param", param.empty() ? Json(nullptr) : Json(param)},
                      {"code", nullptr}}}};
    response.status = status;
    // Compact output with non-ASCII kept; the replace handler substitutes invalid UTF-8, as from
    // an exception message, instead of throwing while an error is being reported.
    response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// A segment without a speaker gets JSON null rather than an empty string.
Json optionalSpeaker(const std::optional<std::string>& speaker) { return speaker ? Json(*speaker) : Json(nullptr); }

std::string verboseJson(const Transcript& transcript, bool withSegments, bool withWords) {
    // Task, duration rounded to milliseconds, plain text and the speaker list are always present;
    // segments and words are added only on request.
    Json document{{"task", "transcribe"},
                  {"duration", TranscriptWriters::roundedToMilliseconds(transcript.duration)},
                  {"text", TranscriptWriters::plainText(transcript)},
                  {"speakers", transcript.speakers}};
    if (withSegments) {
        Json segments = Json::array();
        for (std::size_t index = 0; index < transcript.segments.size(); ++index) {
            const TranscriptSegment& segment = transcript.segments[index];
            // Segment ids are positions in the transcript, starting at 0.
            segments.push_back(Json{{"id", index},
                                    {"start", TranscriptWriters::roundedToMilliseconds(segment.start)},
                                    {"end", TranscriptWriters::roundedToMilliseconds(segment.end)},
                                    {"text", segment.text},
                                    {"speaker", optionalSpeaker(segment.speaker)}});
        }
        document["segments"] = std::move(segments);
    }
    if (withWords) {
        document["words"] = TranscriptWriters::wordRecords(transcript);
    }
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

/// What the request asks for, checked before any audio is decoded.
struct TranscriptionRequest {
    std::string responseFormat = "json";
    bool segments = false;
    bool words = false;
};

std::vector<std::string> fieldValues(const httplib::Request& request, const std::string& name) {
    std::vector<std::string> values;
    // Multipart fields sit in a multimap, so a field sent several times yields every value, in
    // request order.
    const auto [first, last] = request.files.equal_range(name);
    for (auto field = first; field != last; ++field) {
        values.push_back(field->second.content);
    }
    return values;
}

TranscriptionRequest parseRequest(const httplib::Request& request) {
    // Checks stop at the first failure, so the reported param is that of the first problem found.
    if (!request.is_multipart_form_data()) {
        throw RequestError{400, "send the audio as multipart/form-data with a \"file\" field", "file"};
    }
    if (!request.has_file("file")) {
        throw RequestError{400, "no \"file\" field: send the audio as the multipart field \"file\"", "file"};
    }
    TranscriptionRequest parsed;
    if (request.has_file("response_format")) {
        parsed.responseFormat = request.get_file_value("response_format").content;
    }
    // Anything outside this set is rejected here, which lets the POST handler treat its last
    // format branch as vtt.
    static const std::set<std::string> formats{"json", "text", "srt", "vtt", "verbose_json"};
    if (formats.count(parsed.responseFormat) == 0) {
        throw RequestError{400,
                           "unknown response_format \"" + parsed.responseFormat +
                               "\": use json, text, srt, vtt or verbose_json",
                           "response_format"};
    }
    // Both the bracketed array name and the plain name are accepted, bracketed values first;
    // repeats such as two "word" fields are harmless.
    std::vector<std::string> granularities = fieldValues(request, "timestamp_granularities[]");
    for (std::string& value : fieldValues(request, "timestamp_granularities")) {
        granularities.push_back(std::move(value));
    }
    for (const std::string& granularity : granularities) {
        if (granularity == "segment") {
            parsed.segments = true;
        } else if (granularity == "word") {
            parsed.words = true;
        } else {
            throw RequestError{400, "unknown timestamp granularity \"" + granularity + "\": use word or segment",
                               "timestamp_granularities[]"};
        }
    }
    // Segments unless only words were asked for, as clients expect of verbose_json.
    if (granularities.empty()) {
        parsed.segments = true;
    }
    return parsed;
}

/// The upload in a file of its own for the decoder, removed when done.
class UploadedFile {
public:
    // mkstemp replaces XXXXXX in place with a unique suffix and creates the file, so pattern then
    // holds the real path.
    explicit UploadedFile(const std::string& bytes) {
        const fs::path directory = fs::temp_directory_path();
        std::string pattern = (directory / "tervane-upload-XXXXXX").string();
        const int descriptor = ::mkstemp(pattern.data());
        if (descriptor < 0) {
            throw std::runtime_error("cannot store the upload in " + directory.string());
        }
        path_ = pattern;
        std::size_t written = 0;
        // write may store fewer bytes than asked, so the loop resumes at the offset reached; a
        // return of zero or less ends with an error.
        while (written < bytes.size()) {
            const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
            if (count <= 0) {
                ::close(descriptor);
                throw std::runtime_error("cannot store the upload in " + directory.string());
            }
            written += static_cast<std::size_t>(count);
        }
        ::close(descriptor);
    }
    // Not copyable, so only one destructor removes the file.
    UploadedFile(const UploadedFile&) = delete;
    UploadedFile& operator=(const UploadedFile&) = delete;
    ~UploadedFile() {
        std::error_code ignored;
        // Removal errors are ignored so the destructor never throws.
        fs::remove(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// Written by the signal handler, read by the thread that stops the server (a signal handler
/// may not call into the server, and libraries' threads may receive the signal).
int stopPipe[2] = {-1, -1};

extern "C" void requestStop(int) {
    // Only write is called here, which POSIX allows in a signal handler; any byte wakes the
    // waiter, and the write's result is discarded.
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
}

/// Stops `server` on SIGINT or SIGTERM, or when destroyed; the previous handlers return then.
class StopOnSignal {
public:
    explicit StopOnSignal(httplib::Server& server) {
        if (::pipe(stopPipe) != 0) {
            throw ToolError("cannot prepare for stop signals");
        }
        struct sigaction action {};
        action.sa_handler = requestStop;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets system calls interrupted by the signal in other threads resume instead
        // of failing with EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &previousInterrupt_);
        ::sigaction(SIGTERM, &action, &previousTerminate_);
        // server is captured by reference; runServe declares it before this object, so it outlives
        // the thread.
        waiter_ = std::thread([&server] {
            char byte = 0;
            // Retries only reads cut short by a signal; a byte, end of file or any other error all
            // lead to stop.
            while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
            server.stop();
        });
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;
    ~StopOnSignal() {
        // Writing the byte here wakes the waiter even when no signal came.
        requestStop(0);
        // Joining first means stop has run before the handlers are restored, and restoring them
        // before closing the pipe keeps a late signal from writing to a closed descriptor.
        waiter_.join();
        ::sigaction(SIGINT, &previousInterrupt_, nullptr);
        ::sigaction(SIGTERM, &previousTerminate_, nullptr);
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
    }

private:
    struct sigaction previousInterrupt_ {};
    struct sigaction previousTerminate_ {};
    std::thread waiter_;
};

}  // namespace

CLI::App* addServeCommand(CLI::App& app, ServeOptions& options) {
    CLI::App* command = app.add_subcommand(
        "serve", "Serve transcriptions over HTTP (POST /v1/audio/transcriptions, OpenAI-compatible; GET /health)");
    command->add_option("--host", options.host, "Address to listen on (default 127.0.0.1)");
    // 0 asks the system for a free port; runServe prints the one it got.
    command->add_option("--port", options.port, "Port to listen on (default 8080; 0 picks a free one)")
        ->check(CLI::Range(0, 65535));
    command->add_option("--max-upload-mb", options.maxUploadMegabytes, "Largest request accepted, in MB (default 200)")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 20));
    command->add_option("--timeout", options.timeoutSeconds,
                        "Seconds to wait for a client to send or take data (default 60)")
        ->check(CLI::PositiveNumber);
    command->add_flag("--no-diarize", options.noDiarize, "Transcribe without speakers");
    addModelOptions(*command, options.models, options.threads);
    return command;
}

int runServe(const ServeOptions& options) {
    const bool diarize = !options.noDiarize;
    // Models load before the server is set up, so a load failure ends the command before any port
    // is bound.
    const std::unique_ptr<ModelSet> models = loadModels(options.models, options.threads, diarize);
    // The models hold one recording's state at a time: requests take turns.
    std::mutex modelsInUse;
    const AudioConverter converter;

    httplib::Server server;
    // Megabytes to bytes: the default 200 gives 209,715,200; the cast comes first so the product
    // is computed in size_t.
    server.set_payload_max_length(static_cast<std::size_t>(options.maxUploadMegabytes) * 1024 * 1024);
    server.set_read_timeout(options.timeoutSeconds);
    server.set_write_timeout(options.timeoutSeconds);
    server.set_error_handler([&options](const httplib::Request&, httplib::Response& response) {
        // A body already set by sendError in a route is kept; only bodiless responses, such as an
        // unknown path (404) or an upload over the limit (413), get a generic error here.
        if (!response.body.empty()) {
            return;
        }
        switch (response.status) {
        case 404: sendError(response, 404, "no such endpoint: use POST /v1/audio/transcriptions or GET /health"); break;
        case 413:
            sendError(response, 413,
                      "the upload exceeds " + std::to_string(options.maxUploadMegabytes) + " MB", "file");
            break;
        default: sendError(response, response.status, "the request failed (HTTP " + std::to_string(response.status) + ")"); break;
        }
    });

    server.Get("/health", [&](const httplib::Request&, httplib::Response& response) {
        // Reports this run's diarize setting, not whether the loaded models can diarize.
        const Json body{{"status", "ok"}, {"diarization", diarize}};
        response.set_content(body.dump(), "application/json");
    });

    server.Post("/v1/audio/transcriptions", [&](const httplib::Request& request, httplib::Response& response) {
        try {
            // Parsing first rejects a malformed request without writing or decoding the upload.
            const TranscriptionRequest parsed = parseRequest(request);
            const UploadedFile upload(request.get_file_value("file").content);
            std::vector<float> samples;
            try {
                // Decoding happens outside the lock, so concurrent requests wait for each other
                // only during transcription.
                samples = converter.resampleAudioFile(upload.path());
            } catch (const std::exception& failure) {
                // A file the decoder cannot read is reported as the client's mistake: 400 on the
                // file field.
                throw RequestError{400, std::string("cannot read the audio file: ") + failure.what(), "file"};
            }
            ModelSet::Outcome outcome;
            {
                const std::lock_guard<std::mutex> turn(modelsInUse);
                // Default speaker count and no progress callback; an exception thrown here reaches
                // the 500 branch below.
                outcome = models->transcribe(samples, diarize, {});
            }
            // A diarization failure is only logged; the client still gets the words, without
            // speakers.
            if (outcome.diarizationFailure) {
                std::cerr << "tervane: speaker diarization failed: " << *outcome.diarizationFailure << '\n';
            }
            const Transcript& transcript = outcome.transcript;
            if (parsed.responseFormat == "json") {
                response.set_content(Json{{"text", TranscriptWriters::plainText(transcript)}}.dump(-1, ' ', false,
                                                                                                  Json::error_handler_t::replace),
                                     "application/json");
            } else if (parsed.responseFormat == "verbose_json") {
                response.set_content(verboseJson(transcript, parsed.segments, parsed.words), "application/json");
            } else if (parsed.responseFormat == "text") {
                response.set_content(TranscriptWriters::plainText(transcript) + '\n', "text/plain; charset=utf-8");
            } else if (parsed.responseFormat == "srt") {
                response.set_content(TranscriptWriters::srt(transcript), "application/x-subrip; charset=utf-8");
            } else {
                response.set_content(TranscriptWriters::vtt(transcript), "text/vtt; charset=utf-8");
            }
        } catch (const RequestError& failure) {
            sendError(response, failure.status, failure.message, failure.param);
        } catch (const std::exception& failure) {
            // Any other failure is logged and returned as a 500 carrying the exception's text.
            std::cerr << "tervane: transcription failed: " << failure.what() << '\n';
            sendError(response, 500, std::string("transcription failed: ") + failure.what());
        }
    });

    // With port 0, bind_to_any_port returns the chosen port or a negative value; otherwise the
    // given port is bound inside the condition below and its success checked there.
    const int port = options.port == 0 ? server.bind_to_any_port(options.host) : options.port;
    if (port < 0 || (options.port != 0 && !server.bind_to_port(options.host, options.port))) {
        throw ToolError("cannot listen on " + options.host + ":" + std::to_string(options.port));
    }
    // Installed only after binding succeeds, so a bind failure leaves signal handling untouched;
    // its destructor, on return or throw, stops the server and restores the handlers.
    const StopOnSignal stopOnSignal(server);
    // endl flushes, so a process reading stdout sees the actual port, useful with --port 0, before
    // listening blocks.
    std::cout << "listening on http://" << options.host << ':' << port << std::endl;
    if (!server.listen_after_bind()) {
        throw ToolError("the server stopped unexpectedly");
    }
    return 0;
}

}  // namespace TervaneTool
