// Method 3: run-length coding with the RunMarker 0x90. The marker is followed
// by a count byte n: 0 stands for one literal 0x90, 1 to 255 for n - 1 further
// copies of the literal written last. Every other byte is a literal.
#pragma once

#include <cstdint>

#include "decoders/decode_call.h"

namespace sfx::decoders {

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
