// Linked into every program built with Tervane, not into the shared library: makes OpenMP start
// with its passive wait policy and OpenBLAS with the kernels this CPU runs best.
//
// OpenMP reads OMP_WAIT_POLICY once, when it starts, and it starts with the program (FFmpeg's
// resampler depends on it), long before the first model. Left to its default its threads
// spin after every parallel region, which slows a decoding loop of alternating large and
// tiny predictions several times over. OpenBLAS, also loaded with the program, chooses its
// kernels once by CPU model and falls back to generic ones for a model it does not know
// (BlasKernels.hpp); OPENBLAS_CORETYPE, read at that moment, overrides the model.
//
// Nothing the program or the library does can reach either library earlier than this
// pre-initialiser, and even here the C library has not started yet and resets the environment
// from the original one afterwards. So when the environment lacks either variable, the program
// is started again, at once, with the missing ones added; no library has run by then. A value
// the environment already names (OMP_WAIT_POLICY=ACTIVE included) is kept, which also ends
// the restart.

#include <Tervane/Platform/BlasKernels.hpp>

#include <cstring>

#include <unistd.h>

namespace {

constexpr char passivePolicy[] = "OMP_WAIT_POLICY=PASSIVE";
constexpr char policyPrefix[] = "OMP_WAIT_POLICY=";
constexpr char coreTypePrefix[] = "OPENBLAS_CORETYPE=";

/// "OPENBLAS_CORETYPE=<family>" for this CPU, in static storage (no allocation this early).
const char* coreTypeAssignment() {
    static char assignment[sizeof coreTypePrefix + 32];
    const char* family = Tervane::openBlasCoreType(Tervane::currentCpuFeatures());
    if (family == nullptr || std::strlen(family) >= 32) {
        return nullptr;
    }
    std::strcpy(assignment, coreTypePrefix);
    std::strcat(assignment, family);
    return assignment;
}

void startWithChosenEnvironment(int, char** arguments, char** environment) {
    if (arguments == nullptr || environment == nullptr) {
        return;
    }
    bool hasPolicy = false;
    bool hasCoreType = false;
    std::size_t count = 0;
    for (; environment[count] != nullptr; ++count) {
        hasPolicy = hasPolicy || std::strncmp(environment[count], policyPrefix, sizeof policyPrefix - 1) == 0;
        hasCoreType = hasCoreType || std::strncmp(environment[count], coreTypePrefix, sizeof coreTypePrefix - 1) == 0;
    }
    const char* added[2] = {};
    std::size_t additions = 0;
    if (!hasPolicy) {
        added[additions++] = passivePolicy;
    }
    if (!hasCoreType) {
        if (const char* coreType = coreTypeAssignment()) {
            added[additions++] = coreType;
        }
    }
    if (additions == 0) {
        return;
    }
    // The new environment lives on the stack until the exec.
    constexpr std::size_t largestEnvironment = 16384;
    if (count + additions + 1 > largestEnvironment) {
        return;
    }
    char* restarted[largestEnvironment];
    for (std::size_t index = 0; index < count; ++index) {
        restarted[index] = environment[index];
    }
    for (std::size_t index = 0; index < additions; ++index) {
        restarted[count + index] = const_cast<char*>(added[index]);
    }
    restarted[count + additions] = nullptr;
    ::execve("/proc/self/exe", arguments, restarted);
    // The restart failed (no /proc, say): go on with the libraries' own defaults.
}

__attribute__((section(".preinit_array"), used)) void (*startWithChosenEnvironmentAtStartup)(int, char**, char**) =
    &startWithChosenEnvironment;

}  // namespace
