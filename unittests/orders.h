// Input orders for size and accuracy tests: a table of named ways to feed n
// values to a stream, from random to adversarial. Each order fills a vector
// with the n values in insertion order; the same (order, n) always gives the
// same values, on every platform (the random ones draw from a seeded
// generator of their own, not from <random>'s distributions, whose results
// differ between standard libraries).
//
// Two lists:
//   NamedOrders()     the classic orders: random, sorted either way,
//                     oscillating, zig-zag, organ pipes, interleaved runs,
//                     saw-teeth, shuffled blocks, noisy ascent.
//   DesignedOrders()  orders built to stress a compression rule that gives a
//                     new value the rank uncertainty of the gap it lands in:
//                     every new value lands in a gap the summary has already
//                     compressed, again and again. Most are built in rank
//                     space (RankList below) so that nesting to any depth
//                     never runs out of double precision.

#ifndef QUANTILE_UNITTESTS_ORDERS_H_
#define QUANTILE_UNITTESTS_ORDERS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quantile::orders {

// A named order: `values(n)` gives the n values in insertion order. The name
// is a valid test name (letters, digits and underscores).
struct Order {
  std::string name;
  std::function<std::vector<double>(std::int64_t n)> values;
};

// Prints an order as its name (in test failures that list parameters).
inline void PrintTo(const Order& order, std::ostream* os) { *os << order.name; }

// A small seeded generator (splitmix64) whose output is the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in (0, 1): 53 random bits, never 0.
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1p-53; }
  // Uniform in [0, bound), bound > 0 (the modulo bias is far below what the
  // tests could notice).
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }
  // Standard normal (Box-Muller, one value of each pair).
  double normal() {
    const double u = uniform();
    const double v = uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
  }

 private:
  std::uint64_t state_;
};

// Fisher-Yates shuffle with `random`, the same on every platform.
template <typename T>
void Shuffle(std::vector<T>& items, Random& random) {
  for (std::size_t i = items.size(); i > 1; --i) {
    std::swap(items[i - 1], items[random.below(i)]);
  }
}

// An order given as a function of the position i (from 0) and the length n.
inline std::function<std::vector<double>(std::int64_t)> ByIndex(
    std::function<double(std::int64_t i, std::int64_t n)> f) {
  return [f = std::move(f)](std::int64_t n) {
    std::vector<double> out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = f(i, n);
    return out;
  };
}

// Builds an order in rank space: values are placed one after another into
// gaps between values already placed (just after or just before one), and
// only at the end does each get its value, its rank in the final order. So
// a value can land in the same tiny gap as deeply as wanted, which real
// numbers in a double would soon make impossible. Node i is the i-th value
// inserted; Values() gives node i's rank (from 0) at index i.
class RankList {
 public:
  explicit RankList(std::int64_t n)
      : next_(static_cast<std::size_t>(n) + 2, kNone),
        prev_(static_cast<std::size_t>(n) + 2, kNone) {
    link(head(), tail());
  }

  // The first node is placed after head(), the last before tail().
  std::int64_t head() const { return static_cast<std::int64_t>(next_.size()) - 2; }
  std::int64_t tail() const { return static_cast<std::int64_t>(next_.size()) - 1; }

  // Places `node` just after `at` (just before `at`'s successor).
  void insertAfter(std::int64_t at, std::int64_t node) {
    const std::int64_t after = next_[idx(at)];
    link(at, node);
    link(node, after);
  }
  // Places `node` just before `at`.
  void insertBefore(std::int64_t at, std::int64_t node) { insertAfter(prev_[idx(at)], node); }

  // Each node's rank in the list, by node. REQUIRES: every node placed.
  std::vector<double> Values() const {
    std::vector<double> out(next_.size() - 2);
    double rank = 0;
    for (std::int64_t node = next_[idx(head())]; node != tail(); node = next_[idx(node)]) {
      out[idx(node)] = rank++;
    }
    return out;
  }

 private:
  static constexpr std::int64_t kNone = -1;
  static std::size_t idx(std::int64_t node) { return static_cast<std::size_t>(node); }
  void link(std::int64_t a, std::int64_t b) {
    next_[idx(a)] = b;
    prev_[idx(b)] = a;
  }

  std::vector<std::int64_t> next_;
  std::vector<std::int64_t> prev_;
};

// Batches of `batch` values, each batch shuffled, all landing in the gap just
// above the previous batch's median (the largest value of its lower half).
// The batches nest into one gap of the summary at ever greater depth, the
// upper half of every batch staying above all later ones.
inline std::vector<double> AboveLowerHalf(std::int64_t n, std::int64_t batch, std::uint64_t seed) {
  Random random(seed);
  RankList list(n);
  std::int64_t anchor = list.head();
  for (std::int64_t start = 0; start < n; start += batch) {
    const std::int64_t size = std::min(batch, n - start);
    // Slot s of the batch (its s-th smallest value) is inserted at start + order[s].
    std::vector<std::int64_t> order(static_cast<std::size_t>(size));
    for (std::int64_t s = 0; s < size; ++s) order[static_cast<std::size_t>(s)] = s;
    Shuffle(order, random);
    std::int64_t at = anchor;
    for (std::int64_t s = 0; s < size; ++s) {
      const std::int64_t node = start + order[static_cast<std::size_t>(s)];
      list.insertAfter(at, node);
      at = node;
      // The next batch goes just above slot size / 2 - 1.
      if (s == std::max<std::int64_t>(size / 2 - 1, 0)) anchor = node;
    }
  }
  return list.Values();
}

