// LZW encoder for methods 8 and 9: the block-mode code stream of the classic
// compress program, without its three-byte header.
//
// The stream rules the extractor's decoder reads:
//   - codes LSB first, in groups of n_bits bytes (8 codes); when the width
//     grows or a ClearCode is written, the rest of the group is zero padding;
//     the last group is cut after the byte holding the last code's last bit;
//   - the width grows after the code at which the dictionary's next free entry
//     passes the largest code of the width; at the maximum width the largest
//     code is 2^maxWidth itself, so the width stays put with a full dictionary;
//   - once the dictionary is full, the compression ratio is checked every
//     CheckGap input bytes; when it has not improved since the last check, a
//     ClearCode empties the dictionary.
// The decoder's dictionary runs one code behind the encoder's (its first code
// after a clear fills entry 256, which is never read), so the encoder starts
// at entry 257 and both widen at the same code.
#include <algorithm>
#include <cstring>

#include "builder/pack.h"

namespace sfx::builder {

namespace {

constexpr uint32_t ClearCode = 256;
constexpr uint32_t FirstFree = 257;
constexpr uint64_t CheckGap = 10000;

// Collects codes into groups of `width` bytes.
class GroupWriter {
 public:
  // With out null, the bytes are only counted.
  explicit GroupWriter(std::vector<uint8_t>* out) : out_(out) { std::memset(buf_, 0, sizeof buf_); }

  void Put(uint32_t code, unsigned width) {
    const unsigned at = bitPos_ >> 3;
    const uint32_t v = code << (bitPos_ & 7);
    buf_[at] |= static_cast<uint8_t>(v);
    buf_[at + 1] |= static_cast<uint8_t>(v >> 8);
    buf_[at + 2] |= static_cast<uint8_t>(v >> 16);
    bitPos_ += width;
    if (bitPos_ == width * 8) Flush(width);  // eight codes: the group is full
  }

  // Ends the current group: the rest of its `width` bytes is padding.
  void EndGroup(unsigned width) {
    if (bitPos_ != 0) Flush(width);
  }

  // Ends the stream: the last group keeps only the bytes that hold code bits.
  void Finish() {
    if (bitPos_ != 0) Flush((bitPos_ + 7) / 8);
  }

  uint64_t BytesOut() const { return count_; }

 private:
  void Flush(unsigned count) {
    if (out_ != nullptr) out_->insert(out_->end(), buf_, buf_ + count);
    count_ += count;
    std::memset(buf_, 0, sizeof buf_);
    bitPos_ = 0;
  }

  std::vector<uint8_t>* out_;
  uint64_t count_ = 0;
  uint8_t buf_[16 + 4];
  unsigned bitPos_ = 0;
};

// The dictionary: (prefix code, byte) -> code, open addressing with linear
// probing. Each slot carries the generation it was written in, so a clear is
// a new generation rather than a wipe of the table.
class Dictionary {
 public:
  // Room for codes of up to maxWidth bits with at most a quarter of the
  // slots in use: the table is made (and cleared) per file, so a small file
  // does not pay for a table sized for 16-bit codes.
  explicit Dictionary(unsigned maxWidth) : bits_(maxWidth + 2), size_(1u << bits_), slots_(size_) {}

  // Finds key; if absent, returns false and remembers the free slot for Insert.
  bool Find(uint32_t key, uint32_t& code) {
    const uint32_t tagged = (generation_ << 24) | key;
    uint32_t i = (key * 2654435761u) >> (32 - bits_);
    for (;;) {
      Slot& s = slots_[i];
      if ((s.tagged >> 24) != generation_) {
        free_ = i;
        return false;
      }
      if (s.tagged == tagged) {
        code = s.code;
        return true;
      }
      i = (i + 1) & (size_ - 1);
    }
  }

  void Insert(uint32_t key, uint32_t code) {
    slots_[free_].tagged = (generation_ << 24) | key;
    slots_[free_].code = static_cast<uint16_t>(code);
  }

  void Clear() {
    if (++generation_ == 256) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      generation_ = 1;
    }
  }

