// The expansion of one entry, apart from any run: drives the method's decoder
// from a packed-byte input into an output sink, keeping the running CRC-16,
// and compares it with the stored one at the end. It prints nothing; the
// outcome comes back as a value for the caller to report. The sink may be a
// file, nothing (a test) or standard output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/byte_source.h"
#include "decoders/run_length.h"
#include "extract/method_table.h"
#include "sys/platform.h"

namespace sfx::extract {

// An entry's packed bytes as a stream, from its first packed byte on.
class PackedInput {
 public:
  // Up to count bytes; fewer only at the end of the input.
  virtual archive::ReadResult Read(uint8_t* buffer, size_t count) = 0;

 protected:
  ~PackedInput() = default;  // never deleted through this base
};

class OutputSink {
 public:
  // Writes count bytes: 0, or the sink's error number.
  virtual uint16_t Write(const uint8_t* bytes, size_t count) = 0;
  // A place in the sink's own buffer for its next count bytes, or null; bytes
  // put there and written from there are not copied again.
  virtual uint8_t* Window(size_t) { return nullptr; }
  // Writes whatever the sink holds back: 0, or its error number.
  virtual uint16_t Flush() { return 0; }

 protected:
  ~OutputSink() = default;
};

// Swallows everything: a test of the entry.
class NullSink : public OutputSink {
 public:
  uint16_t Write(const uint8_t*, size_t) override { return 0; }
};

// The handle the platform layer never gives out (its calls report failures
// with it).
inline constexpr uint16_t NoFileHandle = 0xFFFF;

// A file created through the platform layer. Errors are DOS numbers: the
// platform's, or 101 for a write that put fewer bytes on the disk. On
// NoFileHandle it swallows everything, as NullSink does (the stub's test
// mode, which then needs one sink only).
class PlatformFileSink : public OutputSink {
 public:
  PlatformFileSink(sys::Platform& platform, uint16_t handle)
      : platform_(platform), handle_(handle) {}
  uint16_t Write(const uint8_t* bytes, size_t count) override;
  uint8_t* Window(size_t count) override;
  uint16_t Flush() override;

 private:
  sys::Platform& platform_;
  uint16_t handle_;
};

// Told the number of bytes produced so far after every decoder step.
class ProgressObserver {
 public:
  virtual void Produced(uint64_t done) = 0;

 protected:
  ~ProgressObserver() = default;
};

// The memory an expansion works in, taken once by the caller.
struct ExpansionBuffers {
  uint8_t* workArea;                      // decoders::WorkAreaSize bytes, 16-byte aligned
  decoders::RunLengthDecoder* runLength;  // the method-3 fields, kept from entry to entry
  uint8_t* input;
  uint16_t inputSize;  // 1024 to 65,024 bytes
  uint8_t* output;
  uint16_t outputSize;  // 1024 to 65,024 bytes
  uint8_t* lzwStrings = nullptr;  // decoders::LzwHeldTableBytes, 8-byte aligned, or null
};

enum class ExpandStatus : uint8_t {
  Complete,     // expanded, CRC matched, everything written
  Unsupported,  // no decoder for the method
  NoWidthByte,  // method 8: the input ended before the width byte
  TooManyBits,  // method 8: a width above 13 (in width)
  CrcMismatch,  // the bytes produced do not match the stored CRC
  ReadFailed,   // the input failed (error: its number)
  WriteFailed,  // the sink failed (error: its number)
};

struct ExpandOutcome {
  ExpandStatus status = ExpandStatus::Complete;
  uint16_t error = 0;
  uint8_t width = 0;   // TooManyBits: the width byte
  bool atEnd = false;  // WriteFailed: at the last write, after the CRC matched
  uint16_t crc = 0;    // of the bytes produced
  uint64_t produced = 0;
};

// REQUIRES: input stands at the entry's first packed byte. Reads at most
// packedSize bytes (after the width byte for method 8, which is part of
// them), offers the decoder all the room the output buffer has left (more
// than 500 bytes) and writes to the sink when 500 bytes of room or fewer are
// left and at the end, after the CRC matched. A stored entry is written straight from the input
// buffer.
ExpandOutcome Expand(uint8_t method, uint32_t packedSize, uint16_t crc, PackedInput& input,
                     OutputSink& sink, const ExpansionBuffers& buffers,
                     ProgressObserver* progress = nullptr);

}  // namespace sfx::extract
