// Writing archives: entry headers, packed data, the end-of-archive marker,
// extended records (comments), and the self-extracting file around them. Every
// field can be set by hand, so tests can write damaged archives as easily as
// good ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "builder/pack_choice.h"

namespace sfx::builder {

// The 29-byte entry header as written; any value may be set.
struct EntryFields {
  uint8_t marker = 0x1A;
  uint8_t method = 2;
  std::array<uint8_t, 13> name{};  // NUL-terminated within the field, normally
  uint32_t packedSize = 0;
  uint16_t date = 0;
  uint16_t time = 0;
  uint16_t crc = 0;
  uint32_t expandedSize = 0;
};

// The header's 29 bytes, little-endian.
std::array<uint8_t, 29> SerializeHeader(const EntryFields& fields);

// Sets name (cut to 12 bytes, NUL behind) in fields.
void SetName(EntryFields& fields, const std::string& name);

// Fields for a file: method, name, sizes of the data and its packed form,
// CRC-16 of the data, date and time.
EntryFields MakeEntryFields(uint8_t method, const std::string& name,
                            const std::vector<uint8_t>& data, size_t packedSize,
                            uint16_t date, uint16_t time);

// The largest entry the extractor accepts: expandedSize at most 30,081,023
// bytes (upper 16 bits at most 0x01CA) and packedSize below 2^31.
inline constexpr uint32_t MaxExpandedSize = 30'081'023;
inline constexpr uint32_t MaxPackedSize = 0x7FFFFFFF;

// False, with the reason (a phrase to follow the file's name), when an entry
// of these sizes would be refused by the extractor.
bool CheckEntryLimits(size_t expandedSize, size_t packedSize, std::string& error);

class ArchiveWriter {
 public:
  // The header, then the packed bytes exactly as given (whatever packedSize says).
  void AddEntry(const EntryFields& fields, const std::vector<uint8_t>& packed);
  // Packs data with method (2, 3, 8, 9, 10 or 11; or -1: the smallest
  // available) and adds the entry. Returns the method used, or -1 when the
  // forced method cannot pack the data.
  int AddFile(const std::string& name, const std::vector<uint8_t>& data, int method,
              uint16_t date = 0x5A21, uint16_t time = 0x6000);
  void AddRaw(const std::vector<uint8_t>& bytes);
  void AddEndMarker();  // 0x1A 0x00
  // 0xFE, type, entryNumber, length (u32), then data. length defaults to
  // data.size(); a different value makes a record whose length lies.
  void AddExtRecord(uint8_t type, uint16_t entryNumber, const std::vector<uint8_t>& data);
  void AddExtRecordWithLength(uint8_t type, uint16_t entryNumber, uint32_t length,
                              const std::vector<uint8_t>& data);
  // A comment record (type 1) whose text is the given code page 437 bytes.
  void AddComment(uint16_t entryNumber, const std::string& text);
  // A permission-bit record (type 0x55, length 4): mode as a u32.
  void AddModeRecord(uint16_t entryNumber, uint32_t mode);
  void AddExtEnd();  // 0xFE 0x00

  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  // The bytes, leaving the writer empty.
  std::vector<uint8_t> TakeBytes() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// The tag of the ArchiveLocation record in the stub.
inline constexpr char ArchiveLocationTag[] = "SFX.ArchiveLoc.1";  // 16 bytes, no NUL used
inline constexpr size_t ArchiveLocationSize = 36;

// Finds the single ArchiveLocation record in the stub; false (with a message)
// when the tag is missing or occurs more than once.
bool FindArchiveLocation(const std::vector<uint8_t>& stub, size_t& offset, std::string& error);

// A copy of the stub with its record filled in (archiveOffset = the stub's
// length, fallbackName NUL-terminated), followed by the archive.
bool MakeSelfExtractor(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& archive,
                       const std::string& fallbackName, std::vector<uint8_t>& out,
                       std::string& error);

// Reads a whole file.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error);

// Writes the file whole or not at all: a temporary file beside it, created
// exclusively, written, synced and renamed into place; on any failure the
// temporary file is removed and whatever stood at path is left as it was.
// The mode is 0755 (executable) or 0644, less the umask. A symbolic link at
// path is replaced, its target left alone.
bool WriteFileWhole(const std::string& path, const std::vector<uint8_t>& bytes, bool executable,
                    std::string& error);

// A valid 8.3 name: 1 to 8 characters, optionally a dot and 1 to 3 more; the
// characters those DOS allows in file names (letters, digits, and
// ! # $ % & ' ( ) - @ ^ _ ` { } ~, and code page 437 characters 0x80 and up).
bool IsValidDosName(const std::string& cp437Name);

// PackSmallest (the smallest packing of one file, or the forced method's)
// and PackFiles are in pack_choice.h.

// One file of an archive to compose.
struct ArchiveFile {
  std::string name;            // code page 437; must be a valid 8.3 name
  std::vector<uint8_t> data;
  uint16_t date = 0x0021;      // 1980-01-01
  uint16_t time = 0;
  bool hasComment = false;
  std::string comment;         // code page 437, written as it stands
  bool hasMode = false;
  uint32_t mode = 0;           // permission bits (st_mode & 07777)
};

// What became of one file.
struct ComposedEntry {
  uint8_t method = 2;
  size_t expandedSize = 0;
  size_t packedSize = 0;
};

// A whole archive: one entry per file in the order given (each packed by
// PackSmallest with forcedMethod), the end marker, the archive comment (entry
// number 0) if any, each file's comment under its 1-based entry number in
// ascending order, a permission-bit record (mode & 07777) for each file that
// has a mode, in entry order (the first 65535 entries only: the record's
// entry number has 16 bits), and the end of the records. Refuses, with a
// message naming the file, a name that is not a valid 8.3 name, a name given
// twice (DOS names ignore case, so README.TXT and readme.txt are the same
// name), an entry beyond the extractor's limits, a forced method that cannot
// pack a file, and a comment for an entry number beyond 65535. On failure out
// holds nothing of use.
bool ComposeArchive(const std::vector<ArchiveFile>& files, bool hasArchiveComment,
                    const std::string& archiveComment, int forcedMethod,
                    std::vector<uint8_t>& out, std::vector<ComposedEntry>& entries,
                    std::string& error);

// The same, with the files packed by PackFiles under these options (all
// processors unless they say otherwise).
bool ComposeArchive(const std::vector<ArchiveFile>& files, bool hasArchiveComment,
                    const std::string& archiveComment, const PackOptions& options,
                    std::vector<uint8_t>& out, std::vector<ComposedEntry>& entries,
                    std::string& error);

}  // namespace sfx::builder
