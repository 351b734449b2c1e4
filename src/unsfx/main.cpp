// unsfx: lists, tests and extracts archives of this format on Linux: bare
// archives, the self-extracting files this project makes, and those made
// under MS-DOS, whose stub cannot run here. Its habits are unzip's.
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/methods.h"
#include "archive/mode_records.h"
#include "decoders/decode_call.h"
#include "decoders/lzw.h"
#include "extract/entry_name.h"
#include "extract/expansion.h"
#include "extract/source_input.h"
#include "extract/method_table.h"
#include "sys/cp437.h"
#include "sys/folders.h"
#include "sys/interrupts.h"
#include "sys/posix_platform.h"
#include "unsfx/catalog.h"
#include "unsfx/text.h"

namespace {

using namespace sfx;

constexpr const char* Version = "unsfx 1.0";

// Exit statuses, as unzip users know them. When several apply, the highest.
enum Exit : int {
  ExitOk = 0,
  ExitEntryFailed = 1,  // an entry failed (CRC, damaged data, unsupported method, not created)
  ExitDamaged = 2,      // the archive's structure is damaged: bytes had to be skipped
  ExitNotArchive = 3,
  ExitCannotRead = 9,  // the file cannot be found or read
  ExitUsage = 10,
  ExitNoMatch = 11,      // no entry matched the NAMEs
  ExitWriteFailed = 50,  // disk full or a write error
  ExitInterrupted = 80,
};

// What a sink reports when a signal asked the program to stop.
constexpr uint16_t Interrupted = 0xFFFF;

// The handler does nothing but set this flag; the sinks and the entry loops look at it and end the
// run in an orderly way.
volatile sig_atomic_t interruptSeen = 0;
void OnInterrupt(int) { interruptSeen = 1; }

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints one message line on standard error. Standard output is flushed first, so that lines
// printed earlier come before the message when both go to the same place. Text beyond 2047 bytes
// is cut off by vsnprintf.
void Say(const char* format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  char text[2048];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A word from outside (a file or folder name typed or stored) shows its
  // control characters as glyphs, so no message can drive the terminal.
  std::string shown = "unsfx: ";
  for (const char* p = text; *p != '\0'; ++p) {
    const uint8_t c = static_cast<uint8_t>(*p);
    if (c < 0x20 || c == 0x7F) {
      uint8_t glyph[3];
      shown.append(reinterpret_cast<const char*>(glyph),
                   sys::EncodeUtf8(sys::Cp437GlyphCodePoint(c), glyph));
    } else {
      shown.push_back(*p);
    }
  }
  shown.push_back('\n');
  std::fputs(shown.c_str(), stderr);
}

// Keeps an error number distinct from the two values with a meaning of their own: 0, which a sink
// returns for success, and 0xFFFF, which is Interrupted. Anything outside 1 to 0xFFFE becomes EIO.
uint16_t ErrnoNumber(int err) { return static_cast<uint16_t>(err > 0 && err < 0xFFFF ? err : EIO); }

// The input file, read by position.
class FileSource : public archive::ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  // Repeats pread until count bytes are there or the file ends, so a short count with ok set means
  // the end of the file and not a partial read. Reading by position leaves no shared file position
  // for the catalog and the expansions to disturb.
  archive::ReadResult ReadAt(uint64_t offset, uint8_t* buffer, size_t count) override {
    size_t done = 0;
    while (done < count) {
      const ssize_t n = pread(fd_, buffer + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {false, done, ErrnoNumber(errno)};
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return {true, done, 0};
  }

 private:
  int fd_;
};

// Standard output (-p). Errors are errno values.
class StdoutSink : public extract::OutputSink {
 public:
  // Writes the whole piece, going on after a partial write, as a pipe may take less than it is
  // offered.
  uint16_t Write(const uint8_t* bytes, size_t count) override {
    if (interruptSeen) return Interrupted;
    while (count != 0) {
      const ssize_t n = write(1, bytes, count);
      if (n < 0) {
        // A signal can break off a blocked write. The flag decides whether that was a request to
        // stop or whether the write is simply tried again.
        if (errno == EINTR) {
          if (interruptSeen) return Interrupted;
          continue;
        }
        return ErrnoNumber(errno);
      }
      bytes += n;
      count -= static_cast<size_t>(n);
    }
    return 0;
  }
};

// Another sink that stops when a signal came.
class Stoppable : public extract::OutputSink {
 public:
  explicit Stoppable(extract::OutputSink& inner) : inner_(inner) {}
  // The flag is tested before the bytes are passed on, so a signal takes effect at the next Write
  // or Flush even in the middle of a long entry. Expand then reports WriteFailed with the error
  // Interrupted.
  uint16_t Write(const uint8_t* bytes, size_t count) override {
    return interruptSeen ? Interrupted : inner_.Write(bytes, count);
  }
  uint8_t* Window(size_t count) override { return inner_.Window(count); }
  uint16_t Flush() override { return interruptSeen ? Interrupted : inner_.Flush(); }

 private:
  extract::OutputSink& inner_;
};

// The command line as parsed. Before Run sees it, main has made sure that at most one of list,
// test and pipe is set, that json comes with list, and that overwrite and never are not both set.
// With none of the three actions, Run extracts.
struct Options {
  bool list = false;
  bool json = false;
  bool test = false;
  bool pipe = false;
  bool overwrite = false;
  bool never = false;
  bool lower = false;
  bool quiet = false;
  std::string dir;
  std::string file;
  std::vector<std::string> names;
};

struct Status {
  int value = ExitOk;
  void Raise(int s) {
    if (s > value) value = s;
  }
};

std::string NameOf(const archive::Entry& e) { return e.header.name; }

// One warning per damaged place: where the bad bytes began and how many were
// passed over (to the end of the file when nothing sound came behind them).
struct Incident {
  bool record;
  uint64_t offset;
  uint64_t skipped;
  bool toEnd;
};

// Joins each bad-header or bad-record warning with the skipped-bytes warning directly behind it in
// the list, which tells how far the reader had to go. Without such a partner nothing sound
// followed, and the count runs to the end of the file: a bad header at offset 4200 in a file of
// 5000 bytes gives 800. Warnings of other kinds make no incident of their own.
std::vector<Incident> Incidents(const unsfx::Catalog& c, uint64_t fileSize) {
  std::vector<Incident> out;
  for (size_t i = 0; i < c.warnings.size(); ++i) {
    const archive::Warning& w = c.warnings[i];
    const bool record = w.kind == archive::WarningKind::BadRecord;
    if (w.kind != archive::WarningKind::BadHeader && !record) continue;
    const bool paired = i + 1 < c.warnings.size() &&
                        (c.warnings[i + 1].kind == archive::WarningKind::SkippedBytes ||
                         c.warnings[i + 1].kind == archive::WarningKind::SkippedRecordBytes);
    if (paired) {
      out.push_back({record, w.offset, c.warnings[i + 1].count, false});
    } else {
      // The offset is compared first because the subtraction is unsigned and would wrap for an
      // offset beyond the file's end.
      out.push_back({record, w.offset, fileSize > w.offset ? fileSize - w.offset : 0, true});
    }
  }
  return out;
}

void ReportIncidents(const Options& o, const std::vector<Incident>& incidents) {
  for (const Incident& i : incidents) {
    const char* what = i.record ? "extended record" : "entry header";
    if (i.toEnd) {
      Say("%s: bad %s at offset %llu; nothing sound behind it (%llu bytes to the end)",
          o.file.c_str(), what, static_cast<unsigned long long>(i.offset),
          static_cast<unsigned long long>(i.skipped));
    } else {
      Say("%s: bad %s at offset %llu; skipped %llu bytes to the next sound one", o.file.c_str(),
          what, static_cast<unsigned long long>(i.offset),
          static_cast<unsigned long long>(i.skipped));
    }
  }
}

// Splits at line feeds. A final line feed adds no empty line, while empty lines in between are
// kept: "a\nb\n" gives "a" and "b", and "a\n\nb" gives three lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Ratio(uint64_t size, uint64_t packed) {
  // The share of the size that packing saved, as gzip -l shows it.
  char text[16];
  // 1000 bytes packed into 250 give 75.0%. Packed into 1100 they give -10.0%, which is why the
  // subtraction is done in double and not in the unsigned sizes. An empty entry would divide by
  // zero and shows 0.0%.
  const double saved = size == 0
                           ? 0.0
                           : 100.0 * (static_cast<double>(size) - static_cast<double>(packed)) /
                                 static_cast<double>(size);
  std::snprintf(text, sizeof text, "%.1f%%", saved);
  return text;
}

std::string MethodText(uint8_t method) {
  std::string text = std::to_string(method);
  const char* name = archive::MethodName(method);
  // A method without a name is listed by its number alone.
  if (*name != '\0') text += std::string(" ") + name;
  return text;
}

// Prints the table for people. The numbers in chosen index both c.entries and c.comments, and the
// totals at the foot cover the chosen entries only.
void ListText(const Options& o, const unsfx::Catalog& c, const std::vector<size_t>& chosen) {
  std::printf("Archive:  %s (%s, archive at offset %llu)\n", o.file.c_str(),
              unsfx::LayoutName(c.where.layout),
              static_cast<unsigned long long>(c.where.archiveOffset));
  if (c.archiveComment.present) {
    for (const std::string& line : Lines(unsfx::ShownComment(c.archiveComment.text)))
      std::printf("%s\n", line.c_str());
  }
  std::printf("%10s %10s %6s  %-11s %-19s  %-4s  %s\n", "Size", "Packed", "Ratio", "Method",
              "Date       Time", "CRC", "Name");
  std::printf("---------- ---------- ------  ----------- -------------------  ----  ----\n");
  // The totals are 64 bits wide, since the sizes of several entries can add up to more than 32
  // bits hold.
  uint64_t size = 0, packed = 0;
  for (size_t i : chosen) {
    const archive::Entry& e = c.entries[i];
    const archive::EntryHeader& h = e.header;
    std::printf(
        "%10lu %10lu %6s  %-11s %-19s  %04x  %s\n", static_cast<unsigned long>(h.expandedSize),
        static_cast<unsigned long>(h.packedSize), Ratio(h.expandedSize, h.packedSize).c_str(),
        MethodText(h.method).c_str(), unsfx::DosStamp(h.date, h.time, ' ').c_str(), h.crc,
        unsfx::ShownName(NameOf(e)).c_str());
    const unsfx::Comment& comment = c.comments[i];
    if (comment.present) {
      for (const std::string& line : Lines(unsfx::ShownComment(comment.text)))
        std::printf("  %s\n", line.c_str());
    }
    size += h.expandedSize;
    packed += h.packedSize;
  }
  std::printf("---------- ---------- ------  ----------- -------------------  ----  ----\n");
  std::printf("%10llu %10llu %6s  %-11s %-19s  %-4s  %zu %s\n",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(packed),
              Ratio(size, packed).c_str(), "", "", "", chosen.size(),
              chosen.size() == 1 ? "entry" : "entries");
}

// Builds the whole document in memory and prints it at the end. The ordered type keeps the keys in
// the order they are assigned below, so moving an assignment changes the output.
void ListJson(const Options& o, const unsfx::Catalog& c, const std::vector<size_t>& chosen,
              const std::vector<Incident>& incidents) {
  using Json = nlohmann::ordered_json;
  Json doc;
  doc["file"] = o.file;
  doc["layout"] = unsfx::LayoutName(c.where.layout);
  doc["archiveOffset"] = c.where.archiveOffset;
  // null stands for no comment at all, so that a comment that is present but empty can be told
  // apart from it.
  doc["comment"] =
      c.archiveComment.present ? Json(unsfx::ShownComment(c.archiveComment.text)) : Json(nullptr);
  Json entries = Json::array();
  for (size_t i : chosen) {
    const archive::Entry& e = c.entries[i];
    const archive::EntryHeader& h = e.header;
    char crc[8];
    // A string of four hexadecimal digits keeps the leading zeros that a JSON number would lose:
    // 0x00AF becomes "00af".
    std::snprintf(crc, sizeof crc, "%04x", h.crc);
    Json entry;
    entry["name"] = unsfx::ShownName(NameOf(e));
    entry["method"] = h.method;
    entry["packedSize"] = h.packedSize;
    entry["size"] = h.expandedSize;
    entry["modified"] = unsfx::DosStamp(h.date, h.time, 'T');
    entry["crc16"] = crc;
    entry["comment"] =
        c.comments[i].present ? Json(unsfx::ShownComment(c.comments[i].text)) : Json(nullptr);
    entry["offset"] = e.headerOffset;
    // The permission bits of the entry's 0x55 record, as stored; null
    // where the archive has none for it.
    entry["mode"] = c.modes[i] != archive::NoMode ? Json(c.modes[i]) : Json(nullptr);
    entries.push_back(entry);
  }
  doc["entries"] = entries;
  Json warnings = Json::array();
  for (const Incident& i : incidents)
    warnings.push_back({{"offset", i.offset}, {"skipped", i.skipped}});
  doc["warnings"] = warnings;
  // The file's name is the user's own and may be any bytes: what is not
  // UTF-8 shows as U+FFFD rather than stopping the listing.
  std::printf("%s\n", doc.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

// Only for numbers that come from the platform layer. Errors of the input file and of standard
// output are errno values and go through strerror instead; the two ranges overlap, so mixing them
// up would give a wrong message.
const char* DosErrorText(uint16_t error) {
  switch (error) {
    case sys::DosFileNotFound:
      return "no such file";
    case sys::DosPathNotFound:
      return "path not found";
    case sys::DosTooManyOpenFiles:
      return "too many open files";
    case sys::DosAccessDenied:
      return "access denied (read-only, not a regular file, or the archive itself)";
    case sys::DosWriteError:
      return "disk full or write error";
    default:
      return "disk error";
  }
}

// The answer to "replace PATH?": y, n, A (all), N (none). End of input is
// None: a question that can never be answered must not hang the program.
char AskReplace(const std::string& path) {
  // Asks again until the line starts with a known letter. Case matters for n and N, which mean
  // this entry and the rest of the run; Y counts as y, but a small a is no answer.
  for (;;) {
    std::fflush(stdout);
    std::fprintf(stderr, "replace %s? [y]es, [n]o, [A]ll, [N]one: ", path.c_str());
    std::fflush(stderr);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
      std::fputc('\n', stderr);
      return 'N';
    }
    const char c = line[0];
    if (c == 'y' || c == 'Y' || c == 'n' || c == 'A' || c == 'N') return c == 'Y' ? 'y' : c;
  }
}

// The working memory of the expansions, allocated once and used for one entry after another.
struct Memory {
  struct alignas(16) Work {
    uint8_t bytes[decoders::WorkAreaSize];
  };
  // The work area starts cleared (method 10 takes length hints from it
  // before it checks them); the buffers are written before they are read.
  std::unique_ptr<Work> work = std::make_unique<Work>();
  decoders::RunLengthDecoder runLength;
  std::unique_ptr<uint8_t[]> input{new uint8_t[65024]};
  std::unique_ptr<uint8_t[]> output{new uint8_t[65024]};
  struct alignas(16) HeldTable {
    uint8_t bytes[decoders::LzwHeldTableBytes];
  };
  std::unique_ptr<HeldTable> lzwStrings = std::make_unique_for_overwrite<HeldTable>();
  // Lends out pointers without giving up ownership, so the Memory object has to outlive the
  // result. The two 65024s must match the sizes allocated above.
  extract::ExpansionBuffers Buffers() {
    return {work->bytes, &runLength, input.get(), 65024, output.get(), 65024, lzwStrings->bytes};
  }
};

enum class Stop { No, Yes };

// Reports an expansion that did not complete; says whether the run must stop.
Stop ReportOutcome(const Options& o, const extract::ExpandOutcome& outcome,
                   const std::string& shown, bool toFile, Status& status) {
  // Damage within one entry raises the status and lets the run go on to the next. A failing input
  // or output would most likely fail for the following entries too, so those cases stop the run.
  switch (outcome.status) {
    case extract::ExpandStatus::Complete:
      return Stop::No;
    case extract::ExpandStatus::Unsupported:
      Say("%s: compression method not supported", shown.c_str());
      status.Raise(ExitEntryFailed);
      return Stop::No;
    // Packed data too short to hold its width byte is reported to the user like a wrong CRC.
    case extract::ExpandStatus::NoWidthByte:
    case extract::ExpandStatus::CrcMismatch:
      Say("%s: CRC mismatch, file damaged", shown.c_str());
      status.Raise(ExitEntryFailed);
      return Stop::No;
    case extract::ExpandStatus::TooManyBits:
      Say("%s: packed with too many bits (%u), file damaged", shown.c_str(), outcome.width);
      status.Raise(ExitEntryFailed);
      return Stop::No;
    case extract::ExpandStatus::ReadFailed:
      Say("%s: read error: %s", o.file.c_str(), std::strerror(outcome.error));
      status.Raise(ExitCannotRead);
      return Stop::Yes;
    case extract::ExpandStatus::WriteFailed:
      // This has to be tested first: Interrupted is neither an errno nor a DOS number, and either
      // text lookup would make a misleading message of it. The user who sent the signal gets no
      // message, only the exit status.
      if (outcome.error == Interrupted) {
        status.Raise(ExitInterrupted);
      } else if (toFile) {
        Say("%s: %s", shown.c_str(), DosErrorText(outcome.error));
        status.Raise(ExitWriteFailed);
      } else {
        Say("standard output: %s", std::strerror(outcome.error));
        status.Raise(ExitWriteFailed);
      }
      return Stop::Yes;
  }
  return Stop::No;
}

// Does the whole job for checked options and returns the exit status. The order is fixed: open the
// file, read the catalog, choose entries, then list, test, pipe or extract. Each of the first
// three can end the run, so no folder or file is made for an input that turns out to be
// unreadable, no archive, or without a matching entry.
int Run(const Options& o) {
  const int fd = open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Say("cannot open %s: %s", o.file.c_str(), std::strerror(errno));
    return ExitCannotRead;
  }
  struct stat inputStat;
  if (fstat(fd, &inputStat) != 0 || S_ISDIR(inputStat.st_mode)) {
    Say("cannot read %s: %s", o.file.c_str(),
        S_ISDIR(inputStat.st_mode) ? "it is a folder" : std::strerror(errno));
    return ExitCannotRead;
  }
  FileSource source(fd);
  const unsfx::Catalog catalog = unsfx::ReadCatalog(source);
  Status status;
  const std::vector<Incident> incidents =
      Incidents(catalog, static_cast<uint64_t>(inputStat.st_size));
  // Damage is reported before a read failure is looked at, so the warnings gathered up to the
  // failure are still shown.
  ReportIncidents(o, incidents);
  if (!incidents.empty()) status.Raise(ExitDamaged);
  // Has to come before the isArchive test. A read failure during the header walk leaves isArchive
  // false, and the file would be called no archive when it merely could not be read.
  if (catalog.readFailed) {
    Say("%s: read error: %s", o.file.c_str(), std::strerror(catalog.error));
    return ExitCannotRead;
  }
  if (!catalog.isArchive) {
    Say("%s: not an archive of this format", o.file.c_str());
    return ExitNotArchive;
  }

  // The entries chosen by the NAMEs (case-blind shell patterns), in order.
  std::vector<size_t> chosen;
  // Remembers for each pattern whether it matched anything, so that a mistyped NAME is reported
  // even when others matched. Only when nothing at all is chosen does the exit status say so.
  std::vector<bool> patternUsed(o.names.size(), false);
  for (size_t i = 0; i < catalog.entries.size(); ++i) {
    if (o.names.empty()) {
      chosen.push_back(i);
      continue;
    }
    const std::string shown = unsfx::ShownName(NameOf(catalog.entries[i]));
    bool take = false;
    // Does not stop at the first match: an entry may fit several patterns, and each of them must
    // be marked as used.
    for (size_t p = 0; p < o.names.size(); ++p) {
      // The pattern is compared with the name as the listing shows it, so what a user copies from
      // there matches.
      if (fnmatch(o.names[p].c_str(), shown.c_str(), FNM_CASEFOLD) == 0) {
        patternUsed[p] = true;
        take = true;
      }
    }
    if (take) chosen.push_back(i);
  }
  for (size_t p = 0; p < o.names.size(); ++p) {
    if (!patternUsed[p]) Say("%s: no entry matches %s", o.file.c_str(), o.names[p].c_str());
  }
  if (!o.names.empty() && chosen.empty()) status.Raise(ExitNoMatch);
  // Nothing chosen: no folder is made and nothing is read further (a listing
  // still shows the archive and its empty table).
  if (chosen.empty() && !o.list) return status.value;

  if (o.list) {
    if (o.json) {
      ListJson(o, catalog, chosen, incidents);
    } else {
      ListText(o, catalog, chosen);
    }
    return status.value;
  }

  // Comes after the listing has returned, which needs none of these buffers.
  Memory memory;
  const extract::ExpansionBuffers buffers = memory.Buffers();

  if (o.test || o.pipe) {
    extract::NullSink nothing;
    StdoutSink out;
    // The cast gives both arms of the conditional the common base type; the two sink classes have
    // no conversion to each other, and the expression would not compile without it.
    Stoppable sink(o.pipe ? static_cast<extract::OutputSink&>(out) : nothing);
    size_t failed = 0;
    for (size_t i : chosen) {
      // Looks at the flag between entries as well, since an entry that produces no output might
      // never reach the sink's test.
      if (interruptSeen) return ExitInterrupted;
      const archive::Entry& e = catalog.entries[i];
      const std::string shown = unsfx::ShownName(NameOf(e));
      extract::SourceInput input(source, e.dataOffset);
      // The input starts at the entry's own data offset, so entries can be expanded in any
      // selection and a damaged one does not shift the next.
      const extract::ExpandOutcome outcome =
          extract::Expand(e.header.method, e.header.packedSize, e.header.crc, input, sink, buffers);
      const bool good = outcome.status == extract::ExpandStatus::Complete;
      if (!good) ++failed;
      // Result lines are printed for -t only. Under -p standard output carries nothing but the
      // entries' bytes, and messages go to standard error.
      if (o.test && !o.quiet) {
        std::printf("    testing: %-12s  %s\n", shown.c_str(), good ? "OK" : "FAILED");
      }
      // Called after the result line is printed, so the reason for a failure appears below its
      // FAILED.
      if (ReportOutcome(o, outcome, shown, false, status) == Stop::Yes) return status.value;
    }
    if (o.test && !o.quiet) {
      if (failed == 0) {
        std::printf("No errors detected in %s.\n", o.file.c_str());
      } else {
        std::printf("%zu of %zu entries failed in %s.\n", failed, chosen.size(), o.file.c_str());
      }
    }
    return status.value;
  }

  // Extraction: into the folder (made with its parents), through the same
  // platform layer as the extractor, which never writes through a link and
  // never over a file it has open for reading, the archive among them.
  if (!o.dir.empty()) {
    if (const int err = sys::PrepareFolder(o.dir.c_str(), true)) {
      Say("cannot make the folder %s: %s", o.dir.c_str(), std::strerror(err));
      return ExitWriteFailed;
    }
    // From here on entry names are relative to the target folder. The archive was opened before
    // this, so a relative FILE and a relative DIR both start from the folder the user is in.
    if (chdir(o.dir.c_str()) != 0) {
      Say("cannot enter the folder %s: %s", o.dir.c_str(), std::strerror(errno));
      return ExitWriteFailed;
    }
  }
  // Used in messages only, since the files themselves are made relative to the new current folder.
  // "out" becomes "out/", and "out/" stays as it is.
  const std::string shownDir =
      o.dir.empty() ? std::string() : (o.dir.back() == '/' ? o.dir : o.dir + "/");
  // The platform's console is standard error and its keys come from standard input.
  sys::PosixPlatform platform(2, 0);
  // Names the open archive by its descriptor, because a relative o.file may lead nowhere after the
  // chdir. Opening it through the platform enters its device and inode among the files being read,
  // which CreateFile refuses to replace.
  const std::string guard = "/proc/self/fd/" + std::to_string(fd);
  platform.OpenForReading(guard.c_str());

  // Copies, because the answers A and N change them for the rest of the run while the options are
  // const.
  bool overwrite = o.overwrite;
  bool never = o.never;
  if (!o.quiet && catalog.archiveComment.present) {
    std::printf("%s", unsfx::ShownComment(catalog.archiveComment.text).c_str());
    if (!catalog.archiveComment.text.empty() && catalog.archiveComment.text.back() != '\n')
      std::printf("\n");
  }
  for (size_t i : chosen) {
    if (interruptSeen) return ExitInterrupted;
    const archive::Entry& e = catalog.entries[i];
    const std::string storedName = o.lower ? unsfx::LowerCaseName(NameOf(e)) : NameOf(e);
    const std::string shown = shownDir + unsfx::ShownName(storedName);
    // Tested before the name is looked up on disk, so the user is not asked about replacing a file
    // for an entry that cannot be expanded.
    if (!extract::MethodSupported(e.header.method)) {
      Say("%s: compression method %u not supported", shown.c_str(), e.header.method);
      status.Raise(ExitEntryFailed);
      continue;
    }
    // The name on disk: the stored code page 437 bytes in UTF-8.
    char host[64];
    // Checks the name in the form that goes to disk, after any lower-casing, and before the file
    // system sees it. A refusal costs only this entry.
    if (!extract::IsSafeEntryName(storedName.c_str()) ||
        !sys::NameToHost(storedName.c_str(), host, sizeof host)) {
      Say("%s: refused: the name is not safe to create", shown.c_str());
      status.Raise(ExitEntryFailed);
      continue;
    }
    const std::string diskName = host;
    // The -o and -n options or an earlier A or N settle the matter without a question. The answer
    // y holds for this entry alone and falls through to the creation below.
    if (platform.FindFirst(diskName.c_str())) {
      if (!overwrite && !never) {
        const char answer = AskReplace(shown);
        if (answer == 'A') overwrite = true;
        if (answer == 'N') never = true;
        // Leaving a file alone at the user's wish is no failure, so the exit status is not raised.
        if (answer == 'n' || answer == 'N') continue;
      } else if (never) {
        if (!o.quiet) std::printf("   skipping: %s (it exists)\n", shown.c_str());
        continue;
      }
    }
    struct stat there;
    // Compares device and inode with those taken when the archive was opened, which does not
    // depend on the guard above, whose result is not looked at. lstat describes the name itself,
    // so a symbolic link pointing to the archive is not caught by this test.
    if (lstat(diskName.c_str(), &there) == 0 && there.st_dev == inputStat.st_dev &&
        there.st_ino == inputStat.st_ino) {
      Say("cannot create %s: %s", shown.c_str(), DosErrorText(sys::DosAccessDenied));
      status.Raise(ExitEntryFailed);
      continue;
    }
    const sys::DosResult created = platform.CreateFile(diskName.c_str());
    // The value is a handle when ok is set and a DOS error number otherwise.
    if (!created.ok) {
      Say("cannot create %s: %s", shown.c_str(), DosErrorText(created.value));
      status.Raise(ExitEntryFailed);
      continue;
    }
    if (!o.quiet) {
      std::printf(" extracting: %s\n", shown.c_str());
      // Flushed now so that the line is visible while a large entry is still expanding.
      std::fflush(stdout);
    }
    extract::PlatformFileSink file(platform, created.value);
    Stoppable sink(file);
    extract::SourceInput input(source, e.dataOffset);
    const extract::ExpandOutcome outcome =
        extract::Expand(e.header.method, e.header.packedSize, e.header.crc, input, sink, buffers);
    if (outcome.status != extract::ExpandStatus::Complete) {
      // Whatever stood at the name stays as it was.
      platform.AbandonFile(created.value);
      // The temporary file has been given up by this point, so returning early leaves no partial
      // file behind.
      if (ReportOutcome(o, outcome, shown, true, status) == Stop::Yes) return status.value;
      continue;
    }
    // Whole and checked: the stored date and time and permission bits, then
    // into its name's place.
    platform.SetFileDateTime(created.value, e.header.date, e.header.time);
    // Without a stored mode the platform's default of 0666 less the umask applies. The mode has to
    // be set before CommitFile, which is what gives it to the file.
    if (catalog.modes[i] != archive::NoMode) platform.SetFileMode(created.value, catalog.modes[i]);
    const sys::DosResult committed = platform.CommitFile(created.value);
    if (!committed.ok) {
      Say("cannot create %s: %s", shown.c_str(), DosErrorText(committed.value));
      // A write error, such as a full disk, would meet the next entry as well and ends the run.
      // Other errors concern this name only, and the loop goes on.
      if (committed.value == sys::DosWriteError) {
        status.Raise(ExitWriteFailed);
        return status.value;
      }
      status.Raise(ExitEntryFailed);
    }
  }
  return status.value;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard descriptor must not become the archive or a file being
  // made, which a listing or a message would then write into.
  if (!sys::OpenMissingStandardDescriptors()) return ExitCannotRead;
  Options o;
  CLI::App app{
      "Lists, tests and extracts archives of this format (bare, or behind a DOS or Linux stub)",
      "unsfx"};
  app.set_version_flag("--version", Version);
  app.add_flag("-l", o.list,
               "list: name, size, packed, ratio, method, date and time, CRC-16, comment");
  app.add_flag("--json", o.json, "with -l: the listing as one JSON document");
  app.add_flag("-t", o.test, "test: expand every entry to nowhere and check its CRC");
  app.add_option("-d", o.dir, "extract into DIR (made with its parents when missing)")
      ->type_name("DIR");
  app.add_flag("-o", o.overwrite, "overwrite existing files without asking");
  app.add_flag("-n", o.never, "never overwrite existing files");
  app.add_flag("-p", o.pipe, "write the chosen entries' bytes to standard output");
  app.add_flag("-L", o.lower, "lower-case the names on disk");
  app.add_flag("-q", o.quiet, "quiet");
  app.add_option("FILE", o.file, "the archive or self-extracting file")->required();
  app.add_option("NAME", o.names, "entries to choose: case-blind shell patterns (none: all)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version; exit prints the matching text and returns 0 for
    // these. Its other codes are replaced by ExitUsage, so that they cannot be mistaken for the
    // statuses defined above.
    const int code = app.exit(e);
    return code == 0 ? ExitOk : ExitUsage;
  }
  // Each flag counts as 0 or 1, so a sum above 1 means that two actions were asked for. A sum of 0
  // means extraction.
  const int actions = int{o.list} + int{o.test} + int{o.pipe};
  if (actions > 1 || (o.json && !o.list) || (o.overwrite && o.never)) {
    Say("%s", actions > 1 ? "-l, -t and -p exclude each other"
              : o.json    ? "--json goes with -l"
                          : "-o and -n exclude each other");
    std::fprintf(stderr, "Run with --help for more information.\n");
    return ExitUsage;
  }

  // The flags stay zero, so SA_RESTART is not set and a blocked write returns with EINTR. With
  // restarting, a signal during a write to a stalled pipe would go unnoticed until the pipe moved
  // again.
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &action, nullptr);

  const int status = Run(o);
  std::fflush(stdout);
  return status;
}
