// Internals of the quantile library: the fixed-capacity pending buffer of a
// `quantile::Stream`. Not for use outside quantile/ and the unit tests.

#ifndef QUANTILE_INTERNAL_BUFFER_H_
#define QUANTILE_INTERNAL_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

namespace quantile::internal {

// Room for `capacity` doubles, held inline: a stream never allocates for its
// buffer, and copies and moves of a stream copy only the values it holds.
class Buffer {
 public:
  static constexpr std::size_t capacity = 500;
  // The storage behind view(): capacity values plus room to pad them to a
  // power of two, aligned to 64 bytes, for the vectorised sort.
  static constexpr std::size_t room = 512;

  Buffer() = default;
  // Copies and moves copy only the values held; a moved-from buffer is
  // empty.
  Buffer(const Buffer& o) { *this = o; }
  Buffer& operator=(const Buffer& o) {
    if (this != &o) {
      size_ = o.size_;
      std::copy(o.values_, o.values_ + size_, values_);
    }
    return *this;
  }
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    *this = static_cast<const Buffer&>(o);
    if (this != &o) o.size_ = 0;
    return *this;
  }

  // REQUIRES: size() < capacity.
  void push(double v) { values_[size_++] = v; }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool full() const { return size_ == capacity; }
  double operator[](std::size_t i) const { return values_[i]; }
  std::span<double> view() { return {values_, size_}; }
  std::span<const double> view() const { return {values_, size_}; }

 private:
  std::size_t size_ = 0;
  alignas(64) double values_[room];
};

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_BUFFER_H_
