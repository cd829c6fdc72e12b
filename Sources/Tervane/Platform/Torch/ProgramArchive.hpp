#pragma once

// Integrity check of a TorchScript program archive before libtorch parses it.
//
// libtorch trusts the zip it reads: a damaged code or pickle record can crash its importer or
// make its unpickler reserve gigabytes, which no exception handler can catch. A truncated
// download or a flipped bit must end as a load error instead, so the archive is checked first:
// its end records and central directory, every entry's local header and extent, and the
// CRC-32 of every entry libtorch parses. Tensor storages (`<root>/data/<n>`) are copied by
// libtorch without being parsed and are most of a large file, so only their extents are
// checked: a damaged weight still loads.
//
// Compiled into the engine plug-in, which some toolchains build as C++17.

#include <filesystem>
#include <optional>
#include <string>

namespace Tervane {

/// What is damaged in the program archive at `path`, in a few words for a load error
/// ("the archive entry "m/data.pkl" is damaged (CRC-32 mismatch)"), or nothing when it is sound.
[[nodiscard]] std::optional<std::string> programArchiveDamage(const std::filesystem::path& path);

}  // namespace Tervane
