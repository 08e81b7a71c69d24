// Internals of the quantile library: the compressed summary behind every
// `quantile::Stream`.
//
// Nothing outside quantile/ and the unit tests may use this header; its
// contents change without notice.

#ifndef QUANTILE_INTERNAL_SUMMARY_H_
#define QUANTILE_INTERNAL_SUMMARY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quantile/internal/error_bound.h"
#include "quantile/internal/numbers.h"
#include "quantile/internal/query_index.h"
#include "quantile/sample.h"

namespace quantile::internal {

// A width that can be merged: finite and not negative.
inline bool isMergeableWidth(double w) { return w >= 0 && w <= 1.7976931348623157e308; }

// A whole width in [0, 2^53], where every sum of such widths below 2^53 is
// exact. The conversion to int64 is exact there, and truncation is floor: no
// library call on the baseline instruction set.
inline bool isWholeWidth(double w) {
  return w >= 0 && w <= kExactLimit && static_cast<double>(static_cast<std::int64_t>(w)) == w;
}

// An allocator whose default construction leaves the object uninitialised,
// so that growing the entry list for a merge, which overwrites every new
// slot, does not first clear it.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A summary's list of entries.
using EntryList = std::vector<Sample, UninitialisedAllocator<Sample>>;

// An entry at rest in 16 bytes: its value, and its width and delta as whole
// numbers below 2^32 (what most summaries hold; ShrinkToFit packs a list
// only when every entry fits, bit for bit).
struct PackedEntry {
  double value;
  std::uint32_t width;
  std::uint32_t delta;
};
static_assert(sizeof(PackedEntry) == 16);

// The summary's entries: a window [offset, offset + size) of a buffer, so
// that a walk which leaves its survivors at the back of the list drops the
// slots below them instead of moving the survivors to the front. The window
// drifts toward the back of the buffer, one flush at a time; a growth that
// finds no room behind it moves the window to the front (into a buffer of
// twice its new size when the buffer cannot hold it), so that a move happens
// once in many flushes rather than at every one.
class EntryWindow {
 public:
  EntryWindow() = default;
  // Adopts a list as the window.
  EntryWindow(EntryList list) : buffer_(std::move(list)), size_(buffer_.size()) {}
  // Copies hold the window only.
  EntryWindow(const EntryWindow& o) : buffer_(o.begin(), o.end()), size_(o.size_) {}
  EntryWindow& operator=(const EntryWindow& o) {
    if (this != &o) {
      buffer_.assign(o.begin(), o.end());
      offset_ = 0;
      size_ = o.size_;
    }
    return *this;
  }
  EntryWindow(EntryWindow&& o) noexcept
      : buffer_(std::move(o.buffer_)),
        offset_(std::exchange(o.offset_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  EntryWindow& operator=(EntryWindow&& o) noexcept {
    if (this != &o) {
      buffer_ = std::move(o.buffer_);
      offset_ = std::exchange(o.offset_, 0);
      size_ = std::exchange(o.size_, 0);
      o.buffer_.clear();
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Sample* data() { return buffer_.data() + offset_; }
  const Sample* data() const { return buffer_.data() + offset_; }
  Sample* begin() { return data(); }
  Sample* end() { return data() + size_; }
  const Sample* begin() const { return data(); }
  const Sample* end() const { return data() + size_; }
  Sample& operator[](std::size_t i) { return data()[i]; }
  const Sample& operator[](std::size_t i) const { return data()[i]; }
  const Sample& back() const { return data()[size_ - 1]; }
  operator std::span<const Sample>() const { return {data(), size_}; }

  // Empties the window, keeping the buffer.
  void clear() {
    offset_ = 0;
    size_ = 0;
  }
  // Grows or shrinks the window at its back; entries [0, min(size, n))
  // keep their values, new slots are uninitialised. A buffer that must grow
  // doubles past n.
  void resize(std::size_t n) {
    if (offset_ + n > buffer_.size()) makeRoom(n, false);
    size_ = n;
  }
  // The same for a merge walk that starts with less room than it may need
  // (a growing stream's flushes): a window that moves leaves a quarter of
  // the spare slots before it, so that a walk which runs out of room near
  // the front of the list grows it there, moving the few entries it has
  // still to read rather than all those it stored.
  void growTight(std::size_t n) {
    if (offset_ + n > buffer_.size()) makeRoom(n, true);
    size_ = n;
  }
  // The slots of the buffer before and after the window.
  std::size_t frontRoom() const { return offset_; }
  std::size_t backRoom() const { return buffer_.size() - offset_ - size_; }
  // Grows the window by k uninitialised slots at its front, moving none:
  // the entries keep their places in the buffer, one index later each.
  // REQUIRES: k <= frontRoom().
  void growFront(std::size_t k) {
    offset_ -= k;
    size_ += k;
  }
  // Drops the first k entries.
  void dropFront(std::size_t k) {
    offset_ += k;
    size_ -= k;
  }
  // Moves the window to the front of a buffer of exactly its size.
  void shrinkToFit();

 private:
  // Leaves the window in a buffer of at least n slots (this one, or one of
  // 2n when this one is too small): at its front, or with a quarter of the
  // spare slots before it (`leaveFront`).
  void makeRoom(std::size_t n, bool leaveFront);

  EntryList buffer_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// The compressed summary: a list of entries ascending by value, each standing
// for `Width` observations with rank uncertainty `Delta`, kept small by the
// error bound.
//
// Invariants: the entries are non-decreasing by value; their widths add up
// to total() (exactly, while they are whole numbers and the total is below
// 2^53); compression never removes the last entry. Thread-compatible, not
// thread-safe.
class Summary {
 public:
  explicit Summary(ErrorBound bound) : bound_(std::move(bound)) {}
  Summary(const Summary&) = default;
  Summary& operator=(const Summary&) = default;
  // A moved-from summary is empty and keeps its bound (a copy of the bound
  // shares its table; it never allocates).
  Summary(Summary&& o) noexcept
      : bound_(o.bound_),  // NOLINT(performance-move-constructor-init)
        limitFrom_(o.limitFrom_),
        limit_(o.limit_),
        batchFrom_(o.batchFrom_),
        batchNeeded_(o.batchNeeded_),
        state_(std::exchange(o.state_, {})) {}
  Summary& operator=(Summary&& o) noexcept {
    if (this != &o) {
      bound_ = o.bound_;
      limitFrom_ = o.limitFrom_;
      limit_ = o.limit_;
      batchFrom_ = o.batchFrom_;
      batchNeeded_ = o.batchNeeded_;
      state_ = std::exchange(o.state_, {});
    }
    return *this;
  }

  // Empties the list (keeping its storage) and sets the total to 0. The
  // bound is kept.
  void reset();

  // The total truncated toward zero; NaN gives 0 and values beyond the range
  // of int64 saturate.
  std::int64_t count() const;

  // A copy of the entries.
  quantile::Samples samples() const;
  // The entries in place. REQUIRES: not packed() (see unpack).
  std::span<const Sample> entries() const { return state_.entries; }
  // The number of entries, packed or not.
  std::size_t size() const {
    return state_.packed.empty() ? state_.entries.size() : state_.packed.size();
  }

  // Merges `in`, which must be sorted ascending by value and hold no NaN
  // value, into the list in one linear pass, then runs `compress`.
  // A sample that lands before an existing entry gets
  // Delta = max(sample.Delta, floor(f(n, r)) - 1), with r the width before it
  // and n not yet counting it; one that lands after every entry gets Delta 0.
  // Equal values land after the existing ones.
  void merge(std::span<const Sample> in);
  // Merges inserted values, as unit samples {v, 1, 0}, one per value. A
  // value that lands before an existing entry takes the delta that reaches
  // that entry's highest rank (Width + Delta - 1): exactly the uncertainty
  // of its rank, and no more, so that values landing in a gap with room
  // left fold into one another. One that lands after every entry takes 0.
  //
  // Values that crowd into one gap, far more of them than its share of the
  // ranks would draw, would otherwise fill the gap to the bound and pass its
  // whole width on to the next values landing there as their delta; where
  // the bound at their ranks then stops growing (nothing lands on its
  // growing side any more), those never fold. A group of L >= 2 values
  // landing before one old entry is crowded when L / k exceeds
  // kCrowdedShare times the gap's share of the total, (Width + Delta) / n,
  // of that entry, k being the flush's size and n the total before it. In
  // the compression after the merge, an entry that holds a crowded value, or
  // stands just above a crowded group, folds only within half the bound,
  // leaving the other half for the values that keep coming. Values
  // appended after every entry never crowd.
  // While widths are not exact (see exactWidths), no group counts as
  // crowded.
  //
  // The size limit: after a merge of inserted values, a list that holds more
  // than kSizeLimit times the entries its bound needs (entriesNeeded, at the
  // largest power of two not above the total), plus kSizeSlack, is folded
  // again, with the
  // bound widened twofold at each pass, until it holds at most half that.
  // Every rank range stays true; the answers may then miss the bound, by at
  // most the widening's factor over two. The crowded rule keeps the orders
  // that it knows far below the limit; the limit holds on any order.
  void merge(std::span<const double> values);
  // One compression pass with each fold's need multiplied by `scale` (at
  // most 1) before the bound decides it: the fold rule widened by 1 /
  // scale. Every rank range stays true.
  void foldWidened(double scale);
  // The most entries a list of total n keeps after a merge of inserted
  // values (the size limit above), less the entries a merge adds.
  std::size_t sizeLimit(double n) const;
  // The entries the bound needs at the total's power of two (entriesNeeded
  // at limitBracket(total)), counted up to kMaxBatch: a growing stream's
  // batch. 0 for a total below 1 or not finite. Cached per power of two.
  std::size_t entriesForBatch() const;

  // One backward pass that folds each entry into its right-hand neighbour
  // when their widths plus the neighbour's delta fit within the bound at its
  // rank and at the merged entry's lowest rank (see fitsAtLowestRank), and,
  // for the first entry, within half the bound at rank 0 (firstMayFold). A
  // pass that provably folds nothing (whole widths, nothing merged since the
  // last pass) is skipped.
  void compress() { compressPass(); }

  // The estimated q-quantile: a value that stands in the list. O(log m)
  // once the query index is built; the first query after a change rebuilds
  // it in O(m). REQUIRES: the list is not empty.
  // It answers as answerAt(targetRank(q)) does, from a range that holds
  // the target rather than the target itself: the last query's answer when
  // it holds over the whole range (a sweep, a repeated percentile), else the
  // answer shared by the two whole-number targets the bracket leaves open
  // (nearly always: they differ by one, the entries' reaches by far more).
  // It computes the exact bound only when those two answers differ.
  double query(double q);
  // The two halves of the straightforward query: the rank the walk aims at,
  // ceil(q * n) + ceil(f(n, ceil(q * n)) / 2), and the walk's answer for a
  // target rank. Queries in ascending order of target cost least.
  double targetRank(double q) const;
  double answerAt(double target) {
    unpack();
    return state_.index.find(state_.entries, target);
  }

  // The entry (or run of two equal entries) whose certified rank range lies
  // closest to the whole rank k, and that range: `value` stands at one of the
  // ranks [lo, hi] of everything merged (lo <= k <= hi when the range
  // reaches k). Certified while every entry's delta reaches its highest
  // rank, as flushes and combinations keep them. O(log m) plus the entries
  // whose lowest rank lies within the best distance of k.
  // REQUIRES: the list is not empty.
  struct RankedAnswer {
    double value;
    double lo;
    double hi;
  };
  //
  // With `pending` (sorted ascending, none NaN: values not merged yet), the
  // answer among the entries and those values together, each range that of
  // the two lists combined (see answerFromPending), as if they were merged
  // without compression: k and the ranks count both. O(log m log p).
  RankedAnswer answerNearRank(double k, std::span<const double> pending = {});

  // The estimated number of observations at or below v (see Stream::Rank).
  // REQUIRES: the list is not empty.
  double rank(double v);

  // Releases the list's spare capacity and the query index; they are
  // allocated again when next needed. A list whose widths and deltas are all
  // whole numbers below 2^32 is packed into 16 bytes an entry, unpacked by
  // the next operation that reads it.
  void shrinkToFit();
  // Whether the list is packed; unpack() restores it, bit for bit. Every
  // operation of the summary unpacks first, but entries() does not.
  bool packed() const { return !state_.packed.empty(); }
  void unpack() {
    if (!state_.packed.empty()) [[unlikely]]
      unpackList();
  }

  bool empty() const { return state_.entries.empty() && state_.packed.empty(); }
  // True when every width merged is whole and the total is below 2^53, so
  // every partial sum of widths is exact.
  bool exactWholeWidths() const { return exactWidths(); }
  // True when a compress pass now would change nothing and is skipped.
  bool settled() const { return state_.compressed; }
  double total() const { return state_.total; }
  const ErrorBound& bound() const { return bound_; }

 private:
  friend struct StateAccess;
  using Entries = EntryWindow;

  // Where a compression walk ended: the entry it carries (not yet stored),
  // the slot below the kept entries it wrote from the back, and, when it
  // stopped early inside the clean prefix, the position it stopped at.
  struct WalkEnd {
    Sample current;
    std::size_t slot;
    std::optional<std::size_t> stoppedAt;
    // Whether the carried entry is crowded, and the lowest slot the walk
    // stored a crowded entry into (kNoSlot when none).
    bool currentCrowded = false;
    std::size_t lowestCrowdedSlot = kNoSlot;
  };
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  template <typename Bracket, typename Source>
  class MergeWalk;
  // A group of inserted values is crowded when its share of the flush is
  // more than this many times the share of the ranks its gap spans.
  static constexpr double kCrowdedShare = 4;
  // The size limit: kSizeLimit times the entries the bound needs, plus
  // kSizeSlack (two flushes' worth, for bounds that need only a few).
  static constexpr std::size_t kSizeLimit = 8;
  static constexpr std::size_t kSizeSlack = 1000;
  // The entries the bound needs are counted up to this many.
  static constexpr std::size_t kNeededCap = std::size_t{1} << 26;
  // A merge walk in flight: where the incoming samples, sorted, land.
  struct SortedMerge {
    std::size_t count;
    // The old entries.
    std::size_t old;
    // The position of the first old entry above the first sample.
    std::size_t first;
    // Samples [0, landing) land before an old entry; the rest after every
    // one.
    std::size_t landing;
    // The total before the merge.
    double totalBefore;
    // The sum of the incoming widths.
    double incomingWidth;
  };

  template <typename Source>
  void mergeFrom(const Source& in, std::size_t count, bool incomingWhole);
  // merge of samples of whole widths into a list of whole widths, the
  // total staying at most 2^53, where every rank is a whole number:
  // `incomingWidth` is the sum of the incoming widths.
  template <typename Source>
  void mergeWhole(const Source& in, std::size_t count, double incomingWidth);
  void compressPass();
  // `scale`: a power of two by which each fold's need is multiplied before
  // the bound decides it (1 for the rule itself, below 1 to widen it).
  template <typename Bracket>
  WalkEnd compressWalk(const Bracket& bracket, bool monotone, std::size_t stopBelow, double scale);
  // compressWalk for a biased bracket (the bound) and for a targeted one.
  template <typename Bracket>
  WalkEnd compressBiased(const Bracket& bracket, std::size_t stopBelow, double scale);
  template <typename Bracket>
  WalkEnd compressChunked(const Bracket& bracket, bool monotone, std::size_t stopBelow,
                          double scale);
  // Folds with the bound widened until the list fits the size limit.
  void enforceSizeLimit();
  // Whether the list holds more entries than the size limit allows.
  bool overSizeLimit() const;
  // The merge of `src` and the compression pass after it in one backward
  // walk (see mergeWhole). `kBelowFirst`: samples land before the first old
  // entry.
  template <bool kBelowFirst, typename Bracket, typename Source>
  WalkEnd mergeWalk(const Bracket& bracket, const Source& src, const SortedMerge& in,
                    std::size_t stopBelow);
  // Leaves the survivors of a walk as the list, and records how many of the
  // first entries were decided without the crowded rule (cleanPrefix).
  void keepSurvivors(const WalkEnd& end);
  void unpackList();
  // answerNearRank's candidates among the pending values, replacing `best`
  // where one lies closer to k than `bestScore`.
  void answerFromPending(double k, std::span<const double> pending, RankedAnswer& best,
                         double& bestScore);
  // Writes the walk's ranks for entries [lo, i) into ranks[0, i - lo),
  // starting from r at entry i - 1, and returns the rank below entry lo.
  double layOutRanks(std::size_t lo, std::size_t i, double r, bool monotone, double* ranks) const;
  // Sum of the widths of entries [0, p), as the merge's left-to-right
  // running sum would compute it.
  double widthBefore(std::size_t p) const;
  // The position of the first entry whose value exceeds v: where a merge's
  // first incoming sample lands.
  std::size_t landingOf(double v) const;
  // The bookkeeping of a merge that lands its first sample at p: the prefix
  // before p stays as the last compress pass left it (when it did), and the
  // list is no longer compressed or indexed.
  void startMerge(std::size_t p);
  // Grows the list by k slots and moves entries [p, end) to its back, leaving
  // the gap [p, p + k) for the merge to fill.
  void openGap(std::size_t p, std::size_t k);
  // True when every width is a whole non-negative number and the total is
  // below 2^53, so every partial sum of widths is exact in any order.
  bool exactWidths() const;

  // The walks decide kChunk entries at a time from one fill of the bracket.
  static constexpr std::size_t kChunk = 64;
  // The room a merge walk of a batch past kFixedBatch values starts with
  // beyond the old entries: kWalkRoom plus one slot per kWalkRoomShare
  // entries (at most the batch). Flushes of 10^6 normal values into
  // high-biased 1e-4 streams (about 49,000 entries) store at most about 500
  // entries more than they take; the walk grows the list where an order
  // needs more. The list drifts back in its buffer by about the room less
  // what the flush added at every flush, and moves to the front when it
  // reaches the back: a small room moves it seldom.
  static constexpr std::size_t kWalkRoom = 256;
  static constexpr std::size_t kWalkRoomShare = 32;

  ErrorBound bound_;
  // The last size limit computed: for totals in [limitFrom, 2 * limitFrom).
  // A cache of a function of the total and the bound, copied with them.
  mutable double limitFrom_ = -1;
  mutable std::size_t limit_ = 0;
  // The same for entriesForBatch.
  mutable double batchFrom_ = -1;
  mutable std::size_t batchNeeded_ = 0;
  // Everything but the bound, in one list, so that moves and copies cannot
  // drop a member.
  struct State {
    // The running sum of every width merged since the last reset.
    double total = 0;
    Entries entries;
    // Whether every width merged is a whole non-negative number.
    bool wholeWidths = true;
    // Whether the last compress pass left the list as it is now, with the
    // current total.
    bool compressed = true;
    // Entries [0, cleanPrefix) were left by the last compress pass, which
    // decided them without the crowded rule, and not touched by a merge
    // since (0 when that is not known, and whenever not compressed).
    std::size_t cleanPrefix = 0;
    QueryIndex index;
    // The list at rest when packed (entries is then empty).
    std::vector<PackedEntry> packed;
  } state_;
};

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_SUMMARY_H_
