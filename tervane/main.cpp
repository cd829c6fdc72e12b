// tervane: transcripts people read (text, subtitles, JSON, RTTM, an HTML report) with who
// spoke when, voice activity, and live transcription from standard input.
//
//   tervane transcribe AUDIO... [--format txt|json|srt|vtt|tsv|rttm|html|all] [-o DIR]
//                               [--speakers N | --min-speakers A --max-speakers B]
//                               [--no-diarize] [--threads N] [--models DIR]
//   tervane vad AUDIO...
//   tervane stream [AUDIO|-]
//   tervane serve [--host 127.0.0.1] [--port 8080] [--max-upload-mb 200] [--timeout 60]
//
// Failures end in one "tervane: ..." line on standard error and status 1.

#include "ServeCommand.hpp"
#include "StreamCommand.hpp"
#include "ToolError.hpp"
#include "TranscribeCommand.hpp"
#include "VadCommand.hpp"

#include <Tervane/Diarizer/Offline/OfflineDiagnostics.hpp>

#include <CLI/CLI.hpp>

#include <iostream>

#ifndef TERVANE_VERSION
#define TERVANE_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    CLI::App app("Speech to text with speakers, on this machine", "tervane");
    app.set_version_flag("--version", "tervane " TERVANE_VERSION);
    app.require_subcommand(1);

    TervaneTool::TranscribeOptions transcribe;
    CLI::App* transcribeCommand = TervaneTool::addTranscribeCommand(app, transcribe);
    TervaneTool::VadOptions vad;
    CLI::App* vadCommand = TervaneTool::addVadCommand(app, vad);
    TervaneTool::StreamOptions stream;
    CLI::App* streamCommand = TervaneTool::addStreamCommand(app, stream);
    TervaneTool::ServeOptions serve;
    CLI::App* serveCommand = TervaneTool::addServeCommand(app, serve);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& failure) {
        std::cerr << "tervane: " << failure.what() << '\n';
        return 1;
    }

    // Standard error carries this program's own messages and progress only.
    Tervane::OfflineDiagnostics::setProfilingLinesEnabled(false);
    try {
        if (transcribeCommand->parsed()) {
            return TervaneTool::runTranscribe(transcribe);
        }
        if (vadCommand->parsed()) {
            return TervaneTool::runVad(vad);
        }
        if (streamCommand->parsed()) {
            return TervaneTool::runStream(stream);
        }
        if (serveCommand->parsed()) {
            return TervaneTool::runServe(serve);
        }
    } catch (const std::exception& failure) {
        std::cerr << "tervane: " << failure.what() << '\n';
        return 1;
    }
    return 1;
}
