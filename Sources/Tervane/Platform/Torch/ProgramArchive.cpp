/*
 * Checks that a zip archive is intact and returns the first damage found as text, or nothing.
 * readEndRecords locates the central directory from the end record, and also from the zip64 end
 * record when a locator precedes it. Each directory entry is then read, matched against its local
 * header and checked by CRC-32; tensor storages are only bounds-checked. Every helper reports
 * damage by throwing Damage, which only programArchiveDamage catches, so the walk stops at the
 * first problem. All reads go through one ArchiveFile that seeks afresh for each range.
 */
#include <Tervane/Platform/Torch/ProgramArchive.hpp>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <vector>

namespace Tervane {

namespace {

// Zip record layouts (APPNOTE 4.3): signatures, fixed sizes, the saturated values that defer
// to a zip64 record.
constexpr std::uint32_t endRecordSignature = 0x06054b50;
constexpr std::uint32_t zip64EndRecordSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t localHeaderSignature = 0x04034b50;
// This is the fixed part of the end record. A comment of up to longestComment bytes may follow it,
// so the record starts within the file's last 22 + 65535 bytes.
constexpr std::uint64_t endRecordSize = 22;
constexpr std::uint64_t longestComment = 0xFFFF;
constexpr std::uint64_t zip64LocatorSize = 20;
constexpr std::uint64_t zip64EndRecordSize = 56;
constexpr std::uint64_t centralHeaderSize = 46;
constexpr std::uint64_t localHeaderSize = 30;
constexpr std::uint16_t zip64ExtraField = 0x0001;
// A 16- or 32-bit field holding all ones means its real value is in the zip64 end record or the
// entry's zip64 extra field.
constexpr std::uint16_t saturated16 = 0xFFFF;
constexpr std::uint32_t saturated32 = 0xFFFFFFFF;
constexpr std::uint16_t encryptedFlag = 0x0001;
constexpr std::uint16_t storedMethod = 0;
constexpr std::uint16_t deflatedMethod = 8;
// Stored and inflated data are streamed in chunks of this size, so memory use does not grow with
// entry size.
constexpr std::size_t chunkSize = 64 * 1024;

/// The first damage found; `programArchiveDamage` turns it into its answer.
struct Damage {
    std::string what;
};

// Damage is an exception only within this file; programArchiveDamage converts it to its returned
// text.
[[noreturn]] void damaged(std::string what) {
    throw Damage{std::move(what)};
}

// Zip fields are little-endian: bytes 0x34, 0x12 read as 0x1234.
std::uint16_t read16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t read32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(read16(bytes)) | (static_cast<std::uint32_t>(read16(bytes + 2)) << 16);
}

std::uint64_t read64(const unsigned char* bytes) {
    return static_cast<std::uint64_t>(read32(bytes)) | (static_cast<std::uint64_t>(read32(bytes + 4)) << 32);
}

/// `offset + length` when the range ends at or before `limit`; every extent read from the
/// archive goes through here, so no sum of untrusted fields can wrap.
std::optional<std::uint64_t> endWithin(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
    // Example: offset 90, length 10, limit 100 gives 100, while length 11 fails. Comparing length
    // with limit - offset, after checking offset <= limit, never forms a sum that could wrap.
    if (offset > limit || length > limit - offset) {
        return std::nullopt;
    }
    return offset + length;
}

std::string entryText(const std::string& name) {
    return "the archive entry \"" + name + "\"";
}

/// Tensor storages, `<root>/data/<digits>`: libtorch copies their bytes without parsing them.
bool isTensorStorage(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash + 1 == name.size()) {
        return false;
    }
    const bool digits = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(slash) + 1, name.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    constexpr std::size_t folderLength = 4;  // "data"
    if (!digits || slash < folderLength || name.compare(slash - folderLength, folderLength, "data") != 0) {
        return false;
    }
    // The "data" folder must either be the first component or follow a slash.
    return slash == folderLength || name[slash - folderLength - 1] == '/';
}

class ArchiveFile {
public:
    // The size comes from the file system through an error code. Failing to open the file and
    // failing to size it both count as damage.
    explicit ArchiveFile(const std::filesystem::path& path) : stream_(path, std::ios::binary) {
        std::error_code error;
        size_ = std::filesystem::file_size(path, error);
        if (!stream_ || error) {
            damaged("the archive cannot be read");
        }
    }

