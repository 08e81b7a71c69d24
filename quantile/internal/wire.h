// Internals of the quantile library: the byte-level primitives of the
// serialized form (docs/format.md). Not for use outside quantile/ and the
// unit tests.
//
// Everything is explicit little-endian byte order, one byte at a time, so the
// bytes are the same on every compiler and machine. Varints are unsigned
// LEB128 (7 bits a byte, low group first, high bit set on every byte but the
// last) in their one shortest form.

#ifndef QUANTILE_INTERNAL_WIRE_H_
#define QUANTILE_INTERNAL_WIRE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quantile::internal::wire {

// The longest varint: ten bytes carry 64 bits.
inline constexpr std::size_t maxVarintBytes = 10;

// Writes into a buffer the caller has sized for everything written.
class Writer {
 public:
  explicit Writer(char* out) : start(out), out(out) {}

  // The bytes written so far.
  std::size_t size() const { return static_cast<std::size_t>(out - start); }

  void u8(std::uint8_t v) { *out++ = static_cast<char>(v); }

  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  // The bits of v (NaN payloads and the sign of zero included).
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      u8(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    u8(static_cast<std::uint8_t>(v));
  }

 private:
  char* start;
  char* out;
};

// Why a read failed; the reader's offset() is where the failed item starts.
enum class ReadError { none, truncated, overlongVarint, varintTooLarge };

// Reads from a byte string front to back. Never reads past its end: a read
// that would is refused, and the position is left at the start of the item.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes(bytes) {}

  std::size_t offset() const { return pos; }
  std::size_t left() const { return bytes.size() - pos; }

  ReadError u8(std::uint8_t& v) {
    if (left() < 1) return ReadError::truncated;
    v = static_cast<std::uint8_t>(bytes[pos++]);
    return ReadError::none;
  }

  ReadError f64(double& v) {
    if (left() < 8) return ReadError::truncated;
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
      bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[pos + i])) << (8 * i);
    }
    pos += 8;
    v = std::bit_cast<double>(bits);
    return ReadError::none;
  }

  // Refuses a varint that runs past the end, one with a needless zero group
  // at the top (so that every number has one encoding) and one above 2^64 - 1.
  ReadError varint(std::uint64_t& v) {
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < maxVarintBytes; ++i) {
      if (i >= left()) return ReadError::truncated;
      const auto b = static_cast<std::uint8_t>(bytes[pos + i]);
      if (i == maxVarintBytes - 1 && b > 1) return ReadError::varintTooLarge;
      result |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        if (b == 0 && i > 0) return ReadError::overlongVarint;
        pos += i + 1;
        v = result;
        return ReadError::none;
      }
    }
    return ReadError::varintTooLarge;
  }

 private:
  std::string_view bytes;
  std::size_t pos = 0;
};

}  // namespace quantile::internal::wire

#endif  // QUANTILE_INTERNAL_WIRE_H_
