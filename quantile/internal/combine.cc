#include "quantile/internal/combine.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "quantile/internal/buffer.h"
#include "quantile/internal/sort.h"
#include "quantile/internal/stream_state.h"

namespace quantile {
namespace internal {
namespace {

// One list in the sweep: a summary's entries, or a stream's pending values,
// sorted, taken as entries of width 1 and delta 0 (`units`). After its
// entries before `at` have been passed, the count of its values at or below
// the sweep's value lies in [lower, upper]: lower is the lowest rank of the
// entry before `at`, upper one less than the highest rank of the entry at
// `at` (or the list's total past its last entry).
struct Cursor {
  const Sample* at = nullptr;
  const Sample* end = nullptr;
  const double* unitAt = nullptr;
  const double* unitEnd = nullptr;
  bool units = false;
  double lower = 0;
  double upper = 0;
  double total = 0;

  bool live() const { return units ? unitAt != unitEnd : at != end; }
  double value() const { return units ? *unitAt : at->Value; }
  // One less than the highest rank of the entry at `at`, `below` the width
  // of the list's entries before it.
  double upperAt(double below) const {
    if (units) return below + 1.0 + 0.0 - 1;
    return below + at->Width + at->Delta - 1;
  }
};

// A cursor over `list`, of total `total`. REQUIRES: `list` is not empty.
Cursor entriesCursor(std::span<const Sample> list, double total) {
  Cursor c;
  c.at = list.data();
  c.end = list.data() + list.size();
  c.upper = list[0].Width + list[0].Delta - 1;
  c.total = total;
  return c;
}

// A cursor over pending values, sorted, each an entry {v, 1, 0}.
// REQUIRES: `values` is not empty.
Cursor unitsCursor(std::span<const double> values) {
  Cursor c;
  c.unitAt = values.data();
  c.unitEnd = values.data() + values.size();
  c.units = true;
  c.upper = 0;
  c.total = static_cast<double>(values.size());
  return c;
}

// The running sums of every list's lower and upper counts.
struct Sums {
  double lower = 0;
  double upper = 0;
};

// Takes the next entry of `c`, the least of every list's next: it keeps its
// width, and its delta becomes the spread of its combined rank, its own range
// plus every other list's range at its value.
inline Sample takeNext(Cursor& c, Sums& sums) {
  double v;
  double w;
  double d;
  if (c.units) {
    v = *c.unitAt++;
    w = 1;
    d = 0;
  } else {
    v = c.at->Value;
    w = c.at->Width;
    d = c.at->Delta;
    ++c.at;
  }
  const double ownLow = c.lower + w;
  const double ownHigh = ownLow + d;
  const double low = sums.lower - c.lower + ownLow;
  const double high = sums.upper - c.upper + ownHigh;
  // Past this entry.
  sums.lower += ownLow - c.lower;
  c.lower = ownLow;
  const double up = c.live() ? c.upperAt(ownLow) : c.total;
  sums.upper += up - c.upper;
  c.upper = up;
  return {v, w, std::max(high - low, 0.0)};
}

// The entries of the combination in ascending order, compressed as they come
// when `compress`: the entry in hand folds into the next one when its width
// and the next one's width and delta fit the bound at its rank, or when it
// stands inside a run of equal values (between the last entry kept and the
// next, both of its value). The rank at an entry is the width through it,
// less one, as the stream's own compression counts it.
template <typename Bracket>
class Builder {
 public:
  // `whole`: every width is whole, as the streams' own flags say. `entries`:
  // how many entries come.
  Builder(const ErrorBound& bound, const Bracket& bracket, double total, bool compress, bool whole,
          std::size_t entries)
      : bound_(bound), bracket_(bracket), total_(total), compress_(compress), whole_(whole) {
    // Room for every entry: the compressing path stores the entry in hand at
    // the end of the list at every step and keeps it only when it does not
    // fold, so that its decision is data, not a branch (half of them go
    // either way where the parts saw alike values).
    if (compress) {
      out_.resize(entries);
    } else {
      out_.reserve(entries);
    }
  }