// Nested intervals: batches of `batch` values, each shuffled, each falling
// into the middle half of the previous batch, two values into every gap
// between the previous batch's middle values. Every batch lands in gaps
// that the previous batch has just made and the summary has just
// compressed.
inline std::vector<double> NestedIntervals(std::int64_t n, std::int64_t batch, std::uint64_t seed) {
  Random random(seed);
  RankList list(n);
  std::vector<std::int64_t> previous;  // the previous batch's nodes in rank order
  for (std::int64_t start = 0; start < n; start += batch) {
    const std::int64_t size = std::min(batch, n - start);
    std::vector<std::int64_t> order(static_cast<std::size_t>(size));
    for (std::int64_t s = 0; s < size; ++s) order[static_cast<std::size_t>(s)] = s;
    Shuffle(order, random);
    std::vector<std::int64_t> sorted;
    for (std::int64_t s = 0; s < size; ++s) {
      const std::int64_t node = start + order[static_cast<std::size_t>(s)];
      if (previous.empty()) {
        list.insertBefore(list.tail(), node);
      } else if (s % 2 == 0) {
        // Slots 2m and 2m + 1 go just above the previous batch's value
        // P / 4 + m, P its length: in range, as no batch is longer than the
        // one before.
        list.insertAfter(previous[previous.size() / 4 + static_cast<std::size_t>(s / 2)], node);
      } else {
        list.insertAfter(sorted.back(), node);
      }
      // Pairs ascend, in gaps that ascend: `sorted` is in rank order.
      sorted.push_back(node);
    }
    previous = std::move(sorted);
  }
  return list.Values();
}

// Runs of `run` ascending values, each run landing in the gap between the
// two most recently inserted values (the previous run's two largest): every
// run nests just below the top of the one before.
inline std::vector<double> GapOfLastTwo(std::int64_t n, std::int64_t run) {
  RankList list(n);
  std::int64_t below = list.head();  // the run goes after this node...
  for (std::int64_t start = 0; start < n; start += run) {
    const std::int64_t size = std::min(run, n - start);
    std::int64_t at = below;
    for (std::int64_t s = 0; s < size; ++s) {
      list.insertAfter(at, start + s);
      at = start + s;
    }
    // ...and the next between this run's last two.
    below = size >= 2 ? start + size - 2 : start;
  }
  return list.Values();
}

// The bit reversal of i over enough bits for n: each value lands in the
// middle of one of the widest gaps left (the van der Corput sequence).
inline double BitReversal(std::int64_t i, std::int64_t n) {
  int bits = 0;
  while ((std::int64_t{1} << bits) < n) ++bits;
  std::uint64_t reversed = 0;
  for (int b = 0; b < bits; ++b) {
    reversed |= ((static_cast<std::uint64_t>(i) >> b) & 1) << (bits - 1 - b);
  }
  return static_cast<double>(reversed);
}

// Ascending blocks of `block` values (block b holds b * block, ..., in
// order), the blocks in a shuffled order.
inline std::vector<double> ShuffledBlocks(std::int64_t n, std::int64_t block, std::uint64_t seed) {
  Random random(seed);
  std::vector<std::int64_t> blocks;
  for (std::int64_t b = 0; b * block < n; ++b) blocks.push_back(b);
  Shuffle(blocks, random);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t b : blocks) {
    for (std::int64_t v = b * block; v < std::min(n, (b + 1) * block); ++v) {
      out.push_back(static_cast<double>(v));
    }
  }
  return out;
}

