#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace TervaneTool {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port (the one chosen is printed)
    std::int64_t maxUploadMegabytes = 200;
    int timeoutSeconds = 60;  // for reading a request and writing a response
    bool noDiarize = false;
    std::optional<int> threads;
    std::optional<std::filesystem::path> models;
};

/// Adds "serve" to `app`; its options land in `options`.
CLI::App* addServeCommand(CLI::App& app, ServeOptions& options);

/// Loads the models, prints "listening on http://HOST:PORT" and serves until SIGINT or
/// SIGTERM (then returns 0). Throws when the models cannot be loaded or the port is taken.
[[nodiscard]] int runServe(const ServeOptions& options);

}  // namespace TervaneTool