  void add(const Sample& x) {
    if (!compress_) {
      out_.push_back(x);
      return;
    }
    if (!holding_) [[unlikely]] {
      hand_ = x;
      holding_ = true;
      return;
    }
    const bool inRun = (hand_.Value == x.Value) & (lastKept_ == x.Value);
    const double need = hand_.Width + x.Width + x.Delta;
    const double rank = before_ + hand_.Width - 1;
    const ErrorBound::Range range = bracket_.at(total_, rank);
    // One rule with the stream's own walks (see foldFits); for a biased
    // bracket both halves are taken as data, without a branch.
    bool fold;
    if constexpr (Bracket::kIsBound) {
      fold = (need <= range.lo) &
             fitsAcrossSpan(bound_, bracket_, need, need, total_, rank, hand_.Width);
    } else {
      fold = foldFits(bound_, bracket_, need, need, total_, rank, hand_.Width, range.lo, range.hi);
    }
    // The first entry also has to leave room below it.
    if (kept_ == 0) fold = fold && firstMayFold(bound_, need, total_);
    fold = fold | inRun;
    // Kept or not, the entry in hand is stored past the kept ones; only a
    // kept one counts.
    out_[kept_] = hand_;
    const bool keep = !fold;
    kept_ += keep ? 1 : 0;
    before_ += keep ? hand_.Width : 0.0;
    lastKept_ = keep ? hand_.Value : lastKept_;
    hand_.Width = fold ? hand_.Width + x.Width : x.Width;
    hand_.Value = x.Value;
    hand_.Delta = x.Delta;
  }

  StreamState finish(const BoundParameters& bound) {
    if (compress_) {
      if (holding_) out_[kept_++] = hand_;
      out_.resize(kept_);
      // A list that folded to a small part of its room is copied into one
      // of its size, so that the stream does not hold the room.
      if (out_.capacity() > 2 * kept_ + 64) out_ = EntryList(out_.begin(), out_.end());
    }
    StreamState state;
    state.bound = bound;
    state.total = total_;
    state.entries = std::move(out_);
    state.wholeWidths = whole_;
    // Without compression, marked compressed when the state allows it: a
    // pass would only fold entries, the answers hold the bound without it,
    // and the next merge of new values runs one. With it, the stream's own
    // pass may fold a little more at its next flush.
    state.compressed = !compress_ && whole_ && total_ < kExactLimit;
    return state;
  }

 private:
  const ErrorBound& bound_;
  const Bracket bracket_;
  const double total_;
  const bool compress_;
  EntryList out_;
  // The entries kept so far: out_[0, kept_).
  std::size_t kept_ = 0;
  Sample hand_{};
  bool holding_ = false;
  // The width of the entries kept before the one in hand.
  double before_ = 0;
  // The value of the last entry kept (NaN, equal to none, before the first).
  double lastKept_ = std::numeric_limits<double>::quiet_NaN();
  const bool whole_;
};

// Which stream holds the least next value, kept up as streams advance: a
// tournament of losers over the streams (padded to a power of two), where
// advancing the winner replays only its path to the root, one comparison a
// level. Keys are compared by value, then by a tag: the stream's number while
// it has entries, the padded width plus its number once it is done (its key
// then +inf), so a done stream comes after every value, +inf included, and
// among equal values the lower stream number comes first.
class Tournament {
 public:
  explicit Tournament(const std::vector<Cursor>& cursors) {
    while (width_ < cursors.size()) width_ *= 2;
    keys_.resize(width_);
    tags_.resize(width_);
    for (std::size_t i = 0; i < width_; ++i) {
      set(static_cast<std::uint32_t>(i), i < cursors.size() ? &cursors[i] : nullptr);
    }
    losers_.assign(width_, 0);
    // Winners of each subtree, bottom up; each node keeps the loser.
    std::vector<std::uint32_t> winners(2 * width_);
    for (std::size_t i = 0; i < width_; ++i) winners[width_ + i] = static_cast<std::uint32_t>(i);
    for (std::size_t node = width_ - 1; node >= 1; --node) {
      const std::uint32_t a = winners[2 * node];
      const std::uint32_t b = winners[2 * node + 1];
      const bool aFirst = precedes(a, b);
      winners[node] = aFirst ? a : b;
      losers_[node] = aFirst ? b : a;
    }
    winner_ = winners[1];
  }

  // The stream with the least next value; done() when every stream is.
  std::size_t winner() const { return winner_; }
  bool done() const { return tags_[winner_] >= width_; }

