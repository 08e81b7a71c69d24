// Internals of the quantile library: the pending buffer of a
// `quantile::Stream` and the rule of how many values it gathers before a
// flush. Not for use outside quantile/ and the unit tests.

#ifndef QUANTILE_INTERNAL_BUFFER_H_
#define QUANTILE_INTERNAL_BUFFER_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <new>
#include <span>
#include <utility>

#include "quantile/options.h"

namespace quantile::internal {

// The batch of a fixed stream, and of every stream before its first flush.
inline constexpr std::size_t kFixedBatch = 500;
// The largest batch of a growing stream.
inline constexpr std::size_t kMaxBatch = std::size_t{1} << 20;

// How many pending values make a stream flush: kFixedBatch for a fixed
// stream and for any stream that has not flushed yet (`flushed` false);
// otherwise `needed`, the entries the bound needs at the stream's count
// (Summary::entriesForBatch), within [kFixedBatch, kMaxBatch]. A summary on
// random input holds about 1.6 times that, so a flush walks about three
// entries a value, whatever the bound; the buffer takes at most a third of
// the memory the entries take.
//
// Not the summary's own size: on orders whose values land where nothing
// folds until more values land below them (organ pipes, interleaved runs),
// the newest flush's values stay unfolded for a while, so a batch as large
// as the summary would grow the summary, and the summary the batch. The one home of the batch rule:
// streams, the serialized form's checks and the tests' reference all read it here.
//
// Why the promise holds with any batch: a flush merges sorted values into
// the list as it stands, each new entry taking its delta from its neighbour
// at that moment, and the bound at an entry's rank never falls as values
// arrive; so nothing a flush does depends on how many values it carries,
// and the size rules (the crowded gaps and the size limit) are stated per
// flush of any size.
//
// A batch of fewer than 1,024 values is at most kNetworkBatch, which the
// vectorised sort takes whole (a smaller batch than `needed` keeps every
// limit: it is a fixed stream's flush, more often).
inline constexpr std::size_t kNetworkBatch = 512;
constexpr std::size_t batchLimit(Batch batch, bool flushed, std::size_t needed) {
  if (batch == Batch::kFixed || !flushed) return kFixedBatch;
  if (needed < 2 * kNetworkBatch) return std::clamp(needed, kFixedBatch, kNetworkBatch);
  return std::min(needed, kMaxBatch);
}

// Values on the heap, aligned to 64 bytes for the vectorised sort, in
// storage that doubles as values come (from kFirstRoom), a power of two up
// to kNetworkBatch so that the sort can pad into it. Past kNetworkBatch (a
// growing stream's batch) the storage doubles only up to the limit, and an
// empty buffer whose limit rises past its storage takes the limit's room at
// once (rounded up to 64 bytes), so that a batch is held in its own size
// rather than the next power of two, and no doubling copies it. `limit()` is
// how many values make the stream flush; the buffer itself holds any number.
class Buffer {
 public:
  static constexpr std::size_t kFirstRoom = 16;

  Buffer() = default;
  ~Buffer() { release(); }
  // Copies hold the values only (in storage of the least power of two that
  // holds them); a moved-from buffer is empty and holds no storage.
  Buffer(const Buffer& o) : limit_(o.limit_) { copyFrom(o); }
  Buffer& operator=(const Buffer& o) {
    if (this != &o) {
      limit_ = o.limit_;
      if (room_ < o.size_) release();
      copyFrom(o);
    }
    return *this;
  }
  Buffer(Buffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        room_(std::exchange(o.room_, 0)),
        limit_(o.limit_) {}
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      room_ = std::exchange(o.room_, 0);
      limit_ = o.limit_;
    }
    return *this;
  }

  void push(double v) {
    if (size_ == room_) [[unlikely]]
      grow();
    data_[size_++] = v;
  }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  // Whether the stream must flush now.
  bool full() const { return size_ >= limit_; }
  std::size_t limit() const { return limit_; }
  void setLimit(std::size_t limit) {
    limit_ = limit;
    if (size_ == 0 && room_ != 0 && room_ < limit && limit > kNetworkBatch) {
      allocate(roomFor(limit));
    }
  }
  // The writable doubles behind view() (a power of two up to kNetworkBatch,
  // a multiple of 8 past it, or 0).
  std::size_t room() const { return room_; }
  double operator[](std::size_t i) const { return data_[i]; }
  std::span<double> view() { return {data_, size_}; }
  std::span<const double> view() const { return {data_, size_}; }
  // Frees the storage of an empty buffer.
  void shrinkToFit() {
    if (size_ == 0) release();
  }

 private:
  static constexpr std::align_val_t kAlign{64};

  void copyFrom(const Buffer& o) {
    size_ = 0;
    if (o.size_ == 0) return;
    if (room_ < o.size_) allocate(std::bit_ceil(std::max(o.size_, kFirstRoom)));
    std::copy(o.data_, o.data_ + o.size_, data_);
    size_ = o.size_;
  }
  // Whole cache lines of doubles.
  static constexpr std::size_t roomFor(std::size_t n) { return (n + 7) / 8 * 8; }
  void grow() {
    std::size_t room = room_ == 0 ? kFirstRoom : 2 * room_;
    if (room_ < limit_ && room > limit_ && limit_ > kNetworkBatch) room = roomFor(limit_);
    double* const grown = static_cast<double*>(::operator new(room * sizeof(double), kAlign));
    std::copy(data_, data_ + size_, grown);
    release();
    data_ = grown;
    room_ = room;
  }
  // REQUIRES: size_ == 0.
  void allocate(std::size_t room) {
    release();
    data_ = static_cast<double*>(::operator new(room * sizeof(double), kAlign));
    room_ = room;
  }
  void release() {
    if (data_ != nullptr) ::operator delete(data_, kAlign);
    data_ = nullptr;
    room_ = 0;
  }

  double* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
  std::size_t limit_ = kFixedBatch;
};

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_BUFFER_H_
