// Method 3: run-length coding with the RunMarker 0x90. The marker is followed
// by a count byte n: 0 stands for one literal 0x90, 1 to 255 for n - 1 further
// copies of the literal written last. Every other byte is a literal.
#pragma once

#include <cstdint>

#include "decoders/decode_call.h"

namespace sfx::decoders {

// The run-length stage, shared by method 3 and by the LZW decoder of method 8
// (whose decoded bytes pass through it). RunLengthCareful is the reference;
// the faster forms (the method-3 loop, RunLengthBatch) must give the same
// bytes and fields for the same input, and are tested against it.

// The pair RunMarker, count. Count 0 stands for one literal 0x90, which never
// becomes lastByte: a later run repeats the literal before it. Count n from 1
// stands for n - 1 more copies of lastByte. Writes the literal, if any, at
// out and returns the copies due. REQUIRES: 1 byte of room at out.
inline unsigned TakePair(uint8_t count, uint8_t*& out) {
  if (count == 0) {
    *out++ = RunMarker;
    return 0;
  }
  return count - 1u;
}

// Writes the copies of lastByte still due, as many as the room up to outEnd
// takes, and keeps the rest in repeatLeft.
void WriteCopiesDue(uint8_t*& out, const uint8_t* outEnd, uint8_t lastByte, uint16_t& repeatLeft);

// The stage the careful way: first the copies of lastByte still due, then the
// bytes in[0 .. avail) one piece at a time (a count byte, or the literals up
// to the next marker and the marker) while room is left. Stops when the
// input or the room is used up; a run the room cuts keeps its rest in
// repeatLeft. in and out move on, avail and room shrink, by what was read
// and written.
void RunLengthCareful(const uint8_t*& in, uint16_t& avail, uint8_t*& out, uint16_t& room,
                      uint16_t& markerSeen, uint8_t& lastByte, uint16_t& repeatLeft);

// Bytes a batch's pieces may write past their end (literals go in 16-byte
// copies, runs in 8-byte stores), and bytes read past the batch (markers are
// looked for 16 bytes at a time).
constexpr unsigned BatchPieceOvershoot = 16;
constexpr unsigned BatchReadPast = 15;

// The fast form over a batch b[0 .. n) with no copies due: writes at out
// while the room up to outEnd takes the next piece (a pair, or the literals
// up to the next marker) with BatchPieceOvershoot bytes to spare. markerSeen
// and lastByte are the stage's fields (lastByte in the low byte). Returns
// the bytes taken: n, or fewer when the room would not take the next piece;
// the rest is the careful form's. REQUIRES: BatchReadPast readable bytes
// behind b + n.
unsigned RunLengthBatch(const uint8_t* b, unsigned n, uint8_t*& out, const uint8_t* outEnd,
                        unsigned& markerSeen, uint16_t& lastByte);

// The method-3 decoder keeps its three fields itself, outside the WorkArea;
// they live for the whole run, so lastByte carries over from one method-3
// entry to the next.
class RunLengthDecoder {
 public:
  // markerSeen = 0, repeatLeft = 0; lastByte is left as it is.
  void ResetRunLength() {
    markerSeen = 0;
    repeatLeft = 0;
  }

  // One call of the decoder contract (see decode_call.h), without state.
  uint8_t DecodeRunLength(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                          uint16_t& outputCount, uint8_t lastInput);

  uint16_t markerSeen = 0;  // the last input byte was the marker; its count is due
  uint8_t lastByte = 0;     // the last literal written: the byte a run repeats
  uint16_t repeatLeft = 0;  // copies of lastByte still to be written
};

}  // namespace sfx::decoders