  // The winner has advanced: its next entry is now `cursor`'s.
  void advance(const Cursor& cursor) {
    std::uint32_t w = winner_;
    set(w, &cursor);
    for (std::size_t node = (width_ + w) / 2; node >= 1; node /= 2) {
      const std::uint32_t other = losers_[node];
      const bool otherFirst = precedes(other, w);
      losers_[node] = otherFirst ? w : other;
      w = otherFirst ? other : w;
    }
    winner_ = w;
  }

 private:
  void set(std::uint32_t i, const Cursor* c) {
    const bool live = c != nullptr && c->live();
    keys_[i] = live ? c->value() : std::numeric_limits<double>::infinity();
    tags_[i] = live ? i : static_cast<std::uint32_t>(width_) + i;
  }
  bool precedes(std::uint32_t a, std::uint32_t b) const {
    return keys_[a] < keys_[b] || (keys_[a] == keys_[b] && tags_[a] < tags_[b]);
  }

  std::size_t width_ = 1;
  std::vector<double> keys_;
  std::vector<std::uint32_t> tags_;
  std::vector<std::uint32_t> losers_;
  std::uint32_t winner_ = 0;
};

// Whether d is a whole number in [-2^50, 2^50]; decided without converting
// a double outside the range of std::int64_t (NaN included), which is
// undefined.
inline bool wholeWithin2To50(double d) {
  return d <= 0x1p50 && d >= -0x1p50 && static_cast<double>(static_cast<std::int64_t>(d)) == d;
}

// x clamped to [-2^52, 2^52], NaN taken as -2^52 (a bound that fits
// nothing, as a NaN bound fits nothing), so that converting it to
// std::int64_t is defined.
inline double within2To52(double x) {
  if (!(x >= -0x1p52)) return -0x1p52;
  return x <= 0x1p52 ? x : 0x1p52;
}

// FastFold's decision for the entry in hand (value, width) and the next
// entry x (xv, and c its width plus delta), `before` the width of every
// entry before x, `kept` the entries kept so far and `lastKept` the value of
// the last.
template <typename Bracket>
[[gnu::always_inline]] inline bool foldsInto(const Bracket& bracket, double total,
                                             double firstLimit, double value, double width,
                                             double xv, double c, double before, std::size_t kept,
                                             double lastKept) {
  bool fits;
  if constexpr (Bracket::kRises) {
    fits = width + c <= bracket.at(total, before - width).lo;
  } else {
    // Every W + c is below 2^52, so a bound beyond it fits them all.
    const double g = within2To52(bracket.at(total, before + c).lo);
    const double gt = static_cast<double>(static_cast<std::int64_t>(g));
    fits = width <= (gt > g ? gt - 1 : gt) - c;
  }
  const bool first = (kept != 0) | (width + c <= firstLimit);
  const bool inRun = (value == xv) & (lastKept == xv);
  return (fits & first) | inRun;
}

// Stores the entry in hand (value, width, delta) at `slot` and counts it
// kept unless it folds, then makes the next entry (xv, xw, xd) the one in
// hand, its width grown by the one in hand's when it folds: taken as data,
// not as a branch, since the decisions go either way alike. Whole widths:
// W * 1 is W and W * 0 is +0, so the width is exactly W + xw or xw.
[[gnu::always_inline]] inline void keepOrFold(bool fold, Sample& slot, std::size_t& kept,
                                              double& lastKept, double& value, double& width,
                                              double& delta, double xv, double xw, double xd) {
  slot = {value, width, delta};
  kept += static_cast<std::size_t>(!fold);
  const std::uint64_t mask = -static_cast<std::uint64_t>(fold);
  lastKept = std::bit_cast<double>((std::bit_cast<std::uint64_t>(lastKept) & mask) |
                                   (std::bit_cast<std::uint64_t>(value) & ~mask));
  width = xw + width * static_cast<double>(fold);
  value = xv;
  delta = xd;
}

// The compressing fold of Builder for a biased bound, each decision taken
// from fewer operations, when every width is whole and at least 1, every
// delta whole and the total below 2^50, so that every sum below is exact
// (valid() says whether the entries met that; if not, the result means
// nothing and the caller runs Builder instead). With `before` the width of
// every entry before x, the entry in hand of width W starts at rank
// before - W, and Builder's test at that rank, lowest + need = before +
// x.Width + x.Delta, does not depend on W: for the high-biased bound, which
// falls with the rank, it reads W <= floor(bound there) - x.Width - x.Delta,
// a threshold taken before the fold in hand is known. The test at the
// entry's own rank, before - 1, follows from it (the bound is monotone in
// the rank, and so is its rounding).
template <typename Bracket>
class FastFold {
 public:
  // Room for `room` entries at first, grown (up to `entries`, how many
  // come) when the fold keeps more.
  FastFold(const ErrorBound& bound, const Bracket& bracket, double total, std::size_t room,
           std::size_t entries)
      : bracket_(bracket), total_(total), firstLimit_(bound.at(total, 0) / 2), entries_(entries) {
    out_.resize(std::max<std::size_t>(room, 1));
  }