    [[nodiscard]] std::uint64_t size() const { return size_; }

    /// `count` bytes at `offset`; the caller has checked that they lie inside the file.
    void read(std::uint64_t offset, unsigned char* into, std::size_t count) {
        // Clearing the stream state first lets a read follow one that hit end of file. A short
        // read counts as damage.
        stream_.clear();
        stream_.seekg(static_cast<std::streamoff>(offset));
        stream_.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(count));
        if (static_cast<std::size_t>(stream_.gcount()) != count) {
            damaged("the archive cannot be read");
        }
    }

    std::vector<unsigned char> bytes(std::uint64_t offset, std::size_t count) {
        std::vector<unsigned char> result(count);
        read(offset, result.data(), count);
        return result;
    }

private:
    std::ifstream stream_;
    std::uint64_t size_ = 0;
};

/// Where the central directory is, from the end records.
struct CentralDirectory {
    std::uint64_t entries = 0;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
};

struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
};

/// The end of central directory record: the last one in the file's final 64 KiB whose comment
/// fits in the file.
std::uint64_t findEndRecord(ArchiveFile& file) {
    // Only the last endRecordSize + longestComment bytes can hold the record; a file shorter than
    // the fixed record cannot be a zip.
    const std::uint64_t tailSize = std::min(file.size(), endRecordSize + longestComment);
    if (tailSize < endRecordSize) {
        damaged("it is not a zip archive or is cut short (no end of central directory)");
    }
    const std::uint64_t tailStart = file.size() - tailSize;
    const std::vector<unsigned char> tail = file.bytes(tailStart, static_cast<std::size_t>(tailSize));
    // Scans backwards from the last position where a whole fixed record fits, down to 0, so the
    // match nearest the end wins. A 22-byte tail has exactly one candidate, position 0.
    for (std::size_t at = tail.size() - endRecordSize + 1; at-- > 0;) {
        // A signature counts only when the comment length stored in its record keeps the comment
        // within the file.
        if (read32(&tail[at]) == endRecordSignature && at + endRecordSize + read16(&tail[at + 20]) <= tail.size()) {
            return tailStart + at;
        }
    }
    damaged("it is not a zip archive or is cut short (no end of central directory)");
}

/// A 32-bit end-record field and its zip64 counterpart: the zip64 value stands where the short
/// one is saturated, and must agree with it elsewhere.
std::uint64_t reconcile(std::uint64_t shortValue, std::uint64_t saturated, std::uint64_t zip64Value) {
    // Example: a saturated 0xFFFF short count with a zip64 count of 70000 gives 70000. A short
    // count of 5 with a zip64 count of 5 gives 5, while 5 against 6 fails.
    if (shortValue != saturated && shortValue != zip64Value) {
        damaged("the archive's end records disagree");
    }
    return zip64Value;
}

