#include "quantile/internal/combine.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quantile/internal/buffer.h"
#include "quantile/internal/stream_state.h"

namespace quantile {
namespace internal {
namespace {

// One stream's entries in the sweep. After its entries before `at` have been
// passed, the count of its values at or below the sweep's value lies in
// [lower, upper]: lower is the lowest rank of the entry before `at`, upper
// one less than the highest rank of the entry at `at` (or the stream's total
// past its last entry).
struct Cursor {
  const Sample* at;
  const Sample* end;
  double lower;
  double upper;
  double total;
};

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
    const bool live = c != nullptr && c->at != c->end;
    keys_[i] = live ? c->at->Value : std::numeric_limits<double>::infinity();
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

// The sweep: visits every entry of `cursors` in ascending order of value
// (equal values in the order of the cursors); each keeps its width, and its
// delta becomes the spread of its combined rank: its own range plus every
// other list's range at its value.
StreamState sweep(const ErrorBound& f, const BoundParameters& bound, std::vector<Cursor>& cursors,
                  std::size_t entries, double grand, bool whole, bool compress) {
  double lowerSum = 0;
  double upperSum = 0;
  for (const Cursor& c : cursors) upperSum += c.upper;

  return f.withBracket([&]<typename Bracket>(const Bracket& bracket) {
    Builder<Bracket> builder(f, bracket, grand, compress, whole, entries);
    // Takes the next entry of `c`, the least of every stream's next.
    const auto take = [&](Cursor& c) {
      const Sample& s = *c.at;
      const double ownLow = c.lower + s.Width;
      const double ownHigh = ownLow + s.Delta;
      const double low = lowerSum - c.lower + ownLow;
      const double high = upperSum - c.upper + ownHigh;
      builder.add({s.Value, s.Width, std::max(high - low, 0.0)});
      // Past this entry.
      lowerSum += ownLow - c.lower;
      c.lower = ownLow;
      ++c.at;
      const double up = c.at != c.end ? ownLow + c.at->Width + c.at->Delta - 1 : c.total;
      upperSum += up - c.upper;
      c.upper = up;
    };
    for (Tournament order(cursors); !order.done(); order.advance(cursors[order.winner()])) {
      take(cursors[order.winner()]);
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

// The settled lists of the streams, read in place, as the sweep takes them.
struct SettledLists {
  std::vector<Cursor> cursors;
  // The pending values, sorted, as unit entries, of the streams that have not
  // flushed yet; never reallocated once filled: the cursors point into it.
  std::vector<quantile::Samples> units;
  // How many entries all the lists hold, and their totals added up.
  std::size_t entries = 0;
  double grand = 0;
  // Whether every stream's widths are whole (known to be: below 2^53).
  bool whole = true;
};

// Adds to `lists` one stream's entries, its pending values merged in (a
// flush), or, for a stream that has not flushed yet, its pending values,
// sorted, as unit entries. Its total is the stream's own when its widths are
// exact, else the sum of its list's widths in order.
// REQUIRES: `s` holds values; `lists.units` has room for one more list.
void addSettled(Stream& s, SettledLists& lists) {
  const SettledEntries settled = settleEntries(s);
  lists.whole = lists.whole && settled.exactWidths;
  std::span<const Sample> list = settled.entries;
  if (list.empty()) {
    lists.units.emplace_back();
    for (double v : settled.pending) lists.units.back().push_back({v, 1, 0});
    list = lists.units.back();
  }
  double total = 0;
  if (settled.exactWidths && !settled.entries.empty()) {
    total = viewState(s).total;
  } else {
    for (const Sample& e : list) total += e.Width;
  }
  lists.cursors.push_back(
      {list.data(), list.data() + list.size(), 0, list[0].Width + list[0].Delta - 1, total});
  lists.entries += list.size();
  lists.grand += total;
}

}  // namespace

Stream CombineStreams(const BoundParameters& bound, const StreamOptions& options,
                      std::span<Stream* const> streams, bool compress) {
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
  lists.units.reserve(live.size());  // never reallocated: the cursors point into it
  for (Stream* s : live) addSettled(*s, lists);
  StreamState state = sweep(errorBoundOf(out), bound, lists.cursors, lists.entries, lists.grand,
                            lists.whole, compress);
  state.options = options;
  assert(!checkState(state));
  return importState(state);
}

StreamState CombineEntries(const BoundParameters& bound, std::span<const Sample> old,
                           double oldTotal, bool oldExact, std::span<const Sample> incoming) {
  const ErrorBound f = ErrorBound::of(bound);
  std::vector<Cursor> cursors;
  double grand = 0;
  bool whole = true;
  const auto add = [&](std::span<const Sample> list, double total, bool exact) {
    if (list.empty()) return;
    cursors.push_back(
        {list.data(), list.data() + list.size(), 0, list[0].Width + list[0].Delta - 1, total});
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
  return sweep(f, bound, cursors, old.size() + incoming.size(), grand, whole, true);
}

}  // namespace internal

}  // namespace quantile
