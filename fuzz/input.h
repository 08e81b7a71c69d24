// Byte decoding shared by the fuzz targets: a reader that hands out the
// fuzzer's bytes front to back and keeps answering (with zeros) once they run
// out, so every byte string decodes to some sequence of operations.

#ifndef QUANTILE_FUZZ_INPUT_H_
#define QUANTILE_FUZZ_INPUT_H_

#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace quantile::fuzz {

// Reads bytes, little-endian integers and raw doubles from a byte string.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

  // Whether every byte has been read.
  bool empty() const { return pos >= size; }

  // The next byte, or 0 past the end.
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }

  // The next 8 bytes as a little-endian integer (missing bytes read as 0).
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(byte()) << (8 * i);
    return v;
  }

  // The next 8 bytes as the bits of a double: any double, NaN payloads,
  // subnormals and infinities included.
  double rawDouble() { return std::bit_cast<double>(u64()); }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

// Reports a broken property (a printf-style message) and stops the process,
// so that libFuzzer records the input that led here.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fail(const char* format, ...) {
  std::fputs("fuzz property violated: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

// Values inserted or merged back per execution at most, so that one
// execution stays fast (the reference implementation moves every entry
// behind each insertion, so large summaries are slow).
constexpr std::size_t kMaxInserted = std::size_t{1} << 12;

// The length of a run of insertions, 1 to 2048, taken from the budget of
// values left for this execution (and cut to it).
inline std::size_t runLength(Input& in, std::size_t& budget) {
  const std::size_t want = 1 + in.byte() + 256 * (in.byte() % 8);
  const std::size_t n = want < budget ? want : budget;
  budget -= n;
  return n;
}

// The bits of a double, for exact comparisons and for telling -0 from +0.
inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace quantile::fuzz

#endif  // QUANTILE_FUZZ_INPUT_H_