CentralDirectory readEndRecords(ArchiveFile& file) {
    const std::uint64_t endRecord = findEndRecord(file);
    std::array<unsigned char, endRecordSize> record{};
    file.read(endRecord, record.data(), record.size());
    const std::uint16_t disk = read16(&record[4]);
    const std::uint16_t directoryDisk = read16(&record[6]);
    const std::uint16_t entriesOnDisk = read16(&record[8]);
    std::uint64_t entries = read16(&record[10]);
    std::uint64_t size = read32(&record[12]);
    std::uint64_t offset = read32(&record[16]);
    // Without zip64, the central directory must end before the end record.
    std::uint64_t directoryLimit = endRecord;

    std::array<unsigned char, zip64LocatorSize> locator{};
    // The zip64 locator, when present, sits immediately before the end record.
    if (endRecord >= zip64LocatorSize) {
        file.read(endRecord - zip64LocatorSize, locator.data(), locator.size());
    }
    if (endRecord >= zip64LocatorSize && read32(&locator[0]) == zip64LocatorSignature) {
        const std::uint64_t zip64Offset = read64(&locator[8]);
        // The locator must name disk 0 and at most one disk in total, and the zip64 record it
        // points to must end before the locator.
        if (read32(&locator[4]) != 0 || read32(&locator[16]) > 1 ||
            !endWithin(zip64Offset, zip64EndRecordSize, endRecord - zip64LocatorSize)) {
            damaged("the archive's zip64 end record is damaged");
        }
        std::array<unsigned char, zip64EndRecordSize> zip64{};
        file.read(zip64Offset, zip64.data(), zip64.size());
        // The zip64 record's disk fields must be 0, and its entries on this disk must equal its
        // total entries.
        if (read32(&zip64[0]) != zip64EndRecordSignature || read32(&zip64[16]) != 0 || read32(&zip64[20]) != 0 ||
            read64(&zip64[24]) != read64(&zip64[32])) {
            damaged("the archive's zip64 end record is damaged");
        }
        if ((disk != saturated16 && disk != 0) || (directoryDisk != saturated16 && directoryDisk != 0)) {
            damaged("the archive's end records disagree");
        }
        // The result is discarded; only agreement with the short field is checked.
        reconcile(entriesOnDisk, saturated16, read64(&zip64[24]));
        entries = reconcile(entries, saturated16, read64(&zip64[32]));
        size = reconcile(size, saturated32, read64(&zip64[40]));
        offset = reconcile(offset, saturated32, read64(&zip64[48]));
        // With zip64, the central directory must end before the zip64 end record.
        directoryLimit = zip64Offset;
    } else if (entries == saturated16 || size == saturated32 || offset == saturated32) {
        damaged("the archive's zip64 end record is missing");
    } else if (disk != 0 || directoryDisk != 0 || entriesOnDisk != entries) {
        damaged("the archive spans several disks");
    }

    const std::optional<std::uint64_t> end = endWithin(offset, size, directoryLimit);
    if (!end) {
        damaged("the archive's central directory lies outside the file");
    }
    // Each central header takes at least 46 bytes, so a 460-byte directory holds at most 10
    // entries. A larger declared count fails before the walk starts.
    if (entries > size / centralHeaderSize) {
        damaged("the archive's central directory is damaged");
    }
    return {entries, offset, *end};
}

/// Fills the saturated sizes and offset of `entry` from its zip64 extra field.
void applyZip64Extra(Entry& entry, const std::vector<unsigned char>& extra, bool diskSaturated) {
    // The extra data is searched only when a size, the offset or the entry's disk number is
    // saturated; otherwise the loop does not run and nothing is required.
    const bool needed = entry.uncompressedSize == saturated32 || entry.compressedSize == saturated32 ||
                        entry.localHeaderOffset == saturated32 || diskSaturated;
    // Walks the extra records, each a 2-byte id and a 2-byte length followed by that many bytes. A
    // record whose length runs past the end stops the walk, so a needed zip64 field then counts as
    // lacking.
    for (std::size_t at = 0; needed && at + 4 <= extra.size();) {
        const std::uint16_t id = read16(&extra[at]);
        const std::size_t length = read16(&extra[at + 2]);
        const std::size_t dataStart = at + 4;
        if (length > extra.size() - dataStart) {
            break;
        }
        if (id == zip64ExtraField) {
            std::size_t field = dataStart;
            const std::size_t fieldEnd = dataStart + length;
            // Only the saturated values appear in the zip64 field, 8 bytes each, in this order; a
            // field too short for them is damage.
            for (std::uint64_t* value : {&entry.uncompressedSize, &entry.compressedSize, &entry.localHeaderOffset}) {
                if (*value != saturated32) {
                    continue;
                }
                if (field + 8 > fieldEnd) {
                    damaged(entryText(entry.name) + " has a damaged zip64 field");
                }
                *value = read64(&extra[field]);
                field += 8;
            }
            // A saturated disk number requires a 4-byte disk value after the sizes, and that value
            // must be 0.
            if (diskSaturated && (field + 4 > fieldEnd || read32(&extra[field]) != 0)) {
                damaged(entryText(entry.name) + " has a damaged zip64 field");
            }
            return;
        }
        at = dataStart + length;
    }
    if (needed) {
        damaged(entryText(entry.name) + " lacks its zip64 field");
    }
}

