// Internals of the quantile library: the fixed-capacity pending buffer of a
// `quantile::Stream`. Not for use outside quantile/ and the unit tests.

#ifndef QUANTILE_BUFFER_H_
#define QUANTILE_BUFFER_H_

#include <cstddef>
#include <span>

namespace quantile::internal {

// Room for `capacity` doubles, held inline: a stream never allocates for its
// buffer, and copies and moves of a stream copy only the values it holds.
class buffer {
 public:
  static constexpr std::size_t capacity = 500;
  // The storage behind view(): capacity values plus room to pad them to a
  // power of two, aligned to 64 bytes, for the vectorised sort.
  static constexpr std::size_t room = 512;

  buffer() = default;
  buffer(const buffer& o) : count(o.count) { copyFrom(o); }
  buffer& operator=(const buffer& o) {
    if (this != &o) {
      count = o.count;
      copyFrom(o);
    }
    return *this;
  }
  // A moved-from buffer is empty.
  buffer(buffer&& o) noexcept : count(o.count) {
    copyFrom(o);
    o.count = 0;
  }
  buffer& operator=(buffer&& o) noexcept {
    if (this != &o) {
      count = o.count;
      copyFrom(o);
      o.count = 0;
    }
    return *this;
  }

  // REQUIRES: size() < capacity.
  void push(double v) { values[count++] = v; }
  void clear() { count = 0; }
  std::size_t size() const { return count; }
  bool full() const { return count == capacity; }
  double operator[](std::size_t i) const { return values[i]; }
  std::span<double> view() { return {values, count}; }
  std::span<const double> view() const { return {values, count}; }

 private:
  void copyFrom(const buffer& o) {
    for (std::size_t i = 0; i < count; ++i) values[i] = o.values[i];
  }

  std::size_t count = 0;
  alignas(64) double values[room];
};

}  // namespace quantile::internal

#endif  // QUANTILE_BUFFER_H_
