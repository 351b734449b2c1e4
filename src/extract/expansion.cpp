#include "extract/expansion.h"

#include "extract/crc16.h"

namespace sfx::extract {

namespace {

constexpr uint16_t FlushAt = 500;  // write when this much room or less is left

ExpandOutcome Fail(ExpandStatus status, uint16_t error = 0) {
  ExpandOutcome o;
  o.status = status;
  o.error = error;
  return o;
}

}  // namespace

uint16_t PlatformFileSink::Write(const uint8_t* bytes, size_t count) {
  while (count != 0 && handle_ != NoFileHandle) {
    const uint16_t piece = count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
    const sys::DosResult r = platform_.WriteFile(handle_, bytes, piece);
    if (!r.ok) return r.value;
    if (r.value < piece) return sys::DosWriteError;
    bytes += piece;
    count -= piece;
  }
  return 0;
}

uint8_t* PlatformFileSink::Window(size_t count) {
  if (count > 0xFFFF || handle_ == NoFileHandle) return nullptr;
  return platform_.WriteWindow(handle_, static_cast<uint16_t>(count));
}

uint16_t PlatformFileSink::Flush() {
  if (handle_ == NoFileHandle) return 0;
  const sys::DosResult r = platform_.FlushFile(handle_);
  return r.ok ? 0 : r.value;
}

ExpandOutcome Expand(uint8_t method, uint32_t packedSize, uint16_t crc, PackedInput& input,
                     OutputSink& sink, const ExpansionBuffers& buffers,
                     ProgressObserver* progress) {
  const MethodCodec* codec = FindMethod(method);
  if (codec == nullptr) return Fail(ExpandStatus::Unsupported);
  DecoderState state{buffers.workArea, buffers.runLength, buffers.lzwStrings};

  uint8_t width = 0;
  if (codec->widthByte) {
    const archive::ReadResult r = input.Read(&width, 1);
    if (!r.ok) return Fail(ExpandStatus::ReadFailed, r.error);
    if (r.count == 0) return Fail(ExpandStatus::NoWidthByte);
    if (width > MaxLzwWidth) {
      ExpandOutcome o = Fail(ExpandStatus::TooManyBits);
      o.width = width;
      return o;
    }
    // The width byte was part of the packed data; an entry whose packedSize
    // is 0 took it from behind the entry and keeps the size 0.
    if (packedSize != 0) --packedSize;
  }
  SetUpDecoder(*codec, state, width);

  const bool stored = codec->stored;
  uint8_t* outputArea = stored ? buffers.input : buffers.output;
  size_t pending = 0;  // bytes in outputArea not yet written; where the next output goes
  uint32_t packedRead = 0;
  uint64_t produced = 0;
  uint16_t runningCrc = 0;
  uint8_t complete = 0;
  while (complete == 0) {
    uint32_t want = buffers.inputSize;
    if (packedSize - packedRead < want) want = packedSize - packedRead;
    // A stored entry's bytes are the file's: where the sink lends room in its
    // own buffer they are read straight into it and not copied again.
    uint8_t* readInto = buffers.input;
    if (stored) {
      uint8_t* window = sink.Window(want);
      if (window != nullptr) readInto = window;
    }
    const archive::ReadResult r = input.Read(readInto, want);
    if (!r.ok) return Fail(ExpandStatus::ReadFailed, r.error);
    uint16_t chunkLeft = static_cast<uint16_t>(r.count);
    uint16_t inputPos = 0;
    packedRead += static_cast<uint32_t>(r.count);
    const uint8_t lastInput = (r.count == 0 || packedRead == packedSize) ? 1 : 0;

    // Steps over the chunk; unconsumed input stays where it is.
    for (;;) {
      uint16_t made = 0;
      uint16_t used = 0;
      const uint8_t* madeAt = nullptr;
      if (stored) {
        made = used = chunkLeft;
        madeAt = readInto;
        if (const uint16_t err = sink.Write(readInto, chunkLeft)) {
          return Fail(ExpandStatus::WriteFailed, err);
        }
        complete = lastInput;
      } else {
        size_t room = buffers.outputSize - pending;
        if (room <= FlushAt) {
          const uint16_t err = sink.Write(outputArea, pending);
          pending = 0;
          if (err != 0) return Fail(ExpandStatus::WriteFailed, err);
          room = buffers.outputSize;
        }
        if (pending == 0) {
          uint8_t* window = sink.Window(buffers.outputSize);
          outputArea = window != nullptr ? window : buffers.output;
        }
        // All the room left goes to the decoder: every decoder gives the same
        // bytes for any room, and fewer, longer calls cost less.
        uint16_t inputCount = chunkLeft;
        uint16_t outputCount = static_cast<uint16_t>(room);
        madeAt = outputArea + pending;
        complete = StepDecoder(*codec, state, buffers.input + inputPos, inputCount,
                               outputArea + pending, outputCount, lastInput);
        made = outputCount;
        used = inputCount;
        pending += made;
        inputPos = static_cast<uint16_t>(inputPos + used);
      }
      runningCrc = UpdateCrc16(runningCrc, madeAt, made);
      produced += made;
      if (progress != nullptr) progress->Produced(produced);

      if (complete != 0) break;
      chunkLeft = static_cast<uint16_t>(chunkLeft - used);
      if (chunkLeft == 0) break;
    }
  }

  ExpandOutcome o;
  o.crc = runningCrc;
  o.produced = produced;
  if (runningCrc != crc) {
    o.status = ExpandStatus::CrcMismatch;
    return o;
  }
  uint16_t err = stored ? 0 : sink.Write(outputArea, pending);
  if (err == 0) err = sink.Flush();
  if (err != 0) {
    o.status = ExpandStatus::WriteFailed;
    o.error = err;
    o.atEnd = true;
  }
  return o;
}

}  // namespace sfx::extract
