// quantile tool: summarising a long input on several threads with answers
// that do not depend on the number of threads.
//
// The input's numbers are cut, in input order, into segments of
// `segmentValues` consecutive numbers. Each segment goes through a stream of
// its own, fed in input order; the finished segments are combined in order
// with quantile::Combine (which keeps the stream's bound), sixteen at a time
// into the result so far. What a segment
// holds, and so every answer, depends only on the input, never on how many
// threads fed the segments. An input of at most `segmentValues` numbers is one
// stream fed in input order, exactly as the library's own Stream would be.

#ifndef QUANTILE_TOOLS_SEGMENTS_H_
#define QUANTILE_TOOLS_SEGMENTS_H_

#include <quantile/stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quantile_tool {

// Numbers a segment holds: 2048 full stream buffers of 500, so a segment
// starts where a stream's buffer would start.
constexpr std::int64_t segmentValues = 1'024'000;
// Finished segments combined with the result at once.
constexpr std::size_t segmentsPerCombine = 16;

class SegmentedStream {
 public:
  // Segments of `size` numbers (a multiple of 500, at least 500) start as
  // copies of `prototype` (an empty stream). `threads` threads feed the
  // segments (segment k on thread k mod threads), or with none `Add` feeds
  // them itself.
  SegmentedStream(const quantile::Stream& prototype, unsigned threads,
                  std::int64_t size = segmentValues);
  ~SegmentedStream();
  SegmentedStream(const SegmentedStream&) = delete;
  SegmentedStream& operator=(const SegmentedStream&) = delete;

  // The next numbers of the input, in order. Copies them (the caller's
  // storage may be reused at once); blocks while the feeding threads are
  // that far behind.
  void Add(std::span<const double> values);

  // The summary of everything added. Call once, after the last Add.
  quantile::Stream Finish();

 private:
  struct Feeders;

  // Takes finished segment k (in order) towards the result.
  void keep(quantile::Stream segment);
  void combineKept();

  quantile::Stream prototype_;
  std::int64_t size_;
  std::int64_t added_ = 0;  // numbers added so far
  // Without threads: the segment being fed.
  quantile::Stream current_;
  std::unique_ptr<Feeders> feeders_;
  // The segments finished and not yet combined, in order, and the result of
  // combining the ones before them (empty at first).
  std::vector<quantile::Stream> kept_;
  std::vector<quantile::Stream> result_;
};

}  // namespace quantile_tool

#endif  // QUANTILE_TOOLS_SEGMENTS_H_