// The classic orders.
inline const std::vector<Order>& NamedOrders() {
  static const std::vector<Order>* const orders = [] {
    auto* list = new std::vector<Order>;
    list->push_back({"normal", [](std::int64_t n) {
                       Random random(20240611);
                       std::vector<double> out(static_cast<std::size_t>(n));
                       for (double& v : out) v = random.normal();
                       return out;
                     }});
    list->push_back({"ascending",
                     ByIndex([](std::int64_t i, std::int64_t) { return static_cast<double>(i); })});
    list->push_back({"descending", ByIndex([](std::int64_t i, std::int64_t n) {
                       return static_cast<double>(n - 1 - i);
                     })});
    // Converges on 0 from both sides: every value lands in the gap between
    // the two most recent ones.
    list->push_back({"damped_oscillation", ByIndex([](std::int64_t i, std::int64_t) {
                       return (i % 2 == 0 ? 1.0 : -1.0) / static_cast<double>(i + 1);
                     })});
    // From both ends toward the middle.
    list->push_back({"zigzag", ByIndex([](std::int64_t i, std::int64_t n) {
                       return static_cast<double>(i % 2 == 0 ? i / 2 : n - 1 - i / 2);
                     })});
    list->push_back({"organ_pipe", ByIndex([](std::int64_t i, std::int64_t n) {
                       return static_cast<double>(i < n / 2 ? i : n - i);
                     })});
    list->push_back({"inverted_organ_pipe", ByIndex([](std::int64_t i, std::int64_t n) {
                       return static_cast<double>(i < n / 2 ? n / 2 - i : i - n / 2);
                     })});
    for (std::int64_t k : {2, 8, 64}) {
      // Run r = i mod k ascends through [r n / k, (r + 1) n / k).
      list->push_back({"interleaved_ascending_" + std::to_string(k),
                       ByIndex([k](std::int64_t i, std::int64_t n) {
                         return static_cast<double>(i % k) * (static_cast<double>(n) / k) +
                                static_cast<double>(i / k);
                       })});
    }
    for (std::int64_t k : {2, 8, 64}) {
      // Run r = i mod k descends through [r n / k, (r + 1) n / k).
      list->push_back({"interleaved_descending_" + std::to_string(k),
                       ByIndex([k](std::int64_t i, std::int64_t n) {
                         const double run = static_cast<double>(n) / k;
                         return static_cast<double>(i % k) * run + (run - 1) -
                                static_cast<double>(i / k);
                       })});
    }
    for (std::int64_t p : {10, 100, 1000, 10000}) {
      // Teeth of p rising values, each tooth a little above the one before.
      list->push_back({"sawtooth_" + std::to_string(p), ByIndex([p](std::int64_t i, std::int64_t) {
                         return static_cast<double>(i % p) * 1000003.0 + static_cast<double>(i / p);
                       })});
    }
    // Alternately below and above 0, ever farther out.
    list->push_back({"alternating_sides", ByIndex([](std::int64_t i, std::int64_t) {
                       return (i % 2 == 0 ? 1.0 : -1.0) * static_cast<double>(i);
                     })});
    list->push_back(
        {"shuffled_blocks", [](std::int64_t n) { return ShuffledBlocks(n, 1000, 20240612); }});
    // Ascending, each value moved by normal noise of 1000 positions, so that
    // each value interleaves with a few thousand neighbours.
    list->push_back({"ascending_noise", [](std::int64_t n) {
                       Random random(20240613);
                       std::vector<double> out(static_cast<std::size_t>(n));
                       for (std::int64_t i = 0; i < n; ++i) {
                         out[static_cast<std::size_t>(i)] =
                             static_cast<double>(i) + 1000 * random.normal();
                       }
                       return out;
                     }});
    return list;
  }();
  return *orders;
}

// Orders built so that new values keep landing in gaps the summary has
// already compressed.
inline const std::vector<Order>& DesignedOrders() {
  static const std::vector<Order>* const orders = [] {
    auto* list = new std::vector<Order>;
    // Batches smaller and larger than the stream's buffer (500 values), of
    // sizes that do not divide it. (Batches of 500 would give each flush the
    // same set of ranks as the zig-zag does: the next 250 from either end.)
    list->push_back({"above_lower_half_1000",
                     [](std::int64_t n) { return AboveLowerHalf(n, 1000, 20240614); }});
    list->push_back(
        {"above_lower_half_73", [](std::int64_t n) { return AboveLowerHalf(n, 73, 20240615); }});
    // In the buffer's batches, and in smaller ones that many flushes nest.
    list->push_back(
        {"nested_intervals_500", [](std::int64_t n) { return NestedIntervals(n, 500, 20240616); }});
    list->push_back(
        {"nested_intervals_64", [](std::int64_t n) { return NestedIntervals(n, 64, 20240617); }});
    list->push_back({"bit_reversal", ByIndex(BitReversal)});
    list->push_back({"gap_of_last_two_3", [](std::int64_t n) { return GapOfLastTwo(n, 3); }});
    list->push_back({"gap_of_last_two_50", [](std::int64_t n) { return GapOfLastTwo(n, 50); }});
    // One large value first, then an ascent that keeps landing in the gap
    // just below it; and the mirror image at the bottom.
    list->push_back({"below_maximum", ByIndex([](std::int64_t i, std::int64_t n) {
                       return static_cast<double>(i == 0 ? n : i - 1);
                     })});
    list->push_back({"above_minimum", ByIndex([](std::int64_t i, std::int64_t n) {
                       return static_cast<double>(i == 0 ? -1 : n - i);
                     })});
    return list;
  }();
  return *orders;
}

}  // namespace quantile::orders

#endif  // QUANTILE_UNITTESTS_ORDERS_H_