 private:
  struct Slot {
    uint32_t tagged = 0;  // generation << 24 | prefix << 8 | byte
    uint16_t code = 0;
  };
  unsigned bits_;
  uint32_t size_;
  std::vector<Slot> slots_;
  uint32_t generation_ = 1;
  uint32_t free_ = 0;
};

// The bytes to code come from a source in pieces: straight from the data,
// or run-length coded a piece at a time, so that the coded copy of a large
// file never has to be held whole.
class Source {
 public:
  virtual ~Source() = default;
  // The next piece; empty at the end.
  virtual size_t Next(const uint8_t*& piece) = 0;
};

class DataSource : public Source {
 public:
  DataSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Pieces of 64 KiB, so that the control is asked now and then.
  size_t Next(const uint8_t*& piece) override {
    piece = data_;
    const size_t n = size_ < (size_t{1} << 16) ? size_ : (size_t{1} << 16);
    data_ += n;
    size_ -= n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

class RunSource : public Source {
 public:
  RunSource(const uint8_t* data, size_t size) : coder_(data, size, 3) {}
  size_t Next(const uint8_t*& piece) override {
    piece = buffer_.data();
    return coder_.Next(buffer_.data(), buffer_.size());
  }

 private:
  RunCoder coder_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(1 << 16);
};

// The code stream of what source gives, into out (or only counted, with out
// null); its size in bytes goes to size. False when the control said stop;
// the control is asked about the packed size, `before` bytes in front of the
// codes included.
bool EncodeLzw(Source& source, unsigned maxWidth, std::vector<uint8_t>* out,
               const PackControl* control, size_t before, size_t& size) {
  size = 0;
  if (maxWidth < 9) maxWidth = 9;
  if (maxWidth > 16) maxWidth = 16;
  const uint8_t* piece = nullptr;
  size_t pieceSize = source.Next(piece);
  if (pieceSize == 0) return true;

  GroupWriter writer(out);
  Dictionary dict(maxWidth);
  const uint32_t codeLimit = 1u << maxWidth;
  unsigned width = 9;
  uint32_t maxCode = 511;
  uint32_t nextFree = FirstFree;
  uint64_t ratio = 0;
  uint64_t checkpoint = CheckGap;

  // Writes one code, then ends the group and widens (or narrows after a
  // clear) exactly where the decoder will.
  auto emit = [&](uint32_t code, bool clear) {
    writer.Put(code, width);
    if (clear) {
      writer.EndGroup(width);
      width = 9;
      maxCode = 511;
    } else if (nextFree > maxCode) {
      writer.EndGroup(width);
      ++width;
      maxCode = width == maxWidth ? codeLimit : (1u << width) - 1;
    }
  };

  uint32_t ent = piece[0];
  size_t i = 1;  // bytes taken so far
  size_t at = 1;  // in the piece
  for (;;) {
    if (at == pieceSize) {
      pieceSize = source.Next(piece);
      at = 0;
      if (pieceSize == 0) break;
      if (control != nullptr) {
        control->Done(i);
        if (control->Exceeded(before + writer.BytesOut())) return false;
      }
    }
    const uint8_t c = piece[at++];
    const uint32_t key = (ent << 8) | c;
    uint32_t code;
    if (dict.Find(key, code)) {
      ent = code;
      ++i;
      continue;
    }
    emit(ent, false);
    ent = c;
    if (nextFree < codeLimit) {
      dict.Insert(key, nextFree++);
    } else if (i + 1 >= checkpoint) {
      // The dictionary is full: keep it while the ratio still improves.
      const uint64_t inCount = i + 1;
      checkpoint = inCount + CheckGap;
      const uint64_t bytesOut = writer.BytesOut() + 3;  // as compress counts, header included
      const uint64_t rat = (inCount << 8) / bytesOut;
      if (rat > ratio) {
        ratio = rat;
      } else {
        ratio = 0;
        dict.Clear();
        nextFree = FirstFree;
        emit(ClearCode, true);
      }
    }
    ++i;
  }
  emit(ent, false);
  writer.Finish();
  size = writer.BytesOut();
  return control == nullptr || !control->Exceeded(before + size);
}

}  // namespace

bool EncodeLzwStream(const uint8_t* data, size_t size, unsigned maxWidth,
                     std::vector<uint8_t>& out, const PackControl* control) {
  out.clear();
  out.reserve(size / 2 + 64);
  DataSource source(data, size);
  size_t packed;
  return EncodeLzw(source, maxWidth, &out, control, 0, packed);
}

size_t LzwPackedSize(const uint8_t* data, size_t size, bool runLength,
                     const PackControl* control) {
  size_t packed = 0;
  bool ok;
  if (runLength) {
    RunSource source(data, size);
    ok = EncodeLzw(source, 13, nullptr, control, 1, packed);
    ++packed;  // the width byte
  } else {
    DataSource source(data, size);
    ok = EncodeLzw(source, 13, nullptr, control, 0, packed);
  }
  return ok ? packed : SIZE_MAX;
}

bool PackLzw13(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
               const PackControl* control) {
  return EncodeLzwStream(data, size, 13, out, control);
}

bool PackLzwRunLength(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                      unsigned maxWidth, const PackControl* control) {
  out.clear();
  if (maxWidth < 9 || maxWidth > 13) return false;
  out.reserve(size / 2 + 64);
  out.push_back(static_cast<uint8_t>(maxWidth));
  RunSource source(data, size);
  size_t packed;
  return EncodeLzw(source, maxWidth, &out, control, 1, packed);
}

}  // namespace sfx::builder
