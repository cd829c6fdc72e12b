// `tervane serve`, started as a user starts it (on a free loopback port, with fixture models)
// and spoken to with a real HTTP client. The recording is the tool tests' conversation: a
// "[speech]" word at the start of each 4 s tone burst, speakers alternating from burst to burst.

#include "Support/AsrFixtures.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/DiarizerFixtures.hpp"
#include "Support/ProcessRunner.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "TervaneTool/ToolTestSupport.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <future>
#include <iterator>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Tervane::Testing::TemporaryDirectory;
using Tervane::Testing::writeConversation;




// Gives the tool this process's environment with TERVANE_DEFAULT_MODELS pointed at a
// no-shipped-models folder under home and XDG_DATA_HOME at home/data, so model lookup sees no
// shipped set or cache outside the test's home; the transcribe run below uses the same
// environment.
std::vector<std::string> toolEnvironment(const TemporaryDirectory& home) {
    return Tervane::Testing::environmentWith({"TERVANE_DEFAULT_MODELS=" + (home / "no-shipped-models").string(),
                                              "XDG_DATA_HOME=" + (home / "data").string()});
}

/// `tervane serve --port 0 ...` running until destroyed (or stopped); its port is read from
/// the line it prints once listening.
class Server {
public:
    // Port 0 lets the server take a free port, which it reports on its first line of standard
    // output; standard error goes to serve-errors.txt in home so failures can quote it.
    Server(const TemporaryDirectory& home, std::vector<std::string> arguments) : errorLog_(home / "serve-errors.txt") {
        arguments.insert(arguments.begin(), {"serve", "--port", "0", "--models", Tervane::Testing::toolModelsRoot().string()});
        std::vector<std::string> environment = toolEnvironment(home);
        int output[2];
        if (::pipe(output) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(output[1], STDOUT_FILENO);
            const int errors = ::open(errorLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(errors, STDERR_FILENO);
            ::close(output[0]);
            std::vector<char*> argv{const_cast<char*>(TERVANE_TOOL_PATH)};
            for (std::string& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (std::string& entry : environment) {
                envp.push_back(entry.data());
            }
            envp.push_back(nullptr);
            ::execve(TERVANE_TOOL_PATH, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(output[1]);
        std::string line;
        char character = 0;
        // Reading one byte at a time stops exactly at the first newline; if the child exits first,
        // read returns 0 and line holds whatever was printed, which then fails the prefix check.
        while (::read(output[0], &character, 1) == 1 && character != '\n') {
            line += character;
        }
        ::close(output[0]);
        const std::string prefix = "listening on http://127.0.0.1:";
        // On a wrong first line the child is stopped and reaped before the throw, and the message
        // carries both the line and the error log.
        if (line.rfind(prefix, 0) != 0) {
            stop();
            throw std::runtime_error("the server did not start: \"" + line + "\" " + Tervane::Testing::readWholeTextFile(errorLog_));
        }
        port_ = std::stoi(line.substr(prefix.size()));
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Because the destructor calls stop, a failed ASSERT that leaves the test early still ends the
    // server.
    ~Server() { stop(); }

    /// SIGTERM, then the exit status (-1 when it did not exit by itself).
    int stop() {
        // After the first call pid_ is -1, so later calls and the destructor return the saved
        // status without signalling again.
        if (pid_ <= 0) {
            return status_;
        }
        ::kill(pid_, SIGTERM);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        pid_ = -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return status_;
    }

    // Each call makes a new client, so the concurrent test gives each thread its own; a request
    // may wait up to 120 s for its answer.
    [[nodiscard]] httplib::Client client() const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(120);
        return client;
    }
    [[nodiscard]] std::string errors() const { return Tervane::Testing::readWholeTextFile(errorLog_); }

private:
    fs::path errorLog_;
    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = -1;
};

// The audio goes in the "file" part with the filename meeting.wav and type audio/wav; every other
// field is a plain part, and a name may repeat, as timestamp_granularities[] does.
httplib::MultipartFormDataItems upload(const std::string& audio, const std::vector<std::pair<std::string, std::string>>& fields) {
    httplib::MultipartFormDataItems items{{"file", audio, "meeting.wav", "audio/wav"}};
    for (const auto& [name, value] : fields) {
        items.push_back({name, value, "", ""});
    }
    return items;
}

TEST(TervaneServe, TranscribesInEveryResponseFormatWithSpeakers) {
    const TemporaryDirectory home;
    const fs::path audioPath = writeConversation(home);
    const std::string audio = Tervane::Testing::readWholeTextFile(audioPath);
    Server server(home, {});
    httplib::Client client = server.client();

    const httplib::Result health = client.Get("/health");
    ASSERT_TRUE(health) << server.errors();
    EXPECT_EQ(health->status, 200);
    // diarization true means the server found diarizer models under the --models folder.
    EXPECT_EQ(Json::parse(health->body), Json::parse(R"({"status":"ok","diarization":true})"));

    const httplib::Result verbose = client.Post(
        "/v1/audio/transcriptions",
        upload(audio, {{"model", "any"}, {"response_format", "verbose_json"}, {"timestamp_granularities[]", "word"},
                       {"timestamp_granularities[]", "segment"}}));
    ASSERT_TRUE(verbose);
    ASSERT_EQ(verbose->status, 200) << verbose->body;
    EXPECT_EQ(verbose->get_header_value("Content-Type"), "application/json");
    const Json document = Json::parse(verbose->body);
    EXPECT_EQ(document["text"], "[speech] [speech] [speech] [speech]");
    // The recording lasts 20 s; its bursts start at 0, 5, 10 and 15 s, as the start checks below
    // expect.
    EXPECT_DOUBLE_EQ(document["duration"].get<double>(), 20.0);
    EXPECT_EQ(document["speakers"], Json::parse(R"(["S1","S2"])"));
    ASSERT_EQ(document["segments"].size(), 4U) << document.dump();
    ASSERT_EQ(document["words"].size(), 4U) << document.dump();
    const std::vector<std::string> speakers{"S1", "S2", "S1", "S2"};
    for (std::size_t index = 0; index < 4; ++index) {
        const Json& segment = document["segments"][index];
        const Json& word = document["words"][index];
        EXPECT_EQ(segment["id"], index);
        // The recogniser's frames are 80 ms: the last burst's word starts 40 ms early.
        EXPECT_NEAR(segment["start"].get<double>(), 5.0 * static_cast<double>(index), 0.05);
        EXPECT_EQ(segment["speaker"], speakers[index]) << segment.dump();
        EXPECT_EQ(word["word"], "[speech]");
        EXPECT_NEAR(word["start"].get<double>(), 5.0 * static_cast<double>(index), 0.05);
        EXPECT_EQ(word["speaker"], speakers[index]) << word.dump();
    }

    // Granularities choose what verbose_json holds: segments by default, words only on request.
    const httplib::Result wordsOnly = client.Post(
        "/v1/audio/transcriptions",
        upload(audio, {{"response_format", "verbose_json"}, {"timestamp_granularities[]", "word"}}));
    ASSERT_TRUE(wordsOnly);
    const Json wordsDocument = Json::parse(wordsOnly->body);
    EXPECT_TRUE(wordsDocument.contains("words"));
    EXPECT_FALSE(wordsDocument.contains("segments"));
    const httplib::Result plainVerbose = client.Post("/v1/audio/transcriptions", upload(audio, {{"response_format", "verbose_json"}}));
    ASSERT_TRUE(plainVerbose);
    EXPECT_TRUE(Json::parse(plainVerbose->body).contains("segments"));
    EXPECT_FALSE(Json::parse(plainVerbose->body).contains("words"));

    // json is the default; the subtitle formats are the transcribe command's files, byte for byte.
    const httplib::Result json = client.Post("/v1/audio/transcriptions", upload(audio, {}));
    ASSERT_TRUE(json);
    EXPECT_EQ(Json::parse(json->body), Json::parse(R"({"text":"[speech] [speech] [speech] [speech]"})"));
    const httplib::Result text = client.Post("/v1/audio/transcriptions", upload(audio, {{"response_format", "text"}}));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->body, "[speech] [speech] [speech] [speech]\n");
    const fs::path written = home / "written";
    // The transcribe command runs on the same file with the same environment, and its srt and vtt
    // files become the expected response bodies.
    const Tervane::Testing::ProcessResult transcribed = Tervane::Testing::runProcess(
        TERVANE_TOOL_PATH,
        {"transcribe", audioPath.string(), "--models", Tervane::Testing::toolModelsRoot().string(), "-f", "srt,vtt", "-o", written.string()},
        {}, toolEnvironment(home));
    ASSERT_EQ(transcribed.exitStatus, 0) << transcribed.standardError;
    // Each literal is copied into a std::string so it can be joined to "meeting.".
    for (const std::string format : {"srt", "vtt"}) {
        const httplib::Result subtitles = client.Post("/v1/audio/transcriptions", upload(audio, {{"response_format", format}}));
        ASSERT_TRUE(subtitles);
        EXPECT_EQ(subtitles->status, 200);
        EXPECT_EQ(subtitles->body, Tervane::Testing::readWholeTextFile(written / ("meeting." + format))) << format;
    }

    EXPECT_EQ(server.stop(), 0) << server.errors();
}

TEST(TervaneServe, ConcurrentRequestsTakeTurnsAndAgree) {
    const TemporaryDirectory home;
    const std::string audio = Tervane::Testing::readWholeTextFile(writeConversation(home));
    Server server(home, {});
    std::vector<std::future<std::pair<int, std::string>>> requests;
    for (int index = 0; index < 4; ++index) {
        // Four requests start at once, each on its own thread; a failed transport becomes status
        // -1 with an empty body, so the checks below fail instead of dereferencing an empty
        // result.
        requests.push_back(std::async(std::launch::async, [&server, &audio] {
            httplib::Client client = server.client();
            const httplib::Result result = client.Post(
                "/v1/audio/transcriptions",
                upload(audio, {{"response_format", "verbose_json"}, {"timestamp_granularities[]", "word"}}));
            return result ? std::pair(result->status, result->body) : std::pair(-1, std::string());
        }));
    }
    std::vector<std::pair<int, std::string>> answers;
    for (auto& request : requests) {
        answers.push_back(request.get());
    }
    for (const auto& [status, body] : answers) {
        EXPECT_EQ(status, 200) << body;
        // Every body must equal the first byte for byte, so requests in flight together all get
        // the same answer.
        EXPECT_EQ(body, answers.front().second);
    }
    EXPECT_EQ(Json::parse(answers.front().second)["words"].size(), 4U);
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

TEST(TervaneServe, BadRequestsGetJsonErrors) {
    const TemporaryDirectory home;
    const std::string audio = Tervane::Testing::readWholeTextFile(writeConversation(home));
    // With a 2 MB limit the recording alone passes, while the recording plus 1 MiB of zeros, about
    // 1.3 + 1.05 = 2.35 MB, must get 413.
    Server server(home, {"--max-upload-mb", "2"});  // the recording is 1.3 MB
    httplib::Client client = server.client();

    struct Case {
        const char* name;
        httplib::MultipartFormDataItems items;
        int status;
        const char* param;  // "" for none
    };
    const std::vector<Case> cases{
        {"no file", {{"response_format", "json", "", ""}}, 400, "file"},
        {"not audio", upload("this is not a recording", {}), 400, "file"},
        {"empty file", upload("", {}), 400, "file"},
        {"unknown format", upload(audio, {{"response_format", "docx"}}), 400, "response_format"},
        {"unknown granularity", upload(audio, {{"timestamp_granularities[]", "char"}}), 400,
         "timestamp_granularities[]"},
        {"too large", upload(audio + std::string(std::size_t{1} << 20, '\0'), {}), 413, "file"},
    };
    for (const Case& test : cases) {
        const httplib::Result result = client.Post("/v1/audio/transcriptions", test.items);
        ASSERT_TRUE(result) << test.name << ": " << httplib::to_string(result.error());
        EXPECT_EQ(result->status, test.status) << test.name << ": " << result->body;
        // Parsing without exceptions gives a discarded value for a body that is not JSON, so the
        // contains check reports it as a failure instead of throwing out of the loop.
        const Json body = Json::parse(result->body, nullptr, false);
        ASSERT_TRUE(body.contains("error")) << test.name << ": " << result->body;
        EXPECT_FALSE(body["error"]["message"].get<std::string>().empty()) << test.name;
        // Each case names the form field its error must point at.
        EXPECT_EQ(body["error"]["param"], test.param) << test.name;
    }

    // A JSON body instead of multipart form data must also get 400.
    const httplib::Result notMultipart = client.Post("/v1/audio/transcriptions", "{}", "application/json");
    ASSERT_TRUE(notMultipart);
    EXPECT_EQ(notMultipart->status, 400);
    const httplib::Result unknownPath = client.Get("/v1/models/whisper");
    ASSERT_TRUE(unknownPath);
    EXPECT_EQ(unknownPath->status, 404);
    EXPECT_TRUE(Json::parse(unknownPath->body).contains("error")) << unknownPath->body;

    // Still serving after every refusal.
    const httplib::Result afterwards = client.Post("/v1/audio/transcriptions", upload(audio, {}));
    ASSERT_TRUE(afterwards);
    EXPECT_EQ(afterwards->status, 200) << afterwards->body;
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

}  // namespace
