/*
 * Builds archives in memory and moves whole files to and from disk. ComposeArchive checks names,
 * comments and sizes, has the files packed, and then appends entries, end marker, comments and
 * permission records to an ArchiveWriter. The writer is a growing byte buffer that does not check
 * the order of calls, so that order is the layout of the archive. MakeSelfExtractor joins an
 * archive to a stub and enters its position in the stub's location record. Functions that can fail
 * return false with a text in error, except AddFile, which returns -1.
 */
#include "builder/archive_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "builder/pack.h"
#include "builder/verify.h"
#include "extract/crc16.h"
#include "sys/interrupts.h"

namespace sfx::builder {

namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

std::string ErrnoText(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

// Characters a DOS file name may hold besides letters, digits and the bytes
// 0x80 and up.
bool IsDosNameChar(uint8_t c) {
  if (c >= 0x80) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the string's terminator, so without the test for 0 an embedded NUL would
  // pass. The dot is not in the set; IsValidDosName steps over the one it permits.
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

}  // namespace

std::array<uint8_t, 29> SerializeHeader(const EntryFields& fields) {
  std::array<uint8_t, 29> out{};
  out[0] = fields.marker;
  out[1] = fields.method;
  std::memcpy(out.data() + 2, fields.name.data(), 13);
  PutU32(out.data() + 15, fields.packedSize);
  PutU16(out.data() + 19, fields.date);
  PutU16(out.data() + 21, fields.time);
  PutU16(out.data() + 23, fields.crc);
  PutU32(out.data() + 25, fields.expandedSize);
  return out;
}

void SetName(EntryFields& fields, const std::string& name) {
  fields.name.fill(0);
  // At most twelve characters are copied, which leaves the thirteenth byte as the NUL that ends
  // the field: ABCDEFGH.TXT just fits, and anything longer is cut without notice.
  const size_t n = name.size() < 12 ? name.size() : 12;
  std::memcpy(fields.name.data(), name.data(), n);
}

// The CRC and expandedSize come from the unpacked data, packedSize from the caller. Both sizes are
// narrowed to 32 bits here, so they must already be within the limits that CheckEntryLimits tests.
EntryFields MakeEntryFields(uint8_t method, const std::string& name,
                            const std::vector<uint8_t>& data, size_t packedSize,
                            uint16_t date, uint16_t time) {
  EntryFields f;
  f.method = method;
  SetName(f, name);
  f.packedSize = static_cast<uint32_t>(packedSize);
  f.date = date;
  f.time = time;
  f.crc = sfx::extract::UpdateCrc16(0, data.data(), data.size());
  f.expandedSize = static_cast<uint32_t>(data.size());
  return f;
}

bool CheckEntryLimits(size_t expandedSize, size_t packedSize, std::string& error) {
  if (expandedSize > MaxExpandedSize) {
    error = "is " + std::to_string(expandedSize) + " bytes long; an entry holds at most " +
            std::to_string(MaxExpandedSize) + " bytes";
    return false;
  }
  if (packedSize > MaxPackedSize) {
    error = "packs to " + std::to_string(packedSize) + " bytes; an entry's packed data holds at most " +
            std::to_string(MaxPackedSize) + " bytes";
    return false;
  }
  return true;
}

void ArchiveWriter::AddEntry(const EntryFields& fields, const std::vector<uint8_t>& packed) {
  const auto header = SerializeHeader(fields);
  bytes_.insert(bytes_.end(), header.begin(), header.end());
  bytes_.insert(bytes_.end(), packed.begin(), packed.end());
}

int ArchiveWriter::AddFile(const std::string& name, const std::vector<uint8_t>& data, int method,
                           uint16_t date, uint16_t time) {
  Packed packed;
  if (!PackSmallest(data, method, packed)) return -1;
  AddEntry(MakeEntryFields(packed.method, name, data, packed.bytes.size(), date, time),
           packed.bytes);
  return packed.method;
}

void ArchiveWriter::AddRaw(const std::vector<uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

// The end is two bytes, not a whole 29-byte header, and extended records must follow directly:
// ArchiveReader::RecordsOffset points just behind these two bytes.
void ArchiveWriter::AddEndMarker() {
  bytes_.push_back(0x1A);
  bytes_.push_back(0x00);
}

void ArchiveWriter::AddExtRecord(uint8_t type, uint16_t entryNumber,
                                 const std::vector<uint8_t>& data) {
  AddExtRecordWithLength(type, entryNumber, static_cast<uint32_t>(data.size()), data);
}

// length is written as given and need not equal data.size(). Readers step on by length, so a
// differing value makes them land elsewhere than at the next record appended.
void ArchiveWriter::AddExtRecordWithLength(uint8_t type, uint16_t entryNumber, uint32_t length,
                                           const std::vector<uint8_t>& data) {
  uint8_t h[8];
  h[0] = 0xFE;
  h[1] = type;
  PutU16(h + 2, entryNumber);
  PutU32(h + 4, length);
  bytes_.insert(bytes_.end(), h, h + 8);
  bytes_.insert(bytes_.end(), data.begin(), data.end());
}

void ArchiveWriter::AddComment(uint16_t entryNumber, const std::string& text) {
  AddExtRecord(1, entryNumber, std::vector<uint8_t>(text.begin(), text.end()));
}

void ArchiveWriter::AddModeRecord(uint16_t entryNumber, uint32_t mode) {
  std::vector<uint8_t> data(4);
  PutU32(data.data(), mode);
  AddExtRecord(0x55, entryNumber, data);
}

// Only marker and type are written. RecordReader asks for eight bytes, so at the end of the source
// this counts as a record cut short, which ends the list just as type 0 does.
void ArchiveWriter::AddExtEnd() {
  bytes_.push_back(0xFE);
  bytes_.push_back(0x00);
}

bool FindArchiveLocation(const std::vector<uint8_t>& stub, size_t& offset, std::string& error) {
  constexpr size_t tagSize = sizeof(ArchiveLocationTag) - 1;
  static_assert(tagSize == 16);
  size_t found = 0;
  size_t at = 0;
  if (stub.size() >= tagSize) {
    const uint8_t* base = stub.data();
    const uint8_t* p = base;
    const uint8_t* end = base + stub.size();
    while (static_cast<size_t>(end - p) >= tagSize) {
      const void* hit = memmem(p, static_cast<size_t>(end - p), ArchiveLocationTag, tagSize);
      if (hit == nullptr) break;
      const uint8_t* h = static_cast<const uint8_t*>(hit);
      if (found == 0) at = static_cast<size_t>(h - base);
      ++found;
      // Moving on by one byte, not by a whole tag, counts overlapping hits as well.
      p = h + 1;
    }
  }
  if (found == 0) {
    error = "the stub holds no archive location record (tag SFX.ArchiveLoc.1 not found)";
    return false;
  }
  if (found > 1) {
    error = "the stub holds the archive location tag SFX.ArchiveLoc.1 " + std::to_string(found) +
            " times; it must hold it once";
    return false;
  }
  // A hit leaves at least 16 bytes from at on, so the subtraction cannot wrap. The whole record
  // must lie in the stub because MakeSelfExtractor writes to all of it.
  if (stub.size() - at < ArchiveLocationSize) {
    error = "the stub's archive location record is cut short by the end of the file";
    return false;
  }
  offset = at;
  return true;
}

bool MakeSelfExtractor(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& archive,
                       const std::string& fallbackName, std::vector<uint8_t>& out,
                       std::string& error) {
  size_t at = 0;
  if (!FindArchiveLocation(stub, at, error)) return false;
  if (fallbackName.size() > 12 || fallbackName.find('\0') != std::string::npos) {
    error = "the fallback name \"" + fallbackName + "\" does not fit the stub's 12 characters";
    return false;
  }
  // Every position in the file is an unsigned 32-bit number to the extractor,
  // so nothing may lie at or beyond 4 GiB.
  if (stub.size() > 0xFFFFFFFFu || archive.size() > 0xFFFFFFFFu - stub.size()) {
    error = "the self-extracting file would be 4 GiB or larger";
    return false;
  }
  // Up to here out is untouched, so a failure leaves it as it was. It is cleared before stub and
  // archive are copied, so it must not be the same vector as either.
  out.clear();
  out.reserve(stub.size() + archive.size());
  out.insert(out.end(), stub.begin(), stub.end());
  uint8_t* record = out.data() + at;
  // Bytes 16 to 19 take the stub's length, which is where the archive begins in the joined file: a
  // stub of 40,000 bytes (0x9C40) stores 40 9C 00 00.
  PutU32(record + 16, static_cast<uint32_t>(stub.size()));
  std::memset(record + 20, 0, ArchiveLocationSize - 20);
  std::memcpy(record + 20, fallbackName.data(), fallbackName.size());
  out.insert(out.end(), archive.begin(), archive.end());
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText("cannot open", path, errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = ErrnoText("cannot examine", path, errno);
    close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "cannot read " + path + ": it is a directory";
    close(fd);
    return false;
  }
  // The size is only a hint that spares reallocations. The loop reads until read returns 0, so
  // pipes and files that grow meanwhile are still read to their end.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoText("cannot read", path, errno);
      close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  close(fd);
  return true;
}

// The temporary file is created exclusively beside the target, with the
// final mode given to open() so that the umask applies as it would to any new
// file; only a complete, synced file is renamed into place.
bool WriteFileWhole(const std::string& path, const std::vector<uint8_t>& bytes, bool executable,
                    std::string& error) {
  if (path.empty()) {
    error = "no output file name";
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    error = "cannot write " + path + ": it names a directory";
    return false;
  }
  const mode_t mode = executable ? 0755 : 0644;
  std::string temp;
  int fd = -1;
  // The seed only has to make collisions rare. O_EXCL keeps an existing file from being opened,
  // and a collision leads to the next of up to 100 names.
  unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                  static_cast<unsigned>(time(nullptr)) ^
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(&bytes));
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%08x.tmp", seed);
    // Staying in the target's directory keeps the later rename within one file system, where it
    // can replace the target in one step.
    temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base +
           suffix;
    // Armed before the file exists, so that no signal between the two
    // leaves it behind.
    sys::RemoveOnInterrupt(temp.c_str());
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) {
      sys::RemoveOnInterrupt(nullptr);
      error = ErrnoText("cannot create a file in", dir, errno);
      return false;
    }
  }
  if (fd < 0) {
    sys::RemoveOnInterrupt(nullptr);
    error = "cannot create a temporary file in " + dir;
    return false;
  }
  // err is read from errno before close and unlink can change it. The file is unlinked before the
  // interrupt removal is disarmed, so a signal in between still finds it covered.
  auto fail = [&](const char* what, int err) {
    error = ErrnoText(what, path, err);
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    sys::RemoveOnInterrupt(nullptr);
    return false;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so done advances by what was accepted. A result of 0
    // counts as an I/O error, since repeating it might never end.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write", errno);
    }
    if (n == 0) return fail("cannot write", EIO);
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (fsync(fd) != 0) return fail("cannot sync", errno);
  const int closed = close(fd);
  // Cleared before the result is tested, so that fail does not close the descriptor a second time.
  fd = -1;
  if (closed != 0) return fail("cannot write", errno);
  if (rename(temp.c_str(), path.c_str()) != 0) return fail("cannot write", errno);
  sys::RemoveOnInterrupt(nullptr);
  // Make the rename itself durable; a directory that cannot be synced does
  // not undo a complete file.
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// The first dot splits the name and a later one fails the character check: A.B.C passes the length
// tests with base A and extension B.C, then is refused at its second dot. NAME. and .TXT fail on a
// zero length.
bool IsValidDosName(const std::string& cp437Name) {
  const size_t dot = cp437Name.find('.');
  const size_t baseLength = dot == std::string::npos ? cp437Name.size() : dot;
  if (baseLength < 1 || baseLength > 8) return false;
  if (dot != std::string::npos) {
    const size_t extLength = cp437Name.size() - dot - 1;
    if (extLength < 1 || extLength > 3) return false;
  }
  for (size_t i = 0; i < cp437Name.size(); ++i) {
    if (i == dot) continue;
    if (!IsDosNameChar(static_cast<uint8_t>(cp437Name[i]))) return false;
  }
  return true;
}

bool ComposeArchive(const std::vector<ArchiveFile>& files, bool hasArchiveComment,
                    const std::string& archiveComment, int forcedMethod,
                    std::vector<uint8_t>& out, std::vector<ComposedEntry>& entries,
                    std::string& error) {
  PackOptions options;
  options.forcedMethod = forcedMethod;
  return ComposeArchive(files, hasArchiveComment, archiveComment, options, out, entries, error);
}

// out is assigned only on success, but entries is filled along the way, so after a late failure it
// may list the files done so far.
bool ComposeArchive(const std::vector<ArchiveFile>& files, bool hasArchiveComment,
                    const std::string& archiveComment, const PackOptions& options,
                    std::vector<uint8_t>& out, std::vector<ComposedEntry>& entries,
                    std::string& error) {
  const int forcedMethod = options.forcedMethod;
  entries.clear();
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i].name;
    if (!IsValidDosName(name)) {
      error = name + ": not a valid 8.3 file name";
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      const std::string& other = files[j].name;
      // Only a to z are folded, so README.TXT and readme.txt clash, while bytes from 0x80 up must
      // be equal as they stand.
      bool same = other.size() == name.size();
      for (size_t k = 0; same && k < name.size(); ++k) {
        unsigned char a = static_cast<unsigned char>(name[k]);
        unsigned char b = static_cast<unsigned char>(other[k]);
        if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
        same = a == b;
      }
      if (same) {
        error = name + ": the name is given twice (as " + other + " before)";
        return false;
      }
    }
    // Records hold the entry number in 16 bits, counted from 1, so index 65534 is the last that
    // can carry a comment.
    if (files[i].hasComment && i + 1 > 0xFFFF) {
      error = name + ": a comment can go with the first 65535 entries only";
      return false;
    }
  }
  std::vector<PackInput> inputs;
  for (const ArchiveFile& f : files) {
    std::string why;
    if (!CheckEntryLimits(f.data.size(), 0, why)) {
      error = f.name + ": " + why;
      return false;
    }
    // The input points at the data inside files, so the loop must bind by reference; a copy's data
    // would be gone before PackFiles runs.
    inputs.push_back(PackInput{f.name, &f.data});
  }
  std::vector<Packed> packedFiles;
  std::vector<uint8_t> packedOk;
  PackFiles(inputs, options, packedFiles, packedOk);
  ArchiveWriter writer;
  for (size_t i = 0; i < files.size(); ++i) {
    const ArchiveFile& f = files[i];
    std::string why;
    Packed packed;
    packed.method = packedFiles[i].method;
    packed.bytes.swap(packedFiles[i].bytes);
    if (!packedOk[i]) {
      error = f.name + ": method " + std::to_string(forcedMethod) + " cannot pack this file";
      return false;
    }
    if (!CheckEntryLimits(f.data.size(), packed.bytes.size(), why)) {
      error = f.name + ": " + why;
      return false;
    }
    writer.AddEntry(MakeEntryFields(packed.method, f.name, f.data, packed.bytes.size(), f.date,
                                    f.time),
                    packed.bytes);
    entries.push_back({packed.method, f.data.size(), packed.bytes.size()});
    std::vector<uint8_t>().swap(packed.bytes);
  }
  writer.AddEndMarker();
  if (hasArchiveComment) writer.AddComment(0, archiveComment);
  // Comments go out in ascending entry order because ShowComment holds one pending comment while
  // it counts entries; one stored too late would not match and would hold back those behind it.
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].hasComment) writer.AddComment(static_cast<uint16_t>(i + 1), files[i].comment);
  }
  // Entries past 65535 get no permission record and, unlike comments, no error, since the number
  // field cannot name them.
  for (size_t i = 0; i < files.size() && i < 0xFFFF; ++i) {
    if (files[i].hasMode) writer.AddModeRecord(static_cast<uint16_t>(i + 1), files[i].mode & 07777);
  }
  writer.AddExtEnd();
  out = writer.TakeBytes();
  return true;
}

}  // namespace sfx::builder