/// The central directory entry at `offset`, which is advanced past it.
Entry readCentralEntry(ArchiveFile& file, std::uint64_t& offset, const CentralDirectory& directory) {
    std::array<unsigned char, centralHeaderSize> header{};
    // The fixed header must fit in the directory before any of it is read.
    if (!endWithin(offset, centralHeaderSize, directory.end)) {
        damaged("the archive's central directory is damaged");
    }
    file.read(offset, header.data(), header.size());
    const std::uint64_t nameLength = read16(&header[28]);
    const std::uint64_t extraLength = read16(&header[30]);
    const std::uint64_t commentLength = read16(&header[32]);
    const std::uint16_t disk = read16(&header[34]);
    // The header, with its name, extra data and comment, must end within the directory; that end
    // becomes the next entry's offset.
    const std::optional<std::uint64_t> end =
        endWithin(offset, centralHeaderSize + nameLength + extraLength + commentLength, directory.end);
    if (read32(&header[0]) != centralHeaderSignature || !end) {
        damaged("the archive's central directory is damaged");
    }

    Entry entry;
    const std::vector<unsigned char> name = file.bytes(offset + centralHeaderSize, nameLength);
    entry.name.assign(name.begin(), name.end());
    entry.flags = read16(&header[8]);
    entry.method = read16(&header[10]);
    entry.crc = read32(&header[16]);
    entry.compressedSize = read32(&header[20]);
    entry.uncompressedSize = read32(&header[24]);
    entry.localHeaderOffset = read32(&header[42]);
    // The extra field is parsed before the disk check, so a saturated disk number is first
    // confirmed as 0 there.
    applyZip64Extra(entry, file.bytes(offset + centralHeaderSize + nameLength, extraLength), disk == saturated16);
    if (disk != 0 && disk != saturated16) {
        damaged("the archive's central directory is damaged");
    }
    offset = *end;
    return entry;
}

/// Where the entry's data starts, after checking that its local header agrees with the
/// directory and that header and data lie before the central directory.
std::uint64_t dataOffset(ArchiveFile& file, const Entry& entry, const CentralDirectory& directory) {
    const std::string name = entryText(entry.name);
    std::array<unsigned char, localHeaderSize> header{};
    // A local header and its data must lie before the central directory starts, not merely inside
    // the file.
    if (!endWithin(entry.localHeaderOffset, localHeaderSize, directory.offset)) {
        damaged(name + " lies outside the file");
    }
    file.read(entry.localHeaderOffset, header.data(), header.size());
    const std::uint64_t nameLength = read16(&header[26]);
    const std::uint64_t extraLength = read16(&header[28]);
    const std::optional<std::uint64_t> nameEnd =
        endWithin(entry.localHeaderOffset + localHeaderSize, nameLength, directory.offset);
    // The local name length is compared before the names themselves, so the equal call below never
    // reads past entry.name.
    if (read32(&header[0]) != localHeaderSignature || nameLength != entry.name.size() || !nameEnd) {
        damaged(name + " does not match its local header");
    }
    const std::vector<unsigned char> localName = file.bytes(entry.localHeaderOffset + localHeaderSize, nameLength);
    // Only the name and the method are compared with the directory; sizes and CRC come from the
    // directory alone.
    if (!std::equal(localName.begin(), localName.end(), entry.name.begin()) || read16(&header[8]) != entry.method) {
        damaged(name + " does not match its local header");
    }
    const std::optional<std::uint64_t> dataStart = endWithin(*nameEnd, extraLength, directory.offset);
    // The local extra field may differ in length from the central one, so data starts after the
    // local one. compressedSize bytes must then fit before the directory.
    if (!dataStart || !endWithin(*dataStart, entry.compressedSize, directory.offset)) {
        damaged(name + " lies outside the file");
    }
    return *dataStart;
}

/// Streams a stored entry's bytes through CRC-32.
std::uint32_t storedCrc(ArchiveFile& file, std::uint64_t offset, std::uint64_t size) {
    std::vector<unsigned char> chunk(chunkSize);
    uLong crc = crc32(0L, Z_NULL, 0);
    // Each chunk is at most chunkSize and never runs past size, so an empty entry reads nothing
    // and returns the CRC of no bytes.
    for (std::uint64_t done = 0; done < size;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
        file.read(offset + done, chunk.data(), count);
        crc = crc32(crc, chunk.data(), static_cast<uInt>(count));
        done += count;
    }
    return static_cast<std::uint32_t>(crc);
}

