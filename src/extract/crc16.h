// CRC-16 (CRC-IBM): reflected polynomial 0xA001, initial value 0, no final
// XOR; check value over "123456789" is 0xBB3D.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sfx::extract {

// The standard 256-entry table, entry i being the register after byte i went
// through eight single-bit steps (entry 1 is 0xC0C1, entry 255 is 0x4040).
extern const uint16_t Crc16Table[256];

// value = (value >> 8) ^ table[(value ^ b) & 0xFF] for each byte, in order.
// One table look-up per byte; a length of 0 returns value unchanged.
uint16_t UpdateCrc16(uint16_t value, const uint8_t* bytes, size_t length);

// The ways the same value can be computed: the table alone, carry-less
// multiplication on 128-bit registers, or on 256-bit ones. A way the
// processor lacks falls back to the next narrower one. For tests.
enum class CrcWay { Table, Narrow, Wide };
uint16_t UpdateCrc16With(CrcWay way, uint16_t value, const uint8_t* bytes, size_t length);

}  // namespace sfx::extract