  void add(const Sample& x, double before) {
    valid_ = valid_ & (x.Width >= 1) & wholeWithin2To50(x.Delta);
    if (!holding_) [[unlikely]] {
      value_ = x.Value;
      width_ = x.Width;
      delta_ = x.Delta;
      holding_ = true;
      return;
    }
    const bool fold = foldsInto(bracket_, total_, firstLimit_, value_, width_, x.Value,
                                x.Width + x.Delta, before, kept_, lastKept_);
    if (kept_ == out_.size()) [[unlikely]]
      out_.resize(std::min(2 * out_.size(), entries_));
    keepOrFold(fold, out_[kept_], kept_, lastKept_, value_, width_, delta_, x.Value, x.Width,
               x.Delta);
  }

  bool valid() const { return valid_; }

  // The entries, as Builder::finish leaves them.
  EntryList finish() {
    if (holding_) {
      if (kept_ == out_.size()) out_.resize(kept_ + 1);
      out_[kept_++] = {value_, width_, delta_};
    }
    out_.resize(kept_);
    if (out_.capacity() > 2 * kept_ + 64) out_ = EntryList(out_.begin(), out_.end());
    return std::move(out_);
  }

 private:
  const Bracket bracket_;
  const double total_;
  // The first entry folds only within half the bound at rank 0.
  const double firstLimit_;
  const std::size_t entries_;
  EntryList out_;
  std::size_t kept_ = 0;
  // The entry in hand.
  double value_ = 0;
  double width_ = 0;
  double delta_ = 0;
  bool holding_ = false;
  bool valid_ = true;
  double lastKept_ = std::numeric_limits<double>::quiet_NaN();
};

// Calls take(c) for the cursor of the least next value until every list is
// done, equal values in the order of the cursors, as the tournament orders
// them; two lists without one.
template <typename Take>
void inOrder(std::vector<Cursor>& cursors, Take&& take) {
  if (cursors.size() == 2 && !cursors[0].units && !cursors[1].units) {
    Cursor& a = cursors[0];
    Cursor& b = cursors[1];
    while (a.at != a.end && b.at != b.end) take(b.at->Value < a.at->Value ? b : a);
    while (a.at != a.end) take(a);
    while (b.at != b.end) take(b);
    return;
  }
  for (Tournament order(cursors); !order.done(); order.advance(cursors[order.winner()])) {
    take(cursors[order.winner()]);
  }
}

// Whether an input entry meets FastFold's terms (its width whole by the
// lists' flag): then every sum the two-list sweep takes is exact.
inline bool fastTerms(const Sample& s) { return (s.Width >= 1) & wholeWithin2To50(s.Delta); }

// FastFold's sweep of two lists of entries, its state held in locals (so
// that it stays in registers), or nothing when an entry does not meet its
// terms. Every sum is exact (the terms are checked on the inputs), so each
// is taken in the fewest operations: for an entry of one list, the delta the
// general sweep computes is its own delta plus the other list's open range,
// upper - lower, and the width before it is both lists' lowers.
template <typename Bracket>
std::optional<EntryList> sweepTwo(const ErrorBound& bound, const Bracket& bracket, const Cursor& a,
                                  const Cursor& b, double total) {
  const std::size_t entries =
      static_cast<std::size_t>(a.end - a.at) + static_cast<std::size_t>(b.end - b.at);
  EntryList out(entries);
  Sample* const o = out.data();
  const double firstLimit = bound.at(total, 0) / 2;
  const Sample* pa = a.at;
  const Sample* pb = b.at;
  double la = 0;
  double ua = a.upper;
  double lb = 0;
  double ub = b.upper;
  bool ok = true;
  std::size_t kept = 0;
  // The entry in hand (none before the first) and the last kept value.
  double value = 0;
  double width = 0;
  double delta = 0;
  bool holding = false;
  double lastKept = std::numeric_limits<double>::quiet_NaN();
  // Takes the next entry of one list (p, its end, its lower and upper, its
  // total), against the other's lower and upper, and folds it as FastFold.
  const auto take = [&](const Sample*& p, const Sample* end, double& l, double& u, double t,
                        double otherL, double otherU) {
    const Sample& e = *p;
    ok = ok & fastTerms(e);
    const double xv = e.Value;
    const double xw = e.Width;
    const double xd = std::max(e.Delta + (otherU - otherL), 0.0);
    const double before = l + otherL;
    l += xw;
    ++p;
    u = p != end ? l + p->Width + p->Delta - 1 : t;
    if (!holding) [[unlikely]] {
      value = xv;
      width = xw;
      delta = xd;
      holding = true;
      return;
    }
    const bool fold =
        foldsInto(bracket, total, firstLimit, value, width, xv, xw + xd, before, kept, lastKept);
    keepOrFold(fold, o[kept], kept, lastKept, value, width, delta, xv, xw, xd);
  };
  while (pa != a.end && pb != b.end) {
    if (pb->Value < pa->Value) {
      take(pb, b.end, lb, ub, b.total, la, ua);
    } else {
      take(pa, a.end, la, ua, a.total, lb, ub);
    }
  }
  while (pa != a.end) take(pa, a.end, la, ua, a.total, lb, ub);
  while (pb != b.end) take(pb, b.end, lb, ub, b.total, la, ua);
  if (!ok) return std::nullopt;
  if (holding) o[kept++] = {value, width, delta};
  out.resize(kept);
  if (out.capacity() > 2 * kept + 64) out = EntryList(out.begin(), out.end());
  return out;
}

// An order-preserving integer key of a value (never NaN), -0 taken as +0;
// a list that is done takes kDoneKey, above every value's.
inline std::uint64_t orderKey(double v) {
  const auto b = std::bit_cast<std::uint64_t>(v + 0.0);
  return (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
}
constexpr std::uint64_t kDoneKey = ~std::uint64_t{0};

// A double at p (any alignment).
inline double loadDouble(const char* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Of four keys, the index of the least, the lower index among equal ones:
// two rounds of comparisons.
[[gnu::always_inline]] inline std::size_t leastOfFour(const std::uint64_t (&key)[4]) {
  const std::size_t i01 = key[1] < key[0] ? 1 : 0;
  const std::size_t i23 = key[3] < key[2] ? 3 : 2;
  return key[i23] < key[i01] ? i23 : i01;
}

// sweepTwo's way for two to four lists of either kind (two growing streams'
// entries and pending values, say): each list read through strides, a unit
// list's width and delta from a constant pair, so that taking an entry of
// either kind is the same code; the least next value found from integer
// keys, equal values in the order of the lists, as the tournament orders
// them. For an entry of list i, the delta the general sweep computes is its
// own delta plus every other list's open range: the sum of the open ranges
// less list i's. Every list's state is a local array, which the entries
// written cannot alias.
// REQUIRES: 2 <= cursors.size() <= 4, and `entries` their entries in all.
template <typename Bracket>
std::optional<EntryList> sweepSmall(const ErrorBound& bound, const Bracket& bracket,
                                    const std::vector<Cursor>& cursors, double total,
                                    std::size_t entries) {
  static constexpr double kUnit[2] = {1.0, 0.0};
  const char* vp[4] = {};
  const char* ve[4] = {};
  std::size_t vs[4] = {};
  const char* wp[4] = {};
  std::size_t ws[4] = {};
  double l[4] = {};
  double u[4] = {};
  double tot[4] = {};
  std::uint64_t key[4] = {kDoneKey, kDoneKey, kDoneKey, kDoneKey};
  double open = 0;
  // Room for the entries, and half the pending values.
  std::size_t room = 1;
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    const Cursor& c = cursors[i];
    const bool units = c.units;
    vp[i] = units ? reinterpret_cast<const char*>(c.unitAt) : reinterpret_cast<const char*>(c.at);
    ve[i] = units ? reinterpret_cast<const char*>(c.unitEnd) : reinterpret_cast<const char*>(c.end);
    vs[i] = units ? sizeof(double) : sizeof(Sample);
    wp[i] = units ? reinterpret_cast<const char*>(kUnit)
                  : reinterpret_cast<const char*>(c.at) + offsetof(Sample, Width);
    ws[i] = units ? 0 : sizeof(Sample);
    room += units ? static_cast<std::size_t>(c.unitEnd - c.unitAt) / 2
                  : static_cast<std::size_t>(c.end - c.at);
    u[i] = c.upper;
    tot[i] = c.total;
    open += c.upper;
    key[i] = orderKey(loadDouble(vp[i]));  // every list holds an entry
  }
  EntryList out(room);
  Sample* o = out.data();
  const double firstLimit = bound.at(total, 0) / 2;
  double lower = 0;
  bool ok = true;
  std::size_t kept = 0;
  // The entry in hand (none before the first) and the last kept value.
  double value = 0;
  double width = 0;
  double delta = 0;
  double lastKept = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t n = 0; n < entries; ++n) {
    const std::size_t i = leastOfFour(key);
    const double xv = loadDouble(vp[i]);
    const double xw = loadDouble(wp[i]);
    const double d = loadDouble(wp[i] + sizeof(double));
    ok = ok & (xw >= 1) & wholeWithin2To50(d);
    const double own = u[i] - l[i];
    const double xd = std::max(d + (open - own), 0.0);
    const double before = lower;
    lower += xw;
    l[i] += xw;
    vp[i] += vs[i];
    wp[i] += ws[i];
    if (vp[i] != ve[i]) {
      u[i] = l[i] + loadDouble(wp[i]) + loadDouble(wp[i] + sizeof(double)) - 1;
      key[i] = orderKey(loadDouble(vp[i]));
    } else {
      u[i] = tot[i];
      key[i] = kDoneKey;
    }
    open += (u[i] - l[i]) - own;
    if (n == 0) [[unlikely]] {
      value = xv;
      width = xw;
      delta = xd;
      continue;
    }
    const bool fold =
        foldsInto(bracket, total, firstLimit, value, width, xv, xw + xd, before, kept, lastKept);
    if (kept == room) [[unlikely]] {
      room = std::min(2 * room, entries);
      out.resize(room);
      o = out.data();
    }
    keepOrFold(fold, o[kept], kept, lastKept, value, width, delta, xv, xw, xd);
  }
  if (!ok) return std::nullopt;
  if (kept == room) out.resize(room + 1);
  out[kept++] = {value, width, delta};
  out.resize(kept);
  if (out.capacity() > 2 * kept + 64) out = EntryList(out.begin(), out.end());
  return out;
}

// The sweep with FastFold, or nothing when the entries do not meet its
// terms. `cursors` are then spent.
std::optional<EntryList> fastSweep(const ErrorBound& f, std::vector<Cursor>& cursors,
                                   std::size_t entries, double grand) {
  return f.withBracket([&]<typename Bracket>(const Bracket& bracket) -> std::optional<EntryList> {
    if constexpr (!Bracket::kIsBound) {
      return std::nullopt;
    } else {
      if (cursors.size() == 2 && !cursors[0].units && !cursors[1].units) {
        return sweepTwo(f, bracket, cursors[0], cursors[1], grand);
      }
      if (cursors.size() <= 4) return sweepSmall(f, bracket, cursors, grand, entries);
      Sums sums;
      for (const Cursor& c : cursors) sums.upper += c.upper;
      // Pending values, taken one by one, mostly fold into one another:
      // room for half of them, so that the list need not be copied into a
      // smaller one at the end.
      std::size_t room = 0;
      for (const Cursor& c : cursors) {
        room += c.units ? static_cast<std::size_t>(c.unitEnd - c.unitAt) / 2
                        : static_cast<std::size_t>(c.end - c.at);
      }
      FastFold<Bracket> fold(f, bracket, grand, room, entries);
      inOrder(cursors, [&](Cursor& c) {
        const double before = sums.lower;
        fold.add(takeNext(c, sums), before);
      });
      if (!fold.valid()) return std::nullopt;
      return fold.finish();
    }
  });
}

// The sweep: visits every entry of `cursors` in ascending order of value
// (equal values in the order of the cursors); each keeps its width, and its
// delta becomes the spread of its combined rank: its own range plus every
// other list's range at its value. `path`: whether the fold may take
// FastFold's way where it applies (it gives the same entries).
StreamState sweep(const ErrorBound& f, const BoundParameters& bound, std::vector<Cursor>& cursors,
                  std::size_t entries, double grand, bool whole, bool compress, SweepPath path) {
  if (compress && whole && grand < 0x1p50 && path == SweepPath::kFastWhereItApplies) {
    std::vector<Cursor> fresh = cursors;
    if (std::optional<EntryList> list = fastSweep(f, cursors, entries, grand)) {
      StreamState state;
      state.bound = bound;
      state.total = grand;
      state.entries = std::move(*list);
      state.wholeWidths = whole;
      state.compressed = false;
      return state;
    }
    cursors = std::move(fresh);
  }
  Sums sums;
  for (const Cursor& c : cursors) sums.upper += c.upper;

  return f.withBracket([&]<typename Bracket>(const Bracket& bracket) {
    Builder<Bracket> builder(f, bracket, grand, compress, whole, entries);
    for (Tournament order(cursors); !order.done(); order.advance(cursors[order.winner()])) {
      builder.add(takeNext(cursors[order.winner()], sums));
    }
    return builder.finish(bound);
  });
}

// The streams of `streams` that hold values, in their order; `count` is set
// to their counts added up, saturating.
std::vector<Stream*> liveStreams(std::span<Stream* const> streams, std::int64_t& count) {
  std::vector<Stream*> live;
  count = 0;
  for (Stream* s : streams) {
    if (const std::int64_t c = s->Count(); c != 0) {
      live.push_back(s);
      count = saturatingAdd(count, c);
    }
  }
  return live;
}

// Whether the `count` values of `live` are fewer than a buffer and all still
// pending (no stream has an entry), so that inserting them as they are gives
// a combination that answers exactly.
bool allPendingAndFew(const std::vector<Stream*>& live, std::int64_t count) {
  if (count >= static_cast<std::int64_t>(kFixedBatch)) return false;
  bool anyEntries = false;
  for (const Stream* s : live) anyEntries = anyEntries || s->Size() != 0;
  return !anyEntries;
}

// Inserts into `out` the pending values of `live`, stream by stream, each in
// its buffer's order.
void insertPending(const std::vector<Stream*>& live, Stream& out) {
  for (const Stream* s : live) {
    for (double v : viewState(*s).pending) out.Insert(v);
  }
}

// The lists of the streams, read in place, as the sweep takes them.
struct SettledLists {
  std::vector<Cursor> cursors;
  // Views of the streams read without a flush (the entries of a packed one
  // unpacked), and sorted copies of their pending values where these are
  // not sorted; never reallocated once filled: the cursors point into them.
  std::vector<StreamStateView> views;
  std::vector<std::vector<double>> sorted;
  // How many entries all the lists hold, and their totals added up.
  std::size_t entries = 0;
  double grand = 0;
  // Whether every stream's widths are whole (known to be: below 2^53).
  bool whole = true;

