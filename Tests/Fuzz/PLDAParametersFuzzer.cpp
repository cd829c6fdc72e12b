// Arbitrary bytes as plda-parameters.json, read as the diarization loaders read it.
#include "FuzzSupport.hpp"

#include <Tervane/Diarizer/Offline/OfflineDiarizationError.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerModels.hpp>
#include <Tervane/Platform/Error.hpp>

#include <nlohmann/json.hpp>

// Each input is stored as a file and read by the loader; a successful read must give a non-empty
// psi, the three caught error types are the accepted refusals, and any other exception ends the
// run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same path is reused on every run; writeFile truncates it before writing.
    const std::filesystem::path file = Tervane::Fuzzing::scratchDirectory() / "plda-parameters.json";
    Tervane::Fuzzing::writeFile(file, {data, size});
    try {
        const std::vector<double> psi = Tervane::OfflineDiarizerModels::readPLDAPsi(file);
        Tervane::Fuzzing::require(!psi.empty(), "psi is never empty");
    } catch (const Tervane::OfflineDiarizationError&) {
    } catch (const nlohmann::json::exception&) {
    } catch (const Tervane::FileError&) {
    }
    return 0;
}
