#include "extract/expand_entry.h"

#include "archive/methods.h"
#include "extract/crc16.h"
#include "extract/extract_entry.h"
#include "extract/progress.h"

namespace sfx::extract {

using archive::Method;

namespace {

struct Loop {
  uint8_t* outputArea;
  uint16_t pending = 0;    // bytes in outputArea not yet written; next output offset
  uint16_t callStart = 0;  // where the latest step's output begins
  uint16_t inputPos = 0;
  uint16_t chunkLeft = 0;
  uint32_t packedRead = 0;
  uint32_t bytesDone = 0;
  uint16_t runningCrc = 0;
  uint16_t cellsDrawn = 0;
  uint8_t lastInput = 0;
};

// Writes the pending bytes. 0 on success; otherwise the DOS error number (101
// for a write that put fewer bytes on the disk than asked).
uint16_t FlushOutput(RunState& run, Loop& loop) {
  if (loop.pending == 0) return 0;
  if (run.outputHandle == NoHandle) {  // testing: the bytes go nowhere
    loop.pending = 0;
    return 0;
  }
  const sys::DosResult r = run.platform.WriteFile(run.outputHandle, loop.outputArea, loop.pending);
  if (!r.ok) {
    loop.pending = 0;
    return r.value;
  }
  if (r.value < loop.pending) return sys::DosWriteError;
  loop.pending = 0;
  return 0;
}

void RaiseToDamaged(RunState& run) {
  if (run.exitStatus < 1) run.exitStatus = 1;
}

// Reads the method-8 maximum code width. False after the failure is reported.
bool ReadLzwWidth(RunState& run, uint8_t& width) {
  const sys::DosResult r = run.platform.ReadFile(run.archiveHandle, &width, 1);
  if (!r.ok) {
    sys::ReportDosError(run, r.value);
    return false;
  }
  if (r.value == 0) {
    sys::BeginFailure(run);
    sys::PrintLine(run, "CRC mismatch, file damaged.");
    RaiseToDamaged(run);
    return false;
  }
  if (width > MaxLzwWidth) {
    sys::BeginFailure(run);
    sys::PrintString(run, "Packed with too many bits (");
    sys::PrintNumber(run, width);
    sys::PrintLine(run, ")");
    RaiseToDamaged(run);
    return false;
  }
  // The width byte was part of the packed data. An entry whose packedSize is
  // 0 took it from behind the entry; its size stays 0 rather than wrapping
  // round to 4 GiB, which would read the rest of the archive as its data.
  if (run.header.packedSize != 0) --run.header.packedSize;
  return true;
}

uint16_t ExpandAndCheck(RunState& run) {
  archive::EntryHeader& header = run.header;
  if (run.quietOutput) {
    run.failureLabel = header.name;
  } else {
    sys::PrintString(run, run.mode == RunMode::Test ? "Testing " : "Expanding ");
    sys::PrintString(run, header.name);
    sys::PrintString(run, " ");
    BeginProgress(run);
  }

  Loop loop;
  loop.outputArea = run.outputBuffer;
  const uint8_t method = header.method;
  const MethodCodec* codec = FindMethod(method);
  if (codec == nullptr) return 0;  // not reached: ExtractEntry passes only supported methods
  DecoderState state{run.workArea, &run.runLength};
  uint8_t width = 0;
  if (codec->widthByte && !ReadLzwWidth(run, width)) return 0;
  SetUpDecoder(*codec, state, width);
  if (codec->stored) loop.outputArea = run.inputBuffer;

  uint8_t complete = 0;
  while (complete == 0) {
    // Read a chunk.
    loop.inputPos = 0;
    uint32_t want = run.inputBufferSize;
    if (header.packedSize - loop.packedRead < want) want = header.packedSize - loop.packedRead;
    const sys::DosResult r =
        run.platform.ReadFile(run.archiveHandle, run.inputBuffer, static_cast<uint16_t>(want));
    if (!r.ok) {
      sys::ReportDosError(run, r.value);
      return 0;
    }
    loop.chunkLeft = r.value;
    loop.packedRead += r.value;
    loop.lastInput = (r.value == 0 || loop.packedRead == header.packedSize) ? 1 : 0;

    // Steps over the chunk; unconsumed input stays where it is.
    for (;;) {
      uint16_t produced = 0;
      uint16_t consumed = 0;
      if (codec->stored) {
        loop.pending = loop.chunkLeft;
        produced = consumed = loop.chunkLeft;
        loop.callStart = 0;
        if (const uint16_t err = FlushOutput(run, loop)) {
          sys::ReportDosError(run, err);
          return 0;
        }
        complete = loop.lastInput;
      } else {
        uint16_t room = static_cast<uint16_t>(run.outputBufferSize - loop.pending);
        if (room <= FlushThreshold) {
          if (const uint16_t err = FlushOutput(run, loop)) {
            sys::ReportDosError(run, err);
            return 0;
          }
          room = run.outputBufferSize;
        }
        if (loop.pending == 0 && run.outputHandle != NoHandle) {
          // Where the platform lends room in its own buffer for the file, the
          // output goes there and is not copied again on its way out.
          uint8_t* window = run.platform.WriteWindow(run.outputHandle, run.outputBufferSize);
          loop.outputArea = window != nullptr ? window : run.outputBuffer;
        }
        // All the room the OutputBuffer has left goes to the decoder. (A cap
        // of 4096 bytes per call would change no byte of the output, since
        // every decoder gives the same bytes for any room; it would only send
        // more of method 11's matches through its history window and make
        // more calls.)
        uint16_t inputCount = loop.chunkLeft;
        uint16_t outputCount = room;
        loop.callStart = loop.pending;
        const uint8_t* input = run.inputBuffer + loop.inputPos;
        uint8_t* output = loop.outputArea + loop.pending;
        complete =
            StepDecoder(*codec, state, input, inputCount, output, outputCount, loop.lastInput);
        produced = outputCount;
        consumed = inputCount;
        loop.pending += produced;
        loop.inputPos += consumed;
      }

      loop.runningCrc = UpdateCrc16(loop.runningCrc, loop.outputArea + loop.callStart, produced);
      loop.bytesDone += produced;
      UpdateProgress(run, loop.bytesDone, header.expandedSize, ProgressCells, loop.cellsDrawn);

      if (complete != 0) break;
      loop.chunkLeft -= consumed;
      if (loop.chunkLeft == 0) break;
    }
  }

  EndProgress(run, loop.cellsDrawn);
  if (loop.runningCrc != header.crc) {
    sys::BeginFailure(run);
    sys::PrintLine(run, "CRC mismatch, file damaged.");
    RaiseToDamaged(run);
    return 0;
  }
  if (const uint16_t err = FlushOutput(run, loop)) {
    sys::ReportDosError(run, err);
    return 0;
  }
  // Whatever the platform still holds back is written, and its failure
  // reported, before the entry counts as finished.
  if (run.outputHandle != NoHandle) {
    const sys::DosResult held = run.platform.FlushFile(run.outputHandle);
    if (!held.ok) {
      sys::ReportDosError(run, held.value);
      return 0;
    }
  }
  // The file takes its final name before the entry counts as finished.
  if (!CommitOutput(run)) return 0;
  if (!run.quietOutput) sys::PrintLine(run, "Finished. ");
  return 1;
}

}  // namespace

uint16_t ExpandEntry(RunState& run) {
  const uint16_t expanded = ExpandAndCheck(run);
  run.failureLabel = nullptr;
  return expanded;
}

}  // namespace sfx::extract