  void add(const Cursor& c, std::size_t size) {
    cursors.push_back(c);
    entries += size;
    grand += c.total;
  }
};

// The total a list counts: the stream's own when its widths are exact, else
// the sum of its list's widths in order.
double listTotal(std::span<const Sample> list, double total, bool exact) {
  if (exact) return total;
  double sum = 0;
  for (const Sample& e : list) sum += e.Width;
  return sum;
}

// Adds to `lists` one stream's entries, its pending values merged in (a
// flush), or, for a stream that has not flushed yet, its pending values,
// sorted, as unit entries.
// REQUIRES: `s` holds values.
void addSettled(Stream& s, SettledLists& lists) {
  const SettledEntries settled = settleEntries(s);
  lists.whole = lists.whole && settled.exactWidths;
  if (settled.entries.empty()) {
    lists.add(unitsCursor(settled.pending), settled.pending.size());
    return;
  }
  const double total = listTotal(settled.entries, viewState(s).total, settled.exactWidths);
  lists.add(entriesCursor(settled.entries, total), settled.entries.size());
}

// Adds to `lists` one growing stream as it stands, without a flush: its
// entries as one list and its pending values, sorted, as another, so that a
// merge costs one sweep rather than a merge of each batch into its summary
// first. Their ranges combine as any two lists' do.
// REQUIRES: `s` holds values; `lists.views` and `lists.sorted` have room
// for one more.
void addAsItStands(const Stream& s, SettledLists& lists) {
  StreamStateView& view = lists.views.emplace_back(viewState(s));
  const bool exact = view.wholeWidths && view.total < kExactLimit;
  lists.whole = lists.whole && exact;
  if (!view.entries.empty()) {
    const double total = listTotal(view.entries, view.total, exact);
    lists.add(entriesCursor(view.entries, total), view.entries.size());
  }
  if (view.pending.empty()) return;
  std::span<const double> pending = view.pending;
  if (!view.pendingSorted) {
    std::vector<double>& copy = lists.sorted.emplace_back(pending.begin(), pending.end());
    sortValues(copy);
    pending = copy;
  }
  lists.add(unitsCursor(pending), pending.size());
}

// Whether every stream of `live` has a growing batch.
bool allGrowing(const std::vector<Stream*>& live) {
  return std::all_of(live.begin(), live.end(),
                     [](const Stream* s) { return s->Options().Batch == Batch::kGrowing; });
}

}  // namespace

Stream CombineStreams(const BoundParameters& bound, const StreamOptions& options,
                      std::span<Stream* const> streams, bool compress, SweepPath path) {
  std::int64_t count = 0;
  const std::vector<Stream*> live = liveStreams(streams, count);
  if (live.size() == 1 && live[0]->Options() == options) return *live[0];
  Stream out = NewStream(bound, options);
  if (live.empty()) return out;

  // All values still pending, fewer than a buffer: inserted as they are, the
  // combination answers exactly.
  if (allPendingAndFew(live, count)) {
    insertPending(live, out);
    return out;
  }

  if (live.size() == 1) {
    // A copy with other options: the same state under the caller's options.
    StreamState state = exportState(*live[0]);
    state.options = options;
    return importState(std::move(state));
  }
  SettledLists lists;
  if (compress && allGrowing(live)) {
    lists.views.reserve(live.size());  // never reallocated: the cursors point into them
    lists.sorted.reserve(live.size());
    for (const Stream* s : live) addAsItStands(*s, lists);
  } else {
    for (Stream* s : live) addSettled(*s, lists);
  }
  StreamState state = sweep(errorBoundOf(out), bound, lists.cursors, lists.entries, lists.grand,
                            lists.whole, compress, path);
  state.options = options;
  assert(!checkState(state));
  return importState(std::move(state));
}

StreamState CombineEntries(const BoundParameters& bound, std::span<const Sample> old,
                           double oldTotal, bool oldExact, std::span<const Sample> incoming,
                           SweepPath path) {
  const ErrorBound f = ErrorBound::of(bound);
  std::vector<Cursor> cursors;
  double grand = 0;
  bool whole = true;
  const auto add = [&](std::span<const Sample> list, double total, bool exact) {
    if (list.empty()) return;
    cursors.push_back(entriesCursor(list, total));
    grand += total;
    whole = whole && exact;
  };
  // As CombineStreams counts a list: its own total when exact, else the sum
  // of its widths.
  double oldSum = oldTotal;
  if (!oldExact) {
    oldSum = 0;
    for (const Sample& e : old) oldSum += e.Width;
  }
  add(old, oldSum, oldExact);
  double incomingTotal = 0;
  bool incomingWhole = true;
  for (const Sample& e : incoming) {
    incomingTotal += e.Width;
    incomingWhole = incomingWhole && isWholeWidth(e.Width);
  }
  add(incoming, incomingTotal, incomingWhole && incomingTotal < kExactLimit);
  return sweep(f, bound, cursors, old.size() + incoming.size(), grand, whole, true, path);
}

}  // namespace internal

}  // namespace quantile
