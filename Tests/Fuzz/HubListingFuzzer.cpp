// Arbitrary bytes as the model hub's folder listings, fetched and acted on by the repository
// downloader against a loopback hub: every listing request is answered with the input, every
// file request with a few bytes. Whatever the listing says, nothing may land outside the
// repository's folder.
#include "FuzzSupport.hpp"

#include <Tervane/Platform/Error.hpp>
#include <Tervane/Shared/DownloadUtils.hpp>
#include <Tervane/Shared/ModelRegistry.hpp>

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;

const Tervane::Repo repo = Tervane::Repo::vad;

/// One thread, one connection at a time: the downloader makes its requests one after another.
class LoopbackHub {
public:
    LoopbackHub() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("fuzz: loopback hub");
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    [[nodiscard]] std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void setListing(std::string_view body) {
        const std::lock_guard lock(mutex_);
        listing_.assign(body);
    }

private:
    void serve() {
        const std::string listingPrefix = "GET /api/models/" + repo.remotePath() + "/tree/main";
        const std::string filePrefix = "GET /" + repo.remotePath() + "/resolve/main/";
        while (true) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                head.append(buffer, static_cast<std::size_t>(got));
            }
            std::string status = "404 Not Found";
            std::string body;
            if (head.starts_with(listingPrefix)) {
                status = "200 OK";
                const std::lock_guard lock(mutex_);
                body = listing_;
            } else if (head.starts_with(filePrefix)) {
                status = "200 OK";
                body = "bytes";
            }
            const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body;
            for (std::size_t sent = 0; sent < answer.size();) {
                const ssize_t count = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (count <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(count);
            }
            ::shutdown(connection, SHUT_RDWR);
            ::close(connection);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::string listing_;
};

/// Lives as long as the process; its thread never stops.
LoopbackHub& hub() {
    static LoopbackHub* const instance = new LoopbackHub;
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                             "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        ::unsetenv(name);
    }
    Tervane::ModelRegistry::setBaseURL(hub().baseURL());
    Tervane::DownloadUtils::resetSharedSession();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Tervane::Fuzzing::require;
    const fs::path root = Tervane::Fuzzing::scratchDirectory() / "hub";
    const fs::path cache = root / "cache";
    fs::create_directories(cache);
    hub().setListing(Tervane::Fuzzing::text(data, size));
    try {
        Tervane::DownloadUtils::downloadRepo(repo, cache);
    } catch (const Tervane::Error&) {
        // Refused paths, failed downloads and a repository without its bundle.
    } catch (const nlohmann::json::exception&) {
        // The listing is not JSON: the parser's error is passed on.
    } catch (const fs::filesystem_error&) {
        // The listing names a file and a folder below it; both cannot be stored.
    }

    const fs::path folder = cache / repo.folderName();
    for (const auto& entry : fs::directory_iterator(root)) {
        require(entry.path() == cache, "nothing is written beside the cache folder");
    }
    for (const auto& entry : fs::directory_iterator(cache)) {
        require(entry.path() == folder, "nothing is written beside the repository folder");
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
