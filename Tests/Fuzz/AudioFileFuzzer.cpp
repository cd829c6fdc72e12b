// Arbitrary bytes as the tool's input file, loaded the way vexora_transcribe loads it: opened
// by the platform's audio file, converted to 16 kHz mono block by block.
#define VEXORA_TRANSCRIBE_NO_MAIN
#include "vexora_transcribe/main.cpp"

#include "FuzzSupport.hpp"

#include <Tervane/Platform/AVAudioFileError.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tervane::Fuzzing::MemoryFile file;
    file.replace({data, size});
    try {
        (void)loadSamples(file.path());
    } catch (const Tervane::AVAudioFileError&) {
        // Not audio, or audio whose reading failed: what the tool reports as its one line.
    } catch (const AudioLoadingFailure&) {
    }
    return 0;
}
