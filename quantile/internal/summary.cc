#include "quantile/internal/summary.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "quantile/internal/buffer.h"

namespace quantile::internal {
namespace {

// The larger of a and b; NaN when either is NaN; +0 over -0.
double nanMax(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Input adaptors for mergeFrom: the i-th incoming sample's fields.
// `kInserted`: the samples are inserted values (a flush), whose deltas are
// raised to certify their rank (see Summary::merge).
struct SampleSource {
  static constexpr bool kInserted = false;
  const Sample* samples;
  double value(std::size_t i) const { return samples[i].Value; }
  double width(std::size_t i) const { return samples[i].Width; }
  double delta(std::size_t i) const { return samples[i].Delta; }
};
struct UnitSource {
  static constexpr bool kInserted = true;
  const double* values;
  double value(std::size_t i) const { return values[i]; }
  static double width(std::size_t) { return 1; }
  static double delta(std::size_t) { return 0; }
};

// The number of incoming samples [0, count), ascending, whose value is below
// x: a binary search whose steps do not branch on the data.
template <typename Source>
std::size_t countBelow(const Source& in, std::size_t count, double x) {
  if (count == 0) return 0;
  std::size_t b = 0;
  while (count > 1) {
    const std::size_t half = count / 2;
    b = in.value(b + half) < x ? b + half : b;
    count -= half;
  }
  return b + (in.value(b) < x ? 1 : 0);
}

// An inserted value that lands just before entry c ranks below c's
// observation, whose rank is at most (the width before c) + c.Width +
// c.Delta; the value's own rank range holds its rank only if its delta
// reaches c.Width + c.Delta - 1.
double reachBelow(const Sample& c) { return (c.Width + c.Delta) - 1; }

}  // namespace

namespace {

// A whole number below 2^63 held in a size_t, as a double.
double asDouble(std::size_t i) { return static_cast<double>(static_cast<std::int64_t>(i)); }

}  // namespace

void Summary::reset() {
  state_.entries.clear();
  state_.packed = std::vector<PackedEntry>();
  state_.total = 0;
  state_.wholeWidths = true;
  state_.compressed = true;
  state_.cleanPrefix = 0;
  state_.index.invalidate();
}

void EntryWindow::shrinkToFit() {
  if (offset_ == 0 && size_ == buffer_.size()) return;
  EntryList fitted(begin(), end());
  buffer_ = std::move(fitted);
  offset_ = 0;
}

// Allocates only when the buffer cannot hold n (as a vector would, doubling),
// so that a list whose size holds steady never allocates again; otherwise
// the window moves toward the front (it was past (buffer - n), so it moves
// down), which leaves room for (buffer - n) / k flushes of k values before
// the next move.
void EntryWindow::makeRoom(std::size_t n, bool leaveFront) {
  const std::size_t room = buffer_.size() >= n ? buffer_.size() : 2 * n;
  const std::size_t front = leaveFront ? (room - n) / 4 : 0;
  if (buffer_.size() >= n) {
    std::move(begin(), end(), buffer_.begin() + static_cast<std::ptrdiff_t>(front));
  } else {
    EntryList list;
    list.reserve(room);
    list.resize(front);
    list.insert(list.end(), begin(), end());
    list.resize(room);
    buffer_ = std::move(list);
  }
  offset_ = front;
}

namespace {
// A width or delta that packs into 32 bits and back to the same bits.
bool packs(double x) {
  return x >= 0 && x <= 4294967295.0 && !std::signbit(x) &&
         static_cast<double>(static_cast<std::uint32_t>(x)) == x;
}

// The entry a packed one stands for.
Sample unpacked(const PackedEntry& e) {
  return {e.value, static_cast<double>(e.width), static_cast<double>(e.delta)};
}
}  // namespace

void Summary::shrinkToFit() {
  state_.index.release();
  if (state_.packed.empty() && !state_.entries.empty() &&
      std::all_of(state_.entries.begin(), state_.entries.end(),
                  [](const Sample& e) { return packs(e.Width) && packs(e.Delta); })) {
    std::vector<PackedEntry> packed;
    packed.reserve(state_.entries.size());
    for (const Sample& e : state_.entries) {
      packed.push_back(
          {e.Value, static_cast<std::uint32_t>(e.Width), static_cast<std::uint32_t>(e.Delta)});
    }
    state_.packed = std::move(packed);
    state_.entries = EntryWindow();
    return;
  }
  state_.entries.shrinkToFit();
}

void Summary::unpackList() {
  EntryList list;
  list.reserve(state_.packed.size());
  for (const PackedEntry& e : state_.packed) list.push_back(unpacked(e));
  state_.entries = EntryWindow(std::move(list));
  state_.packed = std::vector<PackedEntry>();
}

quantile::Samples Summary::samples() const {
  if (state_.packed.empty()) return {state_.entries.begin(), state_.entries.end()};
  quantile::Samples out;
  out.reserve(state_.packed.size());
  for (const PackedEntry& e : state_.packed) out.push_back(unpacked(e));
  return out;
}

std::int64_t Summary::count() const {
  // Truncate toward zero, saturating: the conversion is undefined outside
  // the range of int64.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  const double n = state_.total;
  if (std::isnan(n)) return 0;
  if (n >= limit) return std::numeric_limits<std::int64_t>::max();
  if (n <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(n);
}

// The total is the rounded running sum of the widths: below 2^53 it is their
// exact sum (had any partial sum reached 2^53, the total would have too), at
// 2^53 it may stand for a larger one.
bool Summary::exactWidths() const { return state_.wholeWidths && state_.total < kExactLimit; }

void Summary::merge(std::span<const Sample> in) {
  unpack();
  bool whole = true;
  double width = 0;
  for (const Sample& s : in) {
    assert(!std::isnan(s.Value));
    whole &= isWholeWidth(s.Width);
    width += s.Width;
  }
  // Whole widths whose rounded sum stays below 2^53 - total: had any
  // partial sum reached 2^53, so would the rounded sum, so every partial sum
  // of the merge is exact.
  if (!in.empty() && whole && exactWidths() && state_.total + width < kExactLimit) {
    mergeWhole(SampleSource{in.data()}, in.size(), width);
  } else {
    mergeFrom(SampleSource{in.data()}, in.size(), whole);
  }
}

void Summary::merge(std::span<const double> values) {
  unpack();
  const std::size_t k = values.size();
  if (k != 0 && exactWidths() && state_.total + asDouble(k) <= kExactLimit) {
    mergeWhole(UnitSource{values.data()}, k, asDouble(k));
  } else {
    mergeFrom(UnitSource{values.data()}, k, true);
  }
  if (k != 0) enforceSizeLimit();
}

// entriesNeeded stops counting at its cap, so the batch's count (capped at
// kMaxBatch) and the size limit's (capped at kNeededCap, which is larger)
// at one power of two are the same number below kMaxBatch: whichever is
// asked for first counts the entries (a call of the bound each), and the
// other takes its count.
std::size_t Summary::entriesForBatch() const {
  const double from = limitBracket(state_.total);
  if (from == 0) return 0;
  if (from != batchFrom_) {
    batchNeeded_ = from == limitFrom_ ? std::min((limit_ - kSizeSlack) / kSizeLimit, kMaxBatch)
                                      : entriesNeeded(bound_, from, kMaxBatch);
    batchFrom_ = from;
  }
  return batchNeeded_;
}

std::size_t Summary::sizeLimit(double n) const {
  static_assert(kNeededCap >= kMaxBatch);
  const double from = limitBracket(n);
  if (from == 0) return std::numeric_limits<std::size_t>::max();
  if (from != limitFrom_) {
    const std::size_t needed = from == batchFrom_ && batchNeeded_ < kMaxBatch
                                   ? batchNeeded_
                                   : entriesNeeded(bound_, from, kNeededCap);
    limit_ = kSizeLimit * needed + kSizeSlack;
    limitFrom_ = from;
  }
  return limit_;
}

// Counting the entries the bound needs costs a call of the bound per entry:
// it is skipped while the list is smaller than the limit's floor, which
// takes each entry to stand for as many ranks as the bound allows anywhere.
bool Summary::overSizeLimit() const {
  const std::size_t size = state_.entries.size();
  if (size <= kSizeSlack) return false;
  const double from = limitBracket(state_.total);
  if (from == 0) return false;
  if (from != limitFrom_) {
    const double ceiling = std::max(1.0, bound_.ceilingOver(from));
    // At most 2^26 entries are counted, so the floor is at most that too.
    const double floor = std::min(0.99 * (from / ceiling), 0x1p26);
    if (asDouble(size - kSizeSlack) <= kSizeLimit * floor) return false;
  }
  return size > sizeLimit(state_.total);
}

void Summary::foldWidened(double scale) {
  unpack();
  if (state_.entries.size() < 2) return;
  const bool exact = exactWidths();
  state_.compressed = exact;
  keepSurvivors(bound_.withBracket(
      [&](const auto& bracket) { return compressWalk(bracket, exact, 0, scale); }));
  state_.index.invalidate();
}

void Summary::enforceSizeLimit() {
  if (!overSizeLimit()) return;
  const std::size_t limit = sizeLimit(state_.total);
  double scale = 1;
  for (int pass = 0; pass < 64 && state_.entries.size() > limit / 4 * 3; ++pass) {
    scale *= 0.8;
    foldWidened(scale);
  }
}

// The same merge and the compression pass after it, in one walk from the
// back (mergeWalk) that never writes the merged list out: each step takes the
// next entry of the merged order, the larger of the next old entry and the
// next incoming sample (equal values land after the old ones), and folds it
// or keeps it as the compression pass would. With whole widths every running
// rank is a whole number, so the width before incoming sample i is (the
// widths of the old entries before it) + (the incoming widths before it),
// and the total there is totalBefore + (the incoming widths before it):
// exact in any order of addition. The delta of an incoming sample that lands
// before an old entry is settled only if the walk keeps it.
template <typename Source>
void Summary::mergeWhole(const Source& src, std::size_t k, double incomingWidth) {
  Entries& l = state_.entries;
  const std::size_t m = l.size();
  const std::size_t p = landingOf(src.value(0));
  startMerge(p);
  const double total = state_.total;
  if (p == m) {
    // Every sample lands after every entry (ascending input): appended with
    // delta 0, no bound needed.
    l.resize(m + k);
    Sample* const e = l.data() + m;
    for (std::size_t i = 0; i < k; ++i) e[i] = Sample{src.value(i), src.width(i), 0};
    state_.total = total + incomingWidth;
    compress();
    return;
  }
  const SortedMerge in{k, m, p, countBelow(src, k, l[m - 1].Value), total, incomingWidth};
  state_.total = total + incomingWidth;
  // As compressPass decides it: the total may have reached 2^53, where
  // widths no longer count as exactly summed.
  const bool exact = exactWidths();
  const std::size_t stopBelow = exact && bound_.independentOfTotal() ? state_.cleanPrefix : 0;
  state_.compressed = exact;
  // The walk writes its survivors from the back of the grown list; it never
  // overtakes the old entries still to read. A batch of more than
  // kFixedBatch values starts with less room than it may need and the walk
  // grows the list if it runs out (see MergeWalk::ensureRoom): on the usual
  // orders a flush keeps few more entries than it folds, and a list of
  // m + k slots would hold a batch's worth of slots it never uses.
  if (k <= kFixedBatch) {
    l.resize(m + k);
  } else {
    l.growTight(m + std::min(k, kWalkRoom + m / kWalkRoomShare));
  }
  // Where samples land below every old entry the walk takes the rules of the
  // list's first entry and of values below it among the samples; elsewhere
  // the first entry is an old one, and a walk without those tests runs.
  const WalkEnd end = bound_.withBracket([&](const auto& bracket) {
    return p == 0 ? mergeWalk<true>(bracket, src, in, stopBelow)
                  : mergeWalk<false>(bracket, src, in, stopBelow);
  });
  keepSurvivors(end);
}

namespace {

// A merge walk's room, as growRoom takes it and leaves it.
struct WalkRoom {
  Sample* entries;
  std::size_t slot;
  std::size_t j;
  std::size_t need;
  std::size_t full;  // m + k
  std::size_t old;   // m
  std::size_t step;  // the slots the last growth added
};
struct Room {
  Sample* entries;
  std::size_t shift;  // how far the stored entries moved back
  std::size_t step;
};

// Grows the list of a merge walk (see MergeWalk::ensureRoom) until
// slot >= j + need, each time by twice the slots it added last (at first by
// half the room the walk started with; at most to m + k slots, where the
// room always suffices), moving the shorter of the two runs it separates:
// the entries still to read (those below j, and e[j] when it is an old one)
// toward the front of the buffer, where earlier flushes left room, or the
// entries stored so far toward its back. The slots between are stale.
[[gnu::noinline]] Room growRoom(EntryWindow& window, WalkRoom w) {
  Sample* e = w.entries;
  std::size_t shift = 0;
  while (w.slot < w.j + w.need) {
    const std::size_t len = window.size();
    w.step = std::max(2 * w.step, w.need);
    const std::size_t more = std::min(w.full - len, w.step);
    const std::size_t low = std::min(w.j + 1, w.old);
    const std::size_t stored = len - 1 - w.slot;
    if (low <= stored && window.frontRoom() >= more) {
      Sample* const from = e;
      window.growFront(more);
      e = window.data();
      std::move(from, from + low, e);
    } else if (window.backRoom() < more) {
      // The buffer moves or grows: it copies the live entries only.
      std::move(e + w.slot + 1, e + len, e + low);
      window.resize(low + stored);
      window.growTight(len + more);
      e = window.data();
      std::move_backward(e + low, e + low + stored, e + len + more);
    } else {
      window.growTight(len + more);
      e = window.data();
      std::move_backward(e + w.slot + 1, e + len, e + len + more);
    }
    w.slot += more;
    shift += more;
  }
  return {e, shift, w.step};
}

}  // namespace

// A merge walk: the merge of sorted incoming samples and the compression
// pass after it, in one walk from the back (see mergeWhole). It carries the
// entry being built in members that the compiler keeps in registers once the
// walk is inlined into Summary::mergeWalk, which is all that calls it.
template <typename Bracket, typename Source>
class Summary::MergeWalk {
 public:
  // `entries`: the old entries [0, m), m = in.first + (the old entries at
  // or above the first sample), followed by room for the walk's stores.
  MergeWalk(const Summary& summary, const Bracket& bracket, Entries& entries, std::size_t m,
            const Source& src, const SortedMerge& in, std::size_t stopBelow)
      : bound_(summary.bound_),
        bracket_(bracket),
        window_(entries),
        e_(entries.data()),
        total_(summary.state_.total),
        src_(src),
        in_(in),
        stopBelow_(stopBelow),
        share_(kCrowdedShare * asDouble(in.count)),
        full_(m + in.count),
        step_(std::max<std::size_t>(entries.size() - m, 1) / 2),
        j_(m),
        i_(in.count),
        slot_(entries.size() - 1) {}

  // The walk for a biased bracket, which is the bound: each entry decided
  // as it is taken.
  template <bool kBelowFirst>
  [[gnu::always_inline]] WalkEnd runBiased() {
    startWith();
    while (i_ > 0) {
      if (walkOldAbove(src_.value(i_ - 1))) return end(j_ + i_);
      if (takeIncoming<kBelowFirst>()) return end(j_ + i_);
    }
    return walkPrefix();
  }

 private:
  // The walk stores from the back, from slot_ down, while it reads the old
  // entries below j_ (and e[j_], the entry the next samples may land
  // before): slot_ >= j_ always holds, and a store of an incoming sample
  // needs slot_ > j_. In a list of m + k slots the stores never catch up
  // (slot_ >= j_ + i_); a walk that starts with less room grows the list
  // when `need` more stores than old entries taken would reach e[j_]. The
  // growth is out of line and takes the walk's state by value, so that the
  // walk's members stay in registers.
  [[gnu::always_inline]] void ensureRoom(std::size_t need) {
    if (slot_ < j_ + need) [[unlikely]] {
      const Room room = growRoom(window_, {e_, slot_, j_, need, full_, full_ - in_.count, step_});
      e_ = room.entries;
      step_ = room.step;
      slot_ += room.shift;
      if (lowestCrowdedSlot_ != kNoSlot) lowestCrowdedSlot_ += room.shift;
    }
  }
  // One entry of the merged order: its fields, and whether it is an
  // incoming value of a crowded group.
  struct Taken {
    double value;
    double width;
    double delta;
    bool crowded;
  };

  // The width of the incoming samples before sample i, once it is taken.
  [[gnu::always_inline]] double widthBelow(double width) {
    const double below = (in_.incomingWidth - taken_) - width;
    taken_ += width;
    return below;
  }

  // Whether incoming sample i, just taken, lies in a crowded group (see
  // merge): decided once per group, at its topmost sample, from the group's
  // size and the width of the old entry it lands before, e[j]. A group of
  // one (the next sample lands below e[j - 1]) never is.
  [[gnu::always_inline]] bool crowdedIn() {
    if constexpr (!Source::kInserted) {
      return false;
    } else {
      if (i_ >= in_.landing) return false;  // appended: never crowded
      if (j_ == groupAbove_) return groupCrowded_;
      groupAbove_ = j_;
      const double floorValue =
          j_ > 0 ? e_[j_ - 1].Value : -std::numeric_limits<double>::infinity();
      // Counts the group's samples from the top, [i - size + 1, i], only as
      // far as the answer needs: past two, and past the size that makes it
      // crowded.
      const double limit = share_ * e_[j_].Width;
      std::size_t size = 1;
      while ((size < 2 || !(asDouble(size) * in_.totalBefore > limit)) && size <= i_ &&
             !(src_.value(i_ - size) < floorValue)) {
        ++size;
      }
      groupCrowded_ = size >= 2 && asDouble(size) * in_.totalBefore > limit;
      return groupCrowded_;
    }
  }

  // The delta of incoming sample s that lands before old entry `above`, at
  // rank `rank` of a summary of total `n`: an inserted value takes the reach
  // of the entry above; a merged sample at least floor(f) - 1.
  [[gnu::always_inline]] double landingDelta(std::size_t s, const Sample& above, double n,
                                             double rank) const {
    if constexpr (Source::kInserted) {
      (void)n, (void)rank;
      return nanMax(src_.delta(s), reachBelow(above));
    } else {
      return nanMax(src_.delta(s), floorOfBound(bound_, bracket_, n, rank) - 1);
    }
  }

  // The next entry of the merged order, from the back.
  [[gnu::always_inline]] Taken take() {
    if (j_ > in_.first && !(i_ > 0 && !(src_.value(i_ - 1) < e_[j_ - 1].Value))) {
      const Sample& old = e_[--j_];
      after_ += old.Width;
      return {old.Value, old.Width, old.Delta, false};
    }
    if (i_ > 0) {
      --i_;
      const double width = src_.width(i_);
      const double below = widthBelow(width);
      const bool crowded = crowdedIn();
      // One that lands after every old entry gets delta 0.
      const double delta = i_ < in_.landing ? landingDelta(i_, e_[j_], in_.totalBefore + below,
                                                           (in_.totalBefore - after_) + below)
                                            : 0;
      return {src_.value(i_), width, delta, crowded};
    }
    const Sample& old = e_[--j_];
    return {old.Value, old.Width, old.Delta, false};
  }

  // Starts the walk carrying the last entry of the merged order.
  [[gnu::always_inline]] void startWith() {
    const Taken t = take();
    value_ = t.value;
    width_ = t.width;
    delta_ = t.delta;
    crowded_ = t.crowded;
    r_ = total_ - 1 - width_;
  }

  // The carried entry takes the width of the entry below it.
  [[gnu::always_inline]] void fold(double w, bool c) {
    width_ = width_ + w;
    crowded_ = crowded_ || c;
  }

  // The carried entry is finished, and this one is carried. Its fields are
  // read (as arguments) before the store, which may land on the slot it
  // came from.
  [[gnu::always_inline]] void keep(double v, double w, double d, bool c) {
    if (crowded_) lowestCrowdedSlot_ = slot_;
    e_[slot_--] = Sample{value_, width_, delta_};
    value_ = v;
    width_ = w;
    delta_ = d;
    crowded_ = c;
  }

  [[gnu::always_inline]] WalkEnd end(std::optional<std::size_t> stoppedAt = std::nullopt) const {
    return {{value_, width_, delta_}, slot_, stoppedAt, crowded_, lowestCrowdedSlot_};
  }

  // True when an entry of this width at the walk's rank folds into the
  // carried one under a biased bound, which takes its width; the rank falls
  // by it either way. `first`: the entry is the list's first.
  // `kMayBeCrowded`: false where the carried entry is known not to be.
  template <bool kMayBeCrowded = true>
  [[gnu::always_inline]] bool foldsBiased(double width, bool crowdedTaken, bool first) {
    const double rank = r_;
    r_ -= width;
    const double need = width + width_ + delta_;
    const double test = kMayBeCrowded && crowded_ ? need + need : need;
    const ErrorBound::Range range = bracket_.at(total_, rank);
    // For a biased bound lo == hi == the bound; a targeted bracket decides
    // from its range when it can and asks the exact bound when it cannot.
    if (fitsBound(bound_, test, total_, rank, range.lo, range.hi)) [[unlikely]] {
      if ((!first || firstMayFold(bound_, test, total_)) &&
          fitsAcrossSpan(bound_, bracket_, test, need, total_, rank, width)) {
        fold(width, crowdedTaken);
        return true;
      }
    }
    return false;
  }

  // The next old entry, e[j - 1]; the carried entry and the list's first
  // entry are not taken here. True when it is kept. `kMayBeCrowded`:
  // false once the carried entry is known not to be crowded, which then
  // stays so (old entries never are).
  template <bool kMayBeCrowded>
  [[gnu::always_inline]] bool stepOld() {
    --j_;
    const double width = e_[j_].Width;
    if (foldsBiased<kMayBeCrowded>(width, false, false)) return false;
    if (e_[j_].Value == value_ && j_ > 0 && e_[j_ - 1].Value == value_) {
      fold(width, false);
      return false;
    }
    if constexpr (kMayBeCrowded) {
      keep(e_[j_].Value, width, e_[j_].Delta, false);
    } else {
      // Read before the store, which may land on the slot it came from.
      const double value = e_[j_].Value;
      const double delta = e_[j_].Delta;
      e_[slot_--] = Sample{value_, width_, delta_};
      value_ = value;
      width_ = width;
      delta_ = delta;
    }
    return true;
  }

  // The old entries above incoming value x (equal values land after the old
  // ones, so come first from the back). True when the walk stops.
  [[gnu::always_inline]] bool walkOldAbove(double x) {
    // A kept entry stands at merged position j + i; the walk stops after
    // keeping one below stopBelow.
    while (crowded_ && j_ > in_.first && x < e_[j_ - 1].Value) {
      if (stepOld<true>() && j_ + i_ < stopBelow_) [[unlikely]] {
        return true;
      }
    }
    while (j_ > in_.first && x < e_[j_ - 1].Value) {
      if (stepOld<false>() && j_ + i_ < stopBelow_) [[unlikely]] {
        return true;
      }
    }
    return false;
  }

  // The next incoming value. True when the walk stops.
  template <bool kBelowFirst>
  [[gnu::always_inline]] bool takeIncoming() {
    --i_;
    const double x = src_.value(i_);
    const double width = src_.width(i_);
    const double below = widthBelow(width);
    // The entry carried stands right above this sample's group, or is of
    // it: crowded with it.
    const bool mark = crowdedIn();
    if (mark) crowded_ = true;
    if (foldsBiased(width, mark, kBelowFirst && i_ == 0 && j_ == 0)) return false;
    if (x == value_ && ((i_ > 0 && src_.value(i_ - 1) == x) || (j_ > 0 && e_[j_ - 1].Value == x))) {
      fold(width, mark);
      return false;
    }
    double delta = 0;
    if (i_ < in_.landing) {
      // It lands before an old entry: its delta is settled now, read before
      // the store below may overwrite that entry. Every width taken so far,
      // old or incoming, has left the rank: r = total - 1 - (old widths
      // taken) - (incoming widths taken).
      const double oldAbove = (total_ - 1 - r_) - taken_;
      delta =
          landingDelta(i_, e_[j_], in_.totalBefore + below, (in_.totalBefore - oldAbove) + below);
    }
    ensureRoom(1);
    keep(x, width, delta, mark);
    return j_ + i_ < stopBelow_;
  }

  // The old entries below every incoming value, the list's first last.
  [[gnu::always_inline]] WalkEnd walkPrefix() {
    while (crowded_ && j_ > 1) {
      if (stepOld<true>() && j_ < stopBelow_) [[unlikely]] {
        return end(j_);
      }
    }
    while (j_ > 1) {
      if (stepOld<false>() && j_ < stopBelow_) [[unlikely]] {
        return end(j_);
      }
    }
    // The first entry of the list, which no run of equal values holds
    // inside.
    if (j_ == 1) {
      j_ = 0;
      if (!foldsBiased(e_[0].Width, false, true)) {
        keep(e_[0].Value, e_[0].Width, e_[0].Delta, false);
        if (0 < stopBelow_) [[unlikely]]
          return end(0);
      }
    }
    return end();
  }

  const ErrorBound& bound_;
  const Bracket bracket_;
  Entries& window_;
  Sample* e_;
  const double total_;
  const Source& src_;
  const SortedMerge& in_;
  const std::size_t stopBelow_;
  const double share_;
  // m + k: the slots in which the walk's stores never catch up.
  const std::size_t full_;
  // The slots growRoom added last.
  std::size_t step_;
  // The merged order from the back: old entries [first, j) with incoming
  // samples [0, i) interleaved, then the old prefix [0, first).
  std::size_t j_;
  std::size_t i_;
  double after_ = 0;  // the width of the old entries already taken
  double taken_ = 0;  // the width of the incoming samples already taken
  // The group crowdedIn last decided, by the old entry it lands before.
  std::size_t groupAbove_ = kNoSlot;
  bool groupCrowded_ = false;
  // The carried entry, the walk's rank, and where it stores the entries it
  // finishes: from the back of the list, one slot down at a time.
  double value_ = 0;
  double width_ = 0;
  double delta_ = 0;
  bool crowded_ = false;
  double r_ = 0;
  std::size_t slot_;
  std::size_t lowestCrowdedSlot_ = kNoSlot;
};

template <bool kBelowFirst, typename Bracket, typename Source>
Summary::WalkEnd Summary::mergeWalk(const Bracket& bracket, const Source& src,
                                    const SortedMerge& in, std::size_t stopBelow) {
  MergeWalk<Bracket, Source> walk(*this, bracket, state_.entries, in.old, src, in, stopBelow);
  // Every kind decides each entry as the walk takes it: with the targeted
  // bracket's remembered branch prefix, that costs less than deciding
  // chunks of entries ahead (30 against 42 ns a value for the default
  // rule's four targets).
  return walk.template runBiased<kBelowFirst>();
}

std::size_t Summary::landingOf(double v) const {
  const Entries& l = state_.entries;
  return static_cast<std::size_t>(
      std::upper_bound(l.begin(), l.end(), v,
                       [](double x, const Sample& c) { return x < c.Value; }) -
      l.begin());
}

void Summary::startMerge(std::size_t p) {
  state_.cleanPrefix = state_.compressed ? std::min(p, state_.cleanPrefix) : 0;
  state_.compressed = false;
  state_.index.invalidate();
}

void Summary::openGap(std::size_t p, std::size_t k) {
  Entries& l = state_.entries;
  const std::size_t m = l.size();
  l.resize(m + k);
  std::move_backward(l.begin() + static_cast<std::ptrdiff_t>(p),
                     l.begin() + static_cast<std::ptrdiff_t>(m), l.end());
}

double Summary::widthBefore(std::size_t p) const {
  const Entries& l = state_.entries;
  if (!exactWidths()) {
    double r = 0;
    for (std::size_t j = 0; j < p; ++j) r += l[j].Width;
    return r;
  }
  // Whole widths summing to at most 2^53: every partial sum is exact, so
  // any order of addition gives the running sum's value. Sum the shorter
  // side, four lanes at a time.
  const bool fromBack = p > l.size() / 2;
  const std::size_t lo = fromBack ? p : 0;
  const std::size_t hi = fromBack ? l.size() : p;
  double lanes[4] = {0, 0, 0, 0};
  std::size_t j = lo;
  for (; j + 4 <= hi; j += 4) {
    for (std::size_t k = 0; k < 4; ++k) lanes[k] += l[j + k].Width;
  }
  for (; j < hi; ++j) lanes[0] += l[j].Width;
  const double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  return fromBack ? state_.total - sum : sum;
}

// The merge places each incoming sample after every entry whose value is not
// greater than its own, evaluating the bound at the width r that lies before
// it. It runs in place: the tail of the old list that incoming samples land in
// is moved to the back of the grown list, then the two sorted runs are merged
// forward into the gap. The entries before the first landing place stay put.
template <typename Source>
void Summary::mergeFrom(const Source& in, std::size_t k, bool incomingWhole) {
  if (k != 0) {
    const std::size_t m = state_.entries.size();
    // First old entry greater than the first incoming value: everything
    // before it is passed over, contributing its width to r.
    const std::size_t p = landingOf(in.value(0));
    double r = widthBefore(p);
    startMerge(p);
    state_.wholeWidths = state_.wholeWidths && incomingWhole;

    openGap(p, k);
    std::size_t w = p;       // next slot to write
    std::size_t rd = p + k;  // next old entry to read
    const std::size_t end = m + k;
    // Locals throughout: a store into the list could otherwise alias the
    // total.
    Sample* const e = state_.entries.data();
    double total = state_.total;
    [[maybe_unused]] const double before = total;
    bound_.withBracket([&](const auto& bracket) {
      for (std::size_t i = 0; i < k; ++i) {
        const double v = in.value(i);
        while (rd < end && !(e[rd].Value > v)) {
          r += e[rd].Width;
          e[w++] = e[rd++];
        }
        const double width = in.width(i);
        double delta = 0;
        // A merged sample landing before an existing entry gets its delta
        // raised to floor(f(n, r)) - 1; an inserted value to the reach of
        // the entry above it.
        if (rd < end) {
          if constexpr (Source::kInserted) {
            delta = nanMax(in.delta(i), reachBelow(e[rd]));
          } else {
            delta = nanMax(in.delta(i), floorOfBound(bound_, bracket, total, r) - 1);
          }
        }
        e[w++] = Sample{v, width, delta};
        total += width;
        r += width;
      }
    });
    // Inserted values near 2^53 and beyond, where adding one at a time
    // would round each away: their count is added at once.
    if constexpr (Source::kInserted) {
      if (before + asDouble(k) >= kExactLimit) total = before + asDouble(k);
    }
    state_.total = total;
    assert(w == rd);
  }
  compress();
}

double Summary::layOutRanks(std::size_t lo, std::size_t i, double r, bool monotone,
                            double* ranks) const {
  const Sample* const e = state_.entries.data();
  std::size_t j = i;
  if (monotone) {
    // Whole widths: every partial sum is exact in any order, so four ranks
    // at a time hang off r, which falls once per four.
    for (; j >= lo + 4; j -= 4) {
      const double w0 = e[j - 1].Width;
      const double w1 = e[j - 2].Width;
      const double w2 = e[j - 3].Width;
      const double w3 = e[j - 4].Width;
      const double w01 = w0 + w1;
      ranks[j - 1 - lo] = r;
      ranks[j - 2 - lo] = r - w0;
      ranks[j - 3 - lo] = r - w01;
      ranks[j - 4 - lo] = r - (w01 + w2);
      r -= w01 + (w2 + w3);
    }
  }
  for (; j-- > lo;) {
    ranks[j - lo] = r;
    r -= e[j].Width;
  }
  return r;
}

// The backward walk of compress over entries [0, len - 1), carrying the
// current entry (starting as the last one) in registers. When an entry is
// kept, the current one is finished: it is stored into its slot from the
// back, and the slot moves down. `monotone` says that the ranks fall
// steadily (widths are whole, so never negative). Stops after keeping an
// entry below stopBelow.
template <typename Bracket>
Summary::WalkEnd Summary::compressWalk(const Bracket& bracket, bool monotone, std::size_t stopBelow,
                                       double scale) {
  if constexpr (Bracket::kIsBound) {
    return compressBiased(bracket, stopBelow, scale);
  } else {
    return compressChunked(bracket, monotone, stopBelow, scale);
  }
}

// The carried entry of a compression walk, in locals of the walk (a store
// into the list could otherwise alias it), with where the walk stores the
// entries it finishes: from the back of the list, one slot down at a time.
// keep() finishes the carried entry and carries the one given, whose fields
// are read (as arguments) before the store, which may land on its slot.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Keeps the carried fields scalars: GCC would otherwise carry value and
// width packed in one vector register, for the store, and unpack the width
// at every fold.
#define QUANTILE_KEEP_SCALARS(value, width) asm("" : "+x"(value), "+x"(width))
#else
#define QUANTILE_KEEP_SCALARS(value, width) (void)0
#endif

// The bracket is the bound: each entry is decided as its rank falls.
// (Subtracting one width at a time gives the ranks layOutRanks gives.)
template <typename Bracket>
Summary::WalkEnd Summary::compressBiased(const Bracket& bracket, std::size_t stopBelow,
                                         double scale) {
  Sample* const e = state_.entries.data();
  const std::size_t len = state_.entries.size();
  const double total = state_.total;
  const Bracket bound = bracket;
  double value = e[len - 1].Value;
  double width = e[len - 1].Width;
  double delta = e[len - 1].Delta;
  std::size_t slot = len - 1;
  double r = total - 1 - width;
  for (std::size_t j = len - 1; j-- > 0;) {
    const double w = e[j].Width;
    const double rank = r;
    r -= w;
    const double need = w + width + delta;
    const double test = need * scale;
    // An entry between two of its own value folds whatever the bound says.
    const bool inRun = e[j].Value == value && j > 0 && e[j - 1].Value == value;
    if (((j != 0 || firstMayFold(bound_, test, total)) && test <= bound.at(total, rank).lo &&
         fitsAcrossSpan(bound_, bound, test, need, total, rank, w)) ||
        inRun) {
      width = width + w;
      continue;
    }
    QUANTILE_KEEP_SCALARS(value, width);
    e[slot--] = Sample{value, width, delta};
    value = e[j].Value;
    width = w;
    delta = e[j].Delta;
    if (j < stopBelow) [[unlikely]]
      return {{value, width, delta}, slot, j};
  }
  return {{value, width, delta}, slot, std::nullopt};
}

template <typename Bracket>
Summary::WalkEnd Summary::compressChunked(const Bracket& bracket, bool monotone,
                                          std::size_t stopBelow, double scale) {
  Sample* const e = state_.entries.data();
  const std::size_t len = state_.entries.size();
  const double total = state_.total;
  double value = e[len - 1].Value;
  double width = e[len - 1].Width;
  double delta = e[len - 1].Delta;
  std::size_t slot = len - 1;
  double r = total - 1 - width;
  double ranks[kChunk];
  double lows[kChunk];
  double highs[kChunk];
  for (std::size_t i = len - 1; i > 0;) {
    const std::size_t lo = i > kChunk ? i - kChunk : 0;
    r = layOutRanks(lo, i, r, monotone, ranks);
    bracket.fill(total, ranks, lows, highs, i - lo, monotone);
    for (std::size_t j = i; j-- > lo;) {
      // Most entries fold: that path reads one width and one bound.
      const double w = e[j].Width;
      const double need = w + width + delta;
      const double test = need * scale;
      const std::size_t at = j - lo;
      const bool inRun = e[j].Value == value && j > 0 && e[j - 1].Value == value;
      if (((j != 0 || firstMayFold(bound_, test, total)) &&
           foldFits(bound_, bracket, test, need, total, ranks[at], w, lows[at], highs[at])) ||
          inRun) {
        width = width + w;
        continue;
      }
      QUANTILE_KEEP_SCALARS(value, width);
      e[slot--] = Sample{value, width, delta};
      value = e[j].Value;
      width = w;
      delta = e[j].Delta;
      if (j < stopBelow) [[unlikely]]
        return {{value, width, delta}, slot, j};
    }
    i = lo;
  }
  return {{value, width, delta}, slot, std::nullopt};
}

#undef QUANTILE_KEEP_SCALARS

// Walks from the back, carrying the current entry x. An entry c folds into x
// when c.Width + x.Width + x.Delta <= f(n, r); x keeps its value and delta.
// The rank r starts at n - 1 - (last width) and drops by each visited width
// whether or not it folded. The bound is bracketed at each rank, and
// computed exactly only where the bracket cannot decide.
//
// Kept entries are written from the back, so the survivors end up in
// [slot, len) and are then moved to the front.
//
// When the bound does not depend on n, widths are whole, and the walk keeps an
// entry inside the prefix the previous pass left untouched, it stops: every
// remaining pair was tested by that pass at the same rank with the same
// widths, and kept.
void Summary::compressPass() {
  if (state_.compressed) return;
  unpack();
  const bool exact = exactWidths();
  const std::size_t stopBelow = exact && bound_.independentOfTotal() ? state_.cleanPrefix : 0;
  state_.compressed = exact;
  state_.cleanPrefix = 0;
  if (state_.entries.size() < 2) {
    state_.cleanPrefix = exact ? state_.entries.size() : 0;
    return;
  }
  keepSurvivors(bound_.withBracket(
      [&](const auto& bracket) { return compressWalk(bracket, exact, stopBelow, 1.0); }));
}

void Summary::keepSurvivors(const WalkEnd& end) {
  Entries& l = state_.entries;
  const std::size_t len = l.size();
  // The survivors stored from the back come after `kept` entries: the ones
  // the walk stopped in front of, or the carried one.
  const std::size_t kept = end.stoppedAt ? *end.stoppedAt + 1 : 1;
  const std::size_t firstStored = end.slot + 1;
  std::size_t uncapped = kept + (len - firstStored);
  if (end.lowestCrowdedSlot != kNoSlot) uncapped = kept + (end.lowestCrowdedSlot - firstStored);
  if (!end.stoppedAt && end.currentCrowded) uncapped = 0;
  state_.cleanPrefix = state_.compressed ? uncapped : 0;
  if (end.stoppedAt) {
    // Entries [0, stoppedAt] stand as they were; the survivors from the back
    // follow. The shorter of the two runs moves next to the other.
    const std::size_t gap = end.slot + 1 - kept;
    if (gap != 0) {
      if (kept <= len - end.slot - 1) {
        std::move_backward(l.begin(), l.begin() + kept, l.begin() + end.slot + 1);
        l.dropFront(gap);
      } else {
        std::move(l.begin() + end.slot + 1, l.end(), l.begin() + kept);
        l.resize(len - gap);
      }
      state_.index.invalidate();
    }
    return;
  }
  l[end.slot] = end.current;
  if (end.slot != 0) {
    l.dropFront(end.slot);
    state_.index.invalidate();
  }
}

double Summary::targetRank(double q) const {
  const double n = state_.total;
  const double t = ceilOf(q * n);
  return t + bound_.withBracket(
                 [&](const auto& bracket) { return ceilOfHalfBound(bound_, bracket, n, t); });
}

// The straightforward query asks the walk for target t + ceil(f / 2), with
// t = ceil(q * n) and f the exact bound at (n, t). The bracket [lo, hi] holds
// f, and every step from f to the target rounds monotonically, so the target
// lies in [t + ceil(lo / 2), t + ceil(hi / 2)], and within the wider
// [t + lo / 2, t + (hi / 2 + 1)] (ceil(x) <= x + 1, and rounding keeps the
// whole number ceil(hi / 2) at or below hi / 2 + 1). The walk's answer only
// moves forward as its target grows, so an answer shared by both ends of
// either range is the answer. A query tries the wide range against the last
// query's answer first (a sweep, a repeated percentile: no ceil, no search),
// then searches for the narrow one, and computes the exact bound only when
// even that one straddles two answers.
double Summary::query(double q) {
  unpack();
  const double n = state_.total;
  const double t = ceilOf(q * n);
  return bound_.withBracket([&]<typename Bracket>(const Bracket& bracket) {
    const ErrorBound::Range range = bracket.at(n, t);
    if (state_.index.lastHolds(t + range.lo / 2, t + (range.hi / 2 + 1))) [[likely]] {
      return state_.entries[state_.index.last()].Value;
    }
    const double low = ceilOf(range.lo / 2);
    // A biased kind's bracket is the bound: low is ceil(f / 2).
    if constexpr (Bracket::kIsBound) {
      return answerAt(t + low);
    } else {
      const double high = ceilOf(range.hi / 2);
      if (low == high) return answerAt(t + low);
      if (const std::optional<double> shared =
              state_.index.findShared(state_.entries, t + low, t + high)) {
        return *shared;
      }
      return answerAt(t + ceilOf(bound_.atBelow(n, t, range.hi) / 2));
    }
  });
}

double Summary::rank(double v) {
  unpack();
  const Entries& l = state_.entries;
  assert(!l.empty());
  // Every observation an entry at or below v stands for is at or below v;
  // of the next entry's Width + Delta - 1 possible places below its own
  // value, any may hold observations at or below v. The estimate is the
  // middle of that range.
  const std::size_t above = state_.index.landing(l, v);
  const double lower = above == 0 ? 0 : state_.index.rankThrough(l, above - 1);
  if (above == l.size()) return lower;
  const double spread = l[above].Width + l[above].Delta - 1;
  return spread > 0 ? lower + spread / 2 : lower;
}

// Entry j's observation stands at a rank in [lo_j, hi_j] = [r_j, r_j +
// Delta_j], r_j the widths through j. Of two neighbours of one value, the
// value stands at every rank from the first's observation to the second's,
// so at some rank of any [a, b] with a <= lo of the second and b >= hi of
// the first. Each candidate is scored by how far its range may put the
// value from k, at worst; lowest rank first among equal scores. Candidates
// lie around the last entry whose lowest rank is at most k: going down,
// every score is at least k - lo, going up at least lo - k, so each side
// stops once that passes the best score.
Summary::RankedAnswer Summary::answerNearRank(double k, std::span<const double> pending) {
  unpack();
  const Entries& l = state_.entries;
  assert(!l.empty());
  QueryIndex& index = state_.index;
  index.buildRanks(l, exactWidths());
  // The pending values below v: where they stand before an entry of value
  // v (the entries come first among equal values).
  const auto pendingBelow = [&](double v) {
    return asDouble(static_cast<std::size_t>(std::lower_bound(pending.begin(), pending.end(), v) -
                                             pending.begin()));
  };
  const auto lowOf = [&](std::size_t j) {
    const double low = index.rankThrough(l, j);
    return pending.empty() ? low : low + pendingBelow(l[j].Value);
  };
  // The last entry whose lowest rank is at most k (or none: p = 0 and the
  // first entry's lowest rank above k).
  std::size_t p = 0;
  for (std::size_t count = l.size(); count > 1;) {
    const std::size_t half = count / 2;
    if (lowOf(p + half) <= k) p += half;
    count -= half;
  }
  RankedAnswer best{l[p].Value, 0, state_.total + asDouble(pending.size())};
  double bestScore = std::numeric_limits<double>::infinity();
  const auto consider = [&](double value, double lo, double hi, double score) {
    if (score < bestScore || (score == bestScore && lo < best.lo)) {
      bestScore = score;
      best = {value, lo, hi};
    }
  };
  // The single entry j, and the run of j with its neighbour above (with no
  // pending value between them).
  const auto visit = [&](std::size_t j) {
    const double lo = lowOf(j);
    const double hi = lo + l[j].Delta;
    consider(l[j].Value, lo, hi, std::max(k - lo, hi - k));
    if (j + 1 < l.size() && l[j + 1].Value == l[j].Value) {
      const double nextLo = lowOf(j + 1);
      const double a = std::min(k, nextLo);
      const double b = std::max(k, hi);
      consider(l[j].Value, a, b, std::max(k - a, b - k));
    }
    return lo;
  };
  for (std::size_t j = p + 1; j-- > 0;) {
    if (k - visit(j) >= bestScore) break;
  }
  for (std::size_t j = p + 1; j < l.size(); ++j) {
    if (visit(j) - k >= bestScore) break;
  }
  if (!pending.empty()) answerFromPending(k, pending, best, bestScore);
  return best;
}

// Pending value i (sorted, from 0) stands after every entry of its value or
// below: among the entries, the count at or below it lies in [low(j - 1),
// high(j) - 1] for j the first entry above it (0 below the first entry, the
// total past the last), so its rank lies in [i + 1 + low(j - 1), i +
// high(j)]. Both ends ascend with i: the values whose range lies closest to
// k are found as the entries' are, from where the lowest rank passes k.
void Summary::answerFromPending(double k, std::span<const double> pending, RankedAnswer& best,
                                double& bestScore) {
  const Entries& l = state_.entries;
  QueryIndex& index = state_.index;
  const auto range = [&](std::size_t i) {
    const std::size_t j = index.landing(l, pending[i]);
    const double below = j == 0 ? 0 : index.rankThrough(l, j - 1);
    const double above = j == l.size() ? state_.total + 1 : index.rankThrough(l, j) + l[j].Delta;
    return std::pair{asDouble(i) + 1 + below, asDouble(i) + above};
  };
  std::size_t p = 0;
  for (std::size_t count = pending.size(); count > 1;) {
    const std::size_t half = count / 2;
    if (range(p + half).first <= k) p += half;
    count -= half;
  }
  const auto visit = [&](std::size_t i) {
    const auto [lo, hi] = range(i);
    const double score = std::max(k - lo, hi - k);
    if (score < bestScore || (score == bestScore && lo < best.lo)) {
      bestScore = score;
      best = {pending[i], lo, hi};
    }
    return lo;
  };
  for (std::size_t i = p + 1; i-- > 0;) {
    if (k - visit(i) >= bestScore) break;
  }
  for (std::size_t i = p + 1; i < pending.size(); ++i) {
    if (visit(i) - k >= bestScore) break;
  }
}

}  // namespace quantile::internal