struct InflateStream {
    z_stream stream{};
    bool ready = false;

    InflateStream() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }  // raw deflate, as zip stores it
    ~InflateStream() {
        if (ready) {
            inflateEnd(&stream);
        }
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
};

/// Inflates a deflated entry through CRC-32, stopping as soon as it yields more than the
/// directory declares, so a damaged stream cannot run on.
std::uint32_t deflatedCrc(ArchiveFile& file, const Entry& entry, std::uint64_t offset) {
    const std::string name = entryText(entry.name);
    InflateStream inflater;
    if (!inflater.ready) {
        damaged(name + " cannot be inflated");
    }
    z_stream& stream = inflater.stream;
    std::vector<unsigned char> input(chunkSize);
    std::vector<unsigned char> output(chunkSize);
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t consumed = 0;
    std::uint64_t produced = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // Input is refilled only once the previous chunk is fully consumed, and never beyond
        // compressedSize; a stream that needs more then fails with Z_BUF_ERROR.
        if (stream.avail_in == 0 && consumed < entry.compressedSize) {
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), entry.compressedSize - consumed));
            file.read(offset + consumed, input.data(), count);
            consumed += count;
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(count);
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        // Each call gets a fresh output buffer, whose contents feed the CRC and are then
        // discarded.
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            // Z_BUF_ERROR: no progress possible, the input ended before the stream did.
            damaged(name + " is damaged (" +
                    (status == Z_BUF_ERROR ? "its compressed data ends early" : "its compressed data is invalid") + ")");
        }
        const std::size_t count = output.size() - stream.avail_out;
        produced += count;
        // Checked after every call, so at most one chunk beyond the declared size is ever
        // inflated.
        if (produced > entry.uncompressedSize) {
            damaged(name + " is damaged (larger than its directory entry says)");
        }
        crc = crc32(crc, output.data(), static_cast<uInt>(count));
    }
    // Reaching the stream's end with fewer bytes than the directory declares is also damage.
    if (produced != entry.uncompressedSize) {
        damaged(name + " is damaged (smaller than its directory entry says)");
    }
    return static_cast<std::uint32_t>(crc);
}

void checkEntry(ArchiveFile& file, const Entry& entry, const CentralDirectory& directory) {
    const std::string name = entryText(entry.name);
    // Checks run in order of cost: flags and method first, then bounds through the local header,
    // then the CRC that reads all the data.
    if ((entry.flags & encryptedFlag) != 0) {
        damaged(name + " is encrypted");
    }
    if (entry.method != storedMethod && entry.method != deflatedMethod) {
        damaged(name + " uses an unknown compression method (" + std::to_string(entry.method) +
                ")");
    }
    // A stored entry's data is its content, so its two sizes must match.
    if (entry.method == storedMethod && entry.compressedSize != entry.uncompressedSize) {
        damaged(name + " is damaged (its sizes disagree)");
    }
    const std::uint64_t data = dataOffset(file, entry, directory);
    // Tensor storages are still bounds-checked and matched against their local headers, but their
    // bytes are not read for a CRC.
    if (isTensorStorage(entry.name)) {
        return;
    }
    const std::uint32_t crc = entry.method == storedMethod ? storedCrc(file, data, entry.compressedSize)
                                                           : deflatedCrc(file, entry, data);
    if (crc != entry.crc) {
        damaged(name + " is damaged (CRC-32 mismatch)");
    }
}

}  // namespace

std::optional<std::string> programArchiveDamage(const std::filesystem::path& path) {
    try {
        ArchiveFile file(path);
        const CentralDirectory directory = readEndRecords(file);
        std::uint64_t offset = directory.offset;
        // The entry count from the end records drives the walk, and offset advances past each
        // header.
        for (std::uint64_t index = 0; index < directory.entries; ++index) {
            checkEntry(file, readCentralEntry(file, offset, directory), directory);
        }
        // The last entry must end exactly where the directory does; spare bytes or a short count
        // are damage.
        if (offset != directory.end) {
            damaged("the archive's central directory is damaged");
        }
    } catch (const Damage& damage) {
        // Only Damage is caught; other exceptions, such as allocation failures, pass through to
        // the caller.
        return damage.what;
    }
    return std::nullopt;
}

}  // namespace Tervane
