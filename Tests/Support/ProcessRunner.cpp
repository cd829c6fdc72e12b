/*
 * Starts a program as a child process and collects what it writes to standard output and standard
 * error, its exit status and its peak memory; environmentWith builds the "NAME=value" list that
 * runProcess can take as the child's whole environment. Both output pipes are polled and read
 * together, so a child that fills one pipe while the parent waits on the other cannot stall.
 */
#include "Support/ProcessRunner.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Tervane::Testing {

namespace {

void closeQuietly(int descriptor) {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

}  // namespace

// Each inherited entry is dropped when its name is in removed or when an added entry sets the same
// name, and the added entries go at the end; for example, added {"XDG_DATA_HOME=/x"} replaces the
// inherited XDG_DATA_HOME instead of leaving two. An entry without '=' uses its whole text as its
// name.
std::vector<std::string> environmentWith(const std::vector<std::string>& added,
                                         const std::vector<std::string>& removed) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool drop = false;
        for (const std::string& candidate : removed) {
            drop = drop || candidate == name;
        }
        for (const std::string& replacement : added) {
            drop = drop || replacement.substr(0, replacement.find('=')) == name;
        }
        if (!drop) {
            result.push_back(text);
        }
    }
    result.insert(result.end(), added.begin(), added.end());
    return result;
}

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory,
                         const std::optional<std::vector<std::string>>& environment) {
    int outputPipe[2];
    int errorPipe[2];
    // The pipes are close-on-exec so the program does not inherit them; the dup2 copies made in
    // the child do not carry that flag, so they survive the exec as its standard output and error.
    if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }

    // argv and envp are built before fork and point into these string vectors, so the strings must
    // stay alive and unchanged until the exec.
    std::vector<std::string> argumentStorage;
    argumentStorage.push_back(program.string());
    argumentStorage.insert(argumentStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentStorage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentStorage = environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp;
    for (std::string& entry : environmentStorage) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(outputPipe[1], STDOUT_FILENO);
        ::dup2(errorPipe[1], STDERR_FILENO);
        // Status 126 means the working directory could not be entered and 127 that the program
        // could not be executed, the same codes a shell uses.
        if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
            ::_exit(126);
        }
        if (environment) {
            ::execve(argv[0], argv.data(), envp.data());
        } else {
            ::execv(argv[0], argv.data());
        }
        ::_exit(127);
    }
    closeQuietly(outputPipe[1]);
    closeQuietly(errorPipe[1]);

    ProcessResult result;
    pollfd descriptors[2] = {{outputPipe[0], POLLIN, 0}, {errorPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    while (open > 0) {
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int index = 0; index < 2; ++index) {
            if (descriptors[index].fd < 0 || descriptors[index].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = ::read(descriptors[index].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[index]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                closeQuietly(descriptors[index].fd);
                descriptors[index].fd = -1;
                --open;
            }
        }
    }

    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // For example, 51200 becomes 52428800 bytes.
    result.peakResidentBytes = static_cast<std::int64_t>(usage.ru_maxrss) * 1024;  // Linux counts kilobytes
    return result;
}

}  // namespace Tervane::Testing
