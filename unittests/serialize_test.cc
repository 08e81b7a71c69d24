// The serialized form (quantile/serialize.h, docs/format.md): bit-for-bit
// round trips in lockstep with the original, the committed version-1 golden
// files and the answers stored with them, truncations and bit flips of every
// golden, a table of malformed inputs, and Merge(const Stream&).
//
// The golden files under unittests/data/format-v1/ were written once by the
// disabled test GoldenFiles.DISABLED_Write and must never change:
//
//   QUANTILE_GOLDEN_OUT=unittests/data/format-v1 build/unittests/serialize_test
//       --gtest_also_run_disabled_tests --gtest_filter=GoldenFiles.DISABLED_Write
//
// (one command line, from the top of the source tree).
//
// Add a new golden (under a new name) rather than rewrite an old one. The
// bytes never change; the answers stored with them change only with a
// documented change of the compression rule, rewritten from the stored bytes
// by GoldenFiles.DISABLED_WriteAnswers (the same command line, with that
// filter).

#include "quantile/serialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quantile/internal/stream_state.h"
#include "quantile/stream.h"

namespace quantile {
namespace {

// Doubles are compared here as bit patterns and whole streams as their serialized bytes, so a NaN,
// the sign of a zero or a last-place rounding difference counts as a mismatch. Streams come from
// tables of factory functions, pass through Serialize and restore(), and then get the same calls
// as the stream they came from. The golden tests take their bytes from disk and the malformed
// table builds its own with Bytes, so neither depends on what the encoder writes today.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kDenorm = std::numeric_limits<double>::denorm_min();

// Under == a NaN differs from itself and -0 equals +0. As patterns, +0 is 0 and -0 is
// 0x8000000000000000.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Samples as bit patterns, so that NaN and -0 compare exactly.
std::vector<std::uint64_t> sampleBits(const Samples& samples) {
  // Three words per sample, so a mismatch at index i is in sample i / 3, field i % 3: index 7 is
  // the Width of sample 2.
  std::vector<std::uint64_t> out;
  for (const Sample& s : samples) {
    out.push_back(bits(s.Value));
    out.push_back(bits(s.Width));
    out.push_back(bits(s.Delta));
  }
  return out;
}

// A state with every double as its bit pattern, for exact comparison.
std::string stateImage(const internal::StreamState& s) {
  std::ostringstream o;
  o << static_cast<int>(s.bound.Kind) << ' ' << bits(s.bound.Epsilon) << ' ';
  for (const auto& [q, e] : s.bound.Targets) o << bits(q) << ':' << bits(e) << ' ';
  // The flags and the clean prefix do not show in a stream's answers, so two streams could answer
  // alike and still differ here. The bars keep the entries and the pending values from running
  // into each other.
  o << '|' << bits(s.total) << ' ' << s.wholeWidths << s.compressed << s.pendingSorted << ' '
    << s.cleanPrefix << '|';
  for (std::uint64_t b : sampleBits(Samples(s.entries.begin(), s.entries.end()))) o << b << ' ';
  o << '|';
  for (double v : s.pending) o << bits(v) << ' ';
  return o.str();
}

// Decodes bytes that Serialize has just written, so a refusal is a test failure and not a case for
// the caller to handle.
Stream restore(const std::string& bytes) {
  std::string error;
  std::optional<Stream> s = Deserialize(bytes, &error);
  if (!s) {
    // ASSERT_* needs a function returning void. The failure is recorded without stopping, and the
    // caller goes on with an empty stream until it checks HasFailure().
    ADD_FAILURE() << "refused its own bytes: " << error;
    return NewLowBiased(0);
  }
  return std::move(*s);
}

// The quantiles every check asks for, out-of-range ones and NaN included.
const std::vector<double> kQs{0, 0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1};
// answers() does not ask these. It writes one line for each entry of kQs, so a quantile added to
// kQs would change the text that is compared with the stored .answers files.
const std::vector<double> kOddQs{-1, 2, kNaN, 1e-300};

// ---------------------------------------------------------------------------
// Round trips.

std::vector<std::pair<std::string, std::function<Stream()>>> constructors() {
  return {
      {"low 0.01", [] { return NewLowBiased(0.01); }},
      {"low 0.2", [] { return NewLowBiased(0.2); }},
      {"low 0", [] { return NewLowBiased(0); }},
      {"high 0.02", [] { return NewHighBiased(0.02); }},
      {"high inf", [] { return NewHighBiased(kInf); }},
      {"targeted",
       [] {
         return NewTargeted({{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}});
       }},
      {"targeted ends",
       [] {
         return NewTargeted({{0, 0.1}, {1, 0.01}});
       }},
      {"targeted empty", [] { return NewTargeted({}); }},
      {"low 0.01 growing", [] { return NewLowBiased(0.01, {Batch::kGrowing}); }},
      {"low 0 growing", [] { return NewLowBiased(0, {Batch::kGrowing}); }},
      {"targeted growing",
       [] {
         return NewTargeted({{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}, {Batch::kGrowing});
       }},
  };
}

// Draws from four sources with equal chance: the special values, 0 to 19 for many ties, a normal
// spread with fractions and negatives, and whole numbers below 100000.
double randomValue(std::mt19937_64& rng) {
  static const double specials[] = {
      0.0, -0.0, kInf, -kInf, kMax, -kMax, kDenorm, kNaN, 9007199254740993.0, 1e300};
  switch (rng() % 4) {
    case 0:
      return specials[rng() % std::size(specials)];
    case 1:
      return static_cast<double>(rng() % 20);  // duplicates
    case 2:
      // A distribution object may keep a spare value between calls. Making one per call leaves rng
      // as the only state, so a run depends on its seed alone.
      return std::normal_distribution<double>(0, 1e3)(rng);
  }
  return static_cast<double>(rng() % 100000);
}

// A batch of 1 to 40 samples for Merge. The values may be NaN or infinite in either kind of batch;
// only widths and deltas depend on `whole`.
Samples randomSamples(std::mt19937_64& rng) {
  Samples out(1 + rng() % 40);
  // Chosen once for the batch. Chosen per sample, a batch with nothing but whole widths would be
  // rare, and the whole-width state would hardly be tested after a merge.
  const bool whole = rng() % 2 == 0;
  static const double odd[] = {0.5, 2.25, -1.5, kNaN, kInf, -0.0, 1e20, -kInf};
  for (Sample& s : out) {
    s.Value = randomValue(rng);
    if (whole) {
      s.Width = static_cast<double>(1 + rng() % 10);
      s.Delta = static_cast<double>(rng() % 6);
    } else {
      // One width in three is odd and the others are 0 to 3, so zero widths occur too. The deltas
      // of such a batch are all taken from the odd values.
      s.Width = rng() % 3 == 0 ? odd[rng() % std::size(odd)] : static_cast<double>(rng() % 4);
      s.Delta = odd[rng() % std::size(odd)];
    }
  }
  return out;
}

// Runs the same random operations on `a` and on a stream restored from its
// bytes, restoring afresh at random points, and requires the same answers,
// samples, counts and bytes throughout.
TEST(RoundTrip, LockstepWithTheOriginal) {
  for (const auto& [name, make] : constructors()) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(name + " seed " + std::to_string(seed));
      std::mt19937_64 rng(seed);
      Stream a = make();
      Stream b = restore(Serialize(a));
      // restore() and the EXPECT checks record a failure without leaving the test, so the loop
      // looks for one itself. Later seeds then take no steps either, and the first failure is not
      // buried.
      for (int step = 0; step < 250 && !testing::Test::HasFailure(); ++step) {
        // Out of ten draws, three insert, one each queries, merges samples, merges a stream, may
        // reset or compares samples, and the last two compare bytes and restore. Each random
        // argument is drawn once and given to both streams.
        switch (rng() % 10) {
          case 0:
          case 1:
          case 2: {
            // Three runs in four add 1 to 30 values and mostly stay in the pending buffer. The
            // fourth adds up to 1499, which can fill the 500-value buffer several times over.
            const int run = rng() % 4 == 0 ? static_cast<int>(rng() % 1500) : 1 + rng() % 30;
            for (int i = 0; i < run; ++i) {
              const double v = randomValue(rng);
              a.Insert(v);
              b.Insert(v);
            }
            break;
          }
          case 3: {
            const double q =
                rng() % 5 == 0 ? kOddQs[rng() % kOddQs.size()] : kQs[rng() % kQs.size()];
            // A query can sort or flush the pending values, so it is a change of state as well as
            // a question. Both streams have to be asked, or their bytes would differ later.
            ASSERT_EQ(bits(a.Query(q)), bits(b.Query(q))) << "q=" << q;
            break;
          }
          case 4: {
            Samples s = randomSamples(rng);
            // Merge takes its samples by non-const reference and may reorder them, so b's copy is
            // made before a's call.
            Samples t = s;
            a.Merge(s);
            b.Merge(t);
            break;
          }
          case 5: {
            // Made by the same factory, so the bounds match and Merge must return true. With 0 to
            // 899 values it may be empty, hold pending values only, or have a summary as well.
            Stream other = make();
            for (int i = 0, n = static_cast<int>(rng() % 900); i < n; ++i) {
              other.Insert(randomValue(rng));
            }
            ASSERT_TRUE(a.Merge(other));
            // b merges a decoded copy of `other`, so a restored stream is tested as the source of
            // a merge and not only as its target.
            ASSERT_TRUE(b.Merge(restore(Serialize(other))));
            break;
          }
          case 6:
            // A reset comes once in 80 steps on average, about three times in a full run, which
            // leaves the streams time to grow.
            if (rng() % 8 == 0) {
              a.Reset();
              b.Reset();
            }
            break;
          case 7:
            ASSERT_EQ(sampleBits(a.Samples()), sampleBits(b.Samples()));
            break;
          default: {
            ASSERT_EQ(a.Count(), b.Count());
            const std::string bytes = Serialize(a);
            ASSERT_EQ(bytes, Serialize(b));
            // The bytes were equal just before, so replacing b hides no difference. The steps that
            // follow then start from a state decoded in the middle of a run.
            b = restore(bytes);
          }
        }
      }
      // Covers the steps after the last byte comparison, which the loop may have ended without
      // checking.
      EXPECT_EQ(Serialize(a), Serialize(b));
    }
  }
}

// Compares the full state and not the answers: if Serialize sorted the pending values in place,
// each query would still answer the same.
TEST(RoundTrip, SerializeChangesNothing) {
  std::vector<Stream> streams;
  for (const auto& [name, make] : constructors()) {
    Stream pending = make();  // unsorted pending values only
    for (double v : {3.0, -1.0, 2.0, -0.0, 0.0, kInf}) pending.Insert(v);
    streams.push_back(pending);
    Stream flushed = make();  // a summary, unsorted pending values after it
    // 1700 values are three full buffers of 500 and 200 left pending. 7919 and 1000 share no
    // factor, so the values run through 0 to 999 out of order: 0, 919, 838 and so on.
    for (int i = 0; i < 1700; ++i) flushed.Insert(static_cast<double>((i * 7919) % 1000));
    // push_back stores a copy, so the merge below changes only the third stream of this
    // constructor.
    streams.push_back(flushed);
    Samples odd{{1, 0.5, -0.0}, {2, 2.25, kNaN}};
    flushed.Merge(odd);  // non-whole widths, not compressed
    streams.push_back(flushed);
  }
  for (Stream& s : streams) {
    // Taken before the first call to Serialize, so that a change made by either of the two calls
    // below shows up.
    const std::string before = stateImage(internal::exportState(s));
    const std::string bytes = Serialize(s);
    EXPECT_EQ(Serialize(s), bytes);
    EXPECT_EQ(stateImage(internal::exportState(s)), before);
    // And the restored stream has exactly the original's state.
    EXPECT_EQ(stateImage(internal::exportState(restore(bytes))), before);
  }
}

// A batch of values landing before an entry that brings the total to exactly
// 2^53, past which widths no longer count as exactly summed: the summary is
// not marked compressed, so its bytes decode.
TEST(RoundTrip, UnitMergeThatReaches2To53) {
  Stream s = NewLowBiased(0.01);
  Samples big{{1000, 9007199254740992.0 - 500, 0}};
  s.Merge(big);
  // The 500th insert fills the buffer, so the batch is merged inside this loop: 2^53 - 500 + 500
  // is exactly 2^53. One value fewer would stay pending and never reach the case.
  for (int i = 1; i <= 500; ++i) s.Insert(i);
  const std::string bytes = Serialize(s);
  EXPECT_EQ(Serialize(restore(bytes)), bytes);
}

// ---------------------------------------------------------------------------
// Golden files of format version 1.

std::string readFile(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string and no failure here. The callers that need
  // its content assert that it is not empty. Binary mode keeps the bytes unchanged on platforms
  // that translate line ends.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Always 16 digits, which with the terminating null fit the 20 characters: 1.0 gives
// 3ff0000000000000 and -0 gives 8000000000000000.
std::string hex(double v) {
  char text[20];
  std::snprintf(text, sizeof text, "%016" PRIx64, bits(v));
  return text;
}

// What a stream answers, as text with every double as its bit pattern: the
// count, then each of kQs with its answer (asked in that order on one
// stream), then the samples.
std::string answers(Stream s) {
  // s is the caller's stream by value, because Query and Samples may flush or sort it. The text is
  // compared with files on disk, so its wording and order cannot change without breaking the
  // stored answers.
  std::string out = "count " + std::to_string(s.Count()) + "\n";
  for (double q : kQs) out += "query " + hex(q) + " " + hex(s.Query(q)) + "\n";
  const Samples samples = s.Samples();
  out += "samples " + std::to_string(samples.size()) + "\n";
  for (const Sample& e : samples) {
    out += hex(e.Value) + " " + hex(e.Width) + " " + hex(e.Delta) + "\n";
  }
  // Asked again after the queries and Samples, which may have moved pending values into the
  // summary. That must not change the count.
  out += "count " + std::to_string(s.Count()) + "\n";
  return out;
}

// The streams the golden files hold: every kind, empty, pending only,
// flushed, merged and with non-whole widths.
std::vector<std::pair<std::string, std::function<Stream()>>> goldenStreams() {
  // The values are multiples of 1/8, which a double holds exactly. The standard fixes the output
  // of mt19937_64 for a given seed, so the streams do not depend on the library, as they could
  // with a distribution.
  const auto fill = [](Stream& s, int n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < n; ++i) s.Insert(static_cast<double>(rng() % 100000) / 8);
  };
  return {
      {"low_biased_empty", [] { return NewLowBiased(0.01); }},
      {"targeted_empty_table", [] { return NewTargeted({}); }},
      {"high_biased_pending",
       [] {
         Stream s = NewHighBiased(0.05);
         for (double v : {5.0, -0.0, 0.0, kInf, -kInf, 5.0, 2.5, -kMax, kDenorm, 1e300, 5.0}) {
           s.Insert(v);
         }
         return s;
       }},
      {"targeted_pending_sorted",
       [] {
         Stream s = NewTargeted({{0.5, 0.05}, {0.99, 0.001}});
         for (int i = 0; i < 40; ++i) s.Insert(static_cast<double>((i * 37) % 11));
         (void)s.Query(0.5);  // sorts the pending values
         return s;
       }},
      {"low_biased_flushed",
       [&] {
         Stream s = NewLowBiased(0.1);
         // 6123 is 12 full buffers of 500 and 123 more, so the file holds both a summary and
         // pending values. The other flushed streams also avoid multiples of 500 for this.
         fill(s, 6123, 1);
         return s;
       }},
      {"high_biased_flushed",
       [&] {
         Stream s = NewHighBiased(0.1);
         fill(s, 6077, 2);
         return s;
       }},
      {"targeted_flushed",
       [&] {
         Stream s = NewTargeted({{0.1, 0.02}, {0.5, 0.05}, {0.9, 0.02}, {0.99, 0.005}});
         fill(s, 8031, 3);
         return s;
       }},
      {"targeted_ends_flushed",
       [&] {
         Stream s = NewTargeted({{0, 0.05}, {1, 0.01}});
         fill(s, 2600, 4);
         return s;
       }},
      {"low_biased_zero_epsilon",
       [&] {
         Stream s = NewLowBiased(0);
         Samples first;
         // Merged samples go into the summary at once, where 30 inserts would stay pending. The
         // values i % 17 give 0 to 12 twice and 13 to 16 once, so there are ties under a bound
         // that leaves no room for error.
         for (int i = 0; i < 30; ++i) first.push_back({static_cast<double>(i % 17), 1, 0});
         s.Merge(first);
         fill(s, 12, 5);
         return s;
       }},
      {"low_biased_merged",
       [&] {
         Stream s = NewLowBiased(0.1);
         // 3000 is exactly six buffers, so s has nothing pending when it merges, while `other`
         // brings 100 pending values along with its summary.
         fill(s, 3000, 6);
         Stream other = NewLowBiased(0.1);
         fill(other, 4100, 7);
         // The lambda returns a Stream, so ASSERT_TRUE cannot be used here.
         if (!s.Merge(other)) ADD_FAILURE();
         return s;
       }},
      {"targeted_merged_samples",
       [&] {
         Stream s = NewTargeted({{0.5, 0.05}, {0.9, 0.01}});
         fill(s, 1000, 8);
         // Out of order and with 7 twice, so the merge has to sort them and keep ties. The 77
         // values added afterwards stay pending behind the merged summary.
         Samples extra{{-3, 4, 1}, {7, 100, 20}, {12345, 1, 0}, {7, 2, 1e6}};
         s.Merge(extra);
         fill(s, 77, 9);
         return s;
       }},
      {"high_biased_non_whole",
       [&] {
         Stream s = NewHighBiased(0.1);
         fill(s, 1500, 10);
         // The widths are all finite and none is below zero, since reference.cc leaves other
         // samples out of a merge. The odd cases are fractions, zeros of both signs, a width past
         // 2^53, and deltas that are NaN, negative or infinite.
         Samples odd{{1, 0.5, -1.5},    {100, 2.25, kNaN},  {200, 0, -0.0},
                     {300, 1e20, kInf}, {400, -0.0, -kInf}, {-kInf, 3, 0.25}};
         s.Merge(odd);
         fill(s, 13, 11);
         return s;
       }},
  };
}

const std::filesystem::path goldenDir = QUANTILE_GOLDEN_DIR;

// Writes the golden files; run by hand only (see the top of this file).
TEST(GoldenFiles, DISABLED_Write) {
  const char* out = std::getenv("QUANTILE_GOLDEN_OUT");
  ASSERT_NE(out, nullptr) << "set QUANTILE_GOLDEN_OUT to the directory to write";
  std::filesystem::create_directories(out);
  for (const auto& [name, make] : goldenStreams()) {
    // The answers are taken from the decoded bytes, not from the stream that was built, so they
    // describe what a reader of the .qs file gets.
    const std::string bytes = Serialize(make());
    std::ofstream(std::filesystem::path(out) / (name + ".qs"), std::ios::binary) << bytes;
    std::ofstream(std::filesystem::path(out) / (name + ".answers"), std::ios::binary)
        << answers(restore(bytes));
  }
}

// A .qs file and the .answers file beside it. `name` is the stem they share, and BitFlipTest finds
// its file by it.
struct Golden {
  std::string name;
  std::string bytes;
  std::string answers;
};

std::vector<Golden> goldens() {
  std::vector<Golden> out;
  std::error_code missing;  // then no goldens, which DecodeToTheStoredAnswers reports
  for (const auto& entry : std::filesystem::directory_iterator(goldenDir, missing)) {
    // The .answers files are reached through their .qs partner. One that is missing is read as an
    // empty string, which DecodeToTheStoredAnswers refuses.
    if (entry.path().extension() != ".qs") continue;
    std::filesystem::path answers = entry.path();
    answers.replace_extension(".answers");
    out.push_back({entry.path().stem().string(), readFile(entry.path()), readFile(answers)});
  }
  // The order of a directory listing is unspecified. Sorting gives the traces and the
  // parameterized tests a fixed order.
  std::sort(out.begin(), out.end(),
            [](const Golden& a, const Golden& b) { return a.name < b.name; });
  return out;
}

// Every golden decodes to a stream that gives the answers stored with it,
// forever; while the library writes version 1 it also re-encodes to the
// same bytes.
// Rewrites each golden's answers from its stored bytes; run by hand only,
// after a documented change of the rule the answers follow.
TEST(GoldenFiles, DISABLED_WriteAnswers) {
  const char* out = std::getenv("QUANTILE_GOLDEN_OUT");
  ASSERT_NE(out, nullptr) << "set QUANTILE_GOLDEN_OUT to the directory to write";
  for (const Golden& g : goldens()) {
    std::ofstream(std::filesystem::path(out) / (g.name + ".answers"), std::ios::binary)
        << answers(restore(g.bytes));
  }
}

// Every golden decodes to a stream that gives the answers stored with it,
// forever; while the library writes version 1 it also re-encodes to the
// same bytes.
TEST(GoldenFiles, DecodeToTheStoredAnswers) {
  const std::vector<Golden> all = goldens();
  std::vector<std::string> names;
  for (const Golden& g : all) names.push_back(g.name);
  for (const auto& [name, make] : goldenStreams()) {
    // Checked in one direction only: a listed stream without a file fails, but a file that
    // goldenStreams() no longer lists is still decoded below. Without this, an empty directory
    // would pass, as the next loop would have nothing to do.
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " missing";
  }
  for (const Golden& g : all) {
    SCOPED_TRACE(g.name);
    ASSERT_FALSE(g.answers.empty()) << "no answers stored";
    std::string error;
    std::optional<Stream> s = Deserialize(g.bytes, &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(Serialize(*s), g.bytes);
    EXPECT_EQ(answers(*s), g.answers);
  }
}

// The counts are written ahead of their items and the stream has no optional tail, so no proper
// prefix can be complete. The loop stops short of the full length, which is valid.
TEST(GoldenFiles, EveryTruncationIsRefused) {
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    for (std::size_t n = 0; n < g.bytes.size(); ++n) {
      std::string error;
      ASSERT_FALSE(Deserialize(std::string_view(g.bytes).substr(0, n), &error)) << "length " << n;
      // A refusal must say where it happened, and on one line, so that it can be put into a log or
      // another message as it is.
      ASSERT_NE(error.find("byte "), std::string::npos) << error;
      ASSERT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
}

// Every operation on a decoded stream: what a flipped bit that decodes must
// survive.
void exercise(Stream& s) {
  for (double q : kQs) (void)s.Query(q);
  for (double q : kOddQs) (void)s.Query(q);
  (void)s.Samples();
  (void)s.Count();
  // 1000 values fill the 500-value buffer twice whatever was pending before, so the decoded
  // summary goes through two flushes. The values lie between -500 and 512, in mixed order.
  for (int i = 0; i < 1000; ++i) s.Insert(static_cast<double>((i * 7919) % 1013) - 500);
  const Stream copy = s;
  EXPECT_TRUE(s.Merge(copy));
  // Here source and target are the same object, so Merge must not read entries that it has already
  // changed. The copy above covers the ordinary case.
  EXPECT_TRUE(s.Merge(s));
  Samples samples = s.Samples();
  s.Merge(samples);
  (void)s.Query(0.5);
  // The state after all this must still keep the format's rules, or the decoder would refuse it.
  const std::string again = Serialize(s);
  std::string error;
  const std::optional<Stream> back = Deserialize(again, &error);
  // This returns from exercise() only. The loop in the bit-flip test ends through its own
  // HasFailure() check.
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(Serialize(*back), again);
}

std::vector<std::string> goldenNames() {
  std::vector<std::string> names;
  for (const Golden& g : goldens()) names.push_back(g.name);
  return names;
}

// One golden per test, so that the flips of the goldens run in parallel.
class BitFlipTest : public testing::TestWithParam<std::string> {};

TEST_P(BitFlipTest, EveryBitFlipIsRefusedOrSafe) {
  const std::string bytes = readFile(goldenDir / (GetParam() + ".qs"));
  ASSERT_FALSE(bytes.empty());
  int accepted = 0;
  // i counts bits across the whole file, lowest bit of each byte first: bit 19 is byte 2 with mask
  // 0x08.
  for (std::size_t i = 0; i < bytes.size() * 8 && !testing::Test::HasFailure(); ++i) {
    std::string flipped = bytes;
    flipped[i / 8] = static_cast<char>(flipped[i / 8] ^ (1 << (i % 8)));
    std::string error;
    std::optional<Stream> s = Deserialize(flipped, &error);
    // Either outcome is allowed. A flip inside a stored value, for example, often gives another
    // valid stream, and that one has to pass the checks below.
    if (!s) {
      ASSERT_NE(error.find("byte "), std::string::npos) << "bit " << i << ": " << error;
      continue;
    }
    ++accepted;
    // One state, one encoding: what is accepted re-encodes to itself.
    ASSERT_EQ(Serialize(*s), flipped) << "bit " << i;
    exercise(*s);
  }
  // Goes into the test report, where it shows how many flips took the second path.
  RecordProperty("accepted_flips", accepted);
}

// The names are read from the directory when the tests are registered, so a new .qs file gets its
// own test without a change here. They become test names, so a golden's name may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Goldens, BitFlipTest, testing::ValuesIn(goldenNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// ---------------------------------------------------------------------------
// Malformed inputs, built byte by byte (independently of the encoder).

struct Bytes {
  // A byte string built by chained calls. Nothing is checked, so that malformed values can be
  // written as easily as valid ones.
  std::string s;
  Bytes& u8(int v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& raw(double v) {
    // Lowest byte first by shifting, whatever the byte order of the machine: 1.0 ends in f0 3f.
    for (int i = 0; i < 8; ++i) u8(static_cast<int>((bits(v) >> (8 * i)) & 0xff));
    return *this;
  }
  Bytes& var(std::uint64_t v) {
    // Seven bits at a time, lowest first, with the top bit set on each byte but the last: 300
    // becomes ac 02. This gives the shortest form, so the overlong cases in the table are written
    // with u8.
    for (; v >= 0x80; v >>= 7) u8(static_cast<int>((v & 0x7f) | 0x80));
    return u8(static_cast<int>(v));
  }
  // A width or delta: whole numbers as varint(x + 1), the rest raw after a 0.
  Bytes& num(double v) {
    // Adding 1 keeps 0 free to announce a raw double: 0 is written as 1, 2 as 3, and 0.5 as a 0
    // byte and eight more. -0 passes v >= 0, so its sign is tested separately to keep it in raw
    // form.
    if (v >= 0 && v <= 9007199254740992.0 && std::floor(v) == v && !std::signbit(v)) {
      return var(static_cast<std::uint64_t>(v) + 1);
    }
    return var(0).raw(v);
  }
  Bytes& bytes(const std::string& more) {
    s += more;
    return *this;
  }
};

// The hex escape ends at the Q, which is not a hex digit, so this is four bytes and the version
// follows at byte 4.
const std::string kMagic = "\x89QSS";

// The header of a low-biased stream (15 bytes): magic, version, kind, flags, epsilon.
Bytes header(int flags = 7, int kind = 0, double epsilon = 0.1) {
  // Flags 7 sets all three known bits: 1 for whole widths, 2 for compressed and 4 for sorted
  // pending values. Rows with fractional or negative widths pass 4, so that the whole-width rule
  // does not apply to them.
  return Bytes().bytes(kMagic).var(1).u8(kind).u8(flags).raw(epsilon);
}

// A valid empty growing low-biased stream of version 2 but its section
// count (27 bytes): magic, version, kind, flags, options, epsilon, total,
// entry count, clean prefix, pending count.
Bytes growing() {
  return Bytes().bytes(kMagic).var(2).u8(0).u8(7).u8(1).raw(0.1).raw(0).var(0).var(0).var(0);
}

// A growing stream with no entries and 500 values pending: one more than
// its batch holds before its first flush.
std::string growingPending500() {
  Bytes b = Bytes().bytes(kMagic).var(2).u8(0).u8(7).u8(1).raw(0.1).raw(0).var(0).var(0).var(500);
  for (int i = 0; i < 500; ++i) b.raw(i);
  return b.var(0).s;
}

// A valid low-biased stream: total at byte 15, the entry count at 23, entry 0
// at 24, entry 1 at 34, the clean prefix at 44, the pending count at 45, the
// pending value at 46, 54 bytes in all.
std::string valid(double v0 = 1, double w0 = 1, double v1 = 2, double w1 = 2, double total = 3,
                  int flags = 7) {
  // The offsets above hold while the widths have their one-byte form. With w0 = 0.5 the width
  // takes nine bytes, and entry 1 moves from byte 34 to 42.
  return header(flags)
      .raw(total)
      .var(2)
      .raw(v0)
      .num(w0)
      .num(0)
      .raw(v1)
      .num(w1)
      .num(0)
      .var(0)
      .var(1)
      .raw(5)
      .s;
}

// A targeted header with the given (quantile, error) pairs, then an empty
// summary with no pending values.
std::string targeted(const std::vector<std::pair<double, double>>& targets) {
  // There is no epsilon in this header: the target count is at byte 7, target 0 at byte 8 and
  // target 1, 16 bytes later, at byte 24.
  Bytes b = Bytes().bytes(kMagic).var(1).u8(2).u8(7).var(targets.size());
  for (const auto& [q, e] : targets) b.raw(q).raw(e);
  return b.raw(0).var(0).var(0).var(0).s;
}

// One row of the table. `error` holds the byte offset as well as the reason, so a change to the
// layout of a fixture moves the offsets expected here.
struct Malformed {
  const char* name;
  std::string bytes;
  std::string error;  // must occur in the message
};

// gtest prints a parameter through this function when it finds one. Without it, failures would
// show the raw bytes of the input.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

std::vector<Malformed> malformed() {
  const std::string ok = valid();
  std::string pending500 = header().raw(0).var(0).var(0).var(500).s;
  for (int i = 0; i < 500; ++i) pending500 += Bytes().raw(i).s;
  // clang-format off
  return {
      {"empty", "", "byte 0: magic: truncated"},
      {"bad_magic", "\x89QSX" + ok.substr(4), "byte 3: not a serialized quantile stream (bad magic)"},
      {"text", "1 2 3\n", "byte 0: not a serialized quantile stream"},
      {"newer_version", Bytes().bytes(kMagic).var(3).s + ok.substr(5),
       "byte 4: unknown format version 3 (newer than the versions this library reads: 1, 2)"},
      {"version_zero", Bytes().bytes(kMagic).var(0).s + ok.substr(5), "byte 4: unknown format version 0"},
      {"overlong_version", Bytes().bytes(kMagic).u8(0x81).u8(0x00).s + ok.substr(5),
       "byte 4: format version: overlong varint"},
      {"unknown_kind", header(7, 3).s, "byte 5: kind: unknown kind of bound 3"},
      {"unknown_flag", header(7 | 8).s, "byte 6: flags: unknown flag bits 8"},
      {"nan_epsilon", header(7, 0, kNaN).raw(0).var(0).var(0).var(0).s, "byte 7: epsilon: epsilon must be +0"},
      {"negative_zero_epsilon", header(7, 1, -0.0).raw(0).var(0).var(0).var(0).s, "byte 7: epsilon:"},
      {"truncated_total", header().u8(0).s, "byte 15: total: truncated (needs 8 bytes, 1 left)"},
      {"count_beyond_bytes_left", header().raw(0).var(1000000).s,
       "byte 23: entry count: 1000000 items of at least 10 bytes cannot fit in the 0 bytes left"},
      {"count_above_64_bits", header().raw(0).bytes(std::string(9, '\xff')).u8(0x02).s,
       "byte 23: entry count: varint above 2^64 - 1"},
      {"count_truncated_varint", header().raw(0).u8(0x80).s, "byte 23: entry count: truncated"},
      {"nan_value", valid(1, 1, kNaN), "byte 34: entry 1: value is NaN"},
      {"descending_values", valid(3, 1, 2), "byte 34: entry 1: values must ascend"},
      {"negative_width", valid(1, -1, 2, 2, 3, 4), "byte 24: entry 0: width must not be negative or NaN"},
      {"nan_width", valid(1, 1, 2, std::nan(""), 3, 4), "byte 34: entry 1: width must not be negative or NaN"},
      {"fraction_with_whole_flag", valid(1, 0.5, 2, 2, 2.5), "byte 24: entry 0: width must be a whole number"},
      {"whole_width_written_raw", header().raw(3).var(1).raw(1).var(0).raw(3).num(0).var(0).var(0).s,
       "byte 32: entry 0: width: a whole number in [+0, 2^53] must be written in the short form"},
      {"short_form_above_2_to_53", header(4).raw(0).var(1).raw(1).var(9007199254740994).num(0).var(0).var(0).s,
       "byte 32: entry 0: width: short form above 2^53"},
      {"overlong_delta", header().raw(1).var(1).raw(1).num(1).u8(0x81).u8(0x00).var(0).var(0).s,
       "byte 33: entry 0: delta: overlong varint"},
      {"total_not_the_sum", valid(1, 1, 2, 2, 4), "byte 15: total: total must equal the sum"},
      {"total_nan", valid(1, 1, 2, 2, kNaN, 4), "byte 15: total: total must be +0 or positive"},
      {"total_past_2_to_53_for_small_widths", valid(1, 1, 2, 2, 0x1p60), "byte 15: total: total must equal the sum"},
      {"total_infinite_for_finite_widths", valid(1, 1, 2, 2, kInf, 2),
       "byte 15: total: total is infinite but the widths add up to a finite sum"},
      {"empty_summary_with_total", header().raw(1).var(0).var(0).var(0).s, "byte 15: total: an empty summary has total 0"},
      {"compressed_without_whole_widths", valid(1, 1, 2, 2, 3, 2 | 4), "byte 6: flags: only a summary of whole widths"},
      {"clean_prefix_too_long", header().raw(1).var(1).raw(1).num(1).num(0).var(2).var(0).s,
       "byte 34: clean prefix: 2 is longer than the summary's 1 entries"},
      {"too_many_pending", pending500, "byte 25: pending count: at most 499 pending values for this stream's batch, not 500"},
      {"pending_nan", header().raw(0).var(0).var(0).var(2).raw(1).raw(kNaN).s, "byte 34: pending value 1: value is NaN"},
      {"pending_unsorted_with_flag", header().raw(0).var(0).var(0).var(2).raw(2).raw(1).s,
       "byte 34: pending value 1: values must ascend, -0 before +0 (the sorted flag is set)"},
      {"truncated_pending", header().raw(0).var(0).var(0).var(2).raw(2).u8(0).s,
       "byte 25: pending count: 2 items of at least 8 bytes cannot fit in the 9 bytes left"},
      {"trailing_bytes", ok + "xy", "byte 54: 2 trailing bytes after the stream"},
      {"target_quantile_above_one", targeted({{0.5, 0.1}, {1.5, 0.1}}), "byte 24: target 1: quantile must lie in [+0, 1]"},
      {"target_quantile_nan", targeted({{kNaN, 0.1}}), "byte 8: target 0: quantile must lie in [+0, 1]"},
      {"target_quantile_negative_zero", targeted({{-0.0, 0.1}}), "byte 8: target 0: quantile must lie"},
      {"target_quantiles_repeat", targeted({{0.5, 0.1}, {0.5, 0.2}}), "byte 24: target 1: quantiles must strictly ascend"},
      {"target_quantiles_descend", targeted({{0.9, 0.1}, {0.5, 0.2}}), "byte 24: target 1: quantiles must strictly ascend"},
      {"target_error_negative", targeted({{0.5, -0.1}}), "byte 8: target 0: error must be +0 or positive"},
      {"unknown_option", Bytes().bytes(kMagic).var(2).u8(0).u8(7).u8(2).s, "byte 7: options: unknown option bits 2"},
      {"section_of_a_newer_version", growing().var(1).var(7).var(0).s,
       "byte 28: section 0: tag 7 is not one this library reads (written by a newer one)"},
      {"no_section_count", growing().s, "byte 27: section count: truncated"},
      {"headroom_length_not_8", growing().var(1).var(1).var(4).raw(2.0).s,
       "byte 29: section 0: the headroom takes 8 bytes, not 4"},
      {"headroom_below_one", growing().var(1).var(1).var(8).raw(0.5).s,
       "byte 30: section 0: headroom must lie in (1, 1024], not 0.5"},
      {"headroom_nan", growing().var(1).var(1).var(8).raw(kNaN).s, "byte 30: section 0: headroom must lie in (1, 1024], not nan"},
      {"headroom_above_most", growing().var(1).var(1).var(8).raw(2048.0).s, "byte 30: section 0: headroom must lie in (1, 1024]"},
      {"headroom_truncated", growing().var(1).var(1).var(8).u8(0).s, "section 0: headroom: truncated"},
      {"headroom_twice", growing().var(2).var(1).var(8).raw(2.0).var(1).var(8).raw(3.0).s,
       "byte 38: section 1: a second headroom section"},
      {"growing_pending_before_first_flush", growingPending500(),
       "byte 26: pending count: at most 499 pending values for this stream's batch, not 500"},
      {"target_count_beyond_bytes_left", Bytes().bytes(kMagic).var(1).u8(2).u8(7).var(3).raw(0.5).raw(0.1).s,
       "byte 7: target count: 3 items of at least 16 bytes cannot fit in the 16 bytes left"},
  };
  // clang-format on
}

class MalformedTest : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedTest, IsRefusedWithItsReason) {
  const Malformed& m = GetParam();
  std::string error;
  EXPECT_FALSE(Deserialize(m.bytes, &error));
  EXPECT_NE(error.find(m.error), std::string::npos) << "message: " << error;
  EXPECT_FALSE(Deserialize(m.bytes));  // no message asked for
}

// The row's name becomes the test's name, so it must be unique in the table and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, MalformedTest, testing::ValuesIn(malformed()),
                         [](const testing::TestParamInfo<Malformed>& info) {
                           return info.param.name;
                         });

// The fixtures the table starts from are themselves valid.
TEST(Malformed, TheFixturesAreValid) {
  std::string error;
  std::optional<Stream> s = Deserialize(valid(), &error);
  ASSERT_TRUE(s) << error;
  // The bytes were put together by hand, so this also checks the encoder against an independent
  // writing of the format.
  EXPECT_EQ(Serialize(*s), valid());
  // The entries' widths 1 and 2 and one pending value make 4. The pending 5 is also the largest
  // value, which quantile 1 must return.
  EXPECT_EQ(s->Count(), 4);
  EXPECT_EQ(s->Query(1), 5);
  // Both ends of the quantile range and an error of 0 are allowed. The next line takes a
  // fractional width once the whole-width flag is off.
  ASSERT_TRUE(Deserialize(targeted({{0, 0.1}, {0.5, 0.1}, {1, 0}}), &error)) << error;
  ASSERT_TRUE(Deserialize(valid(1, 0.5, 2, 2, 2.5, 4), &error)) << error;
}

// A fixed stream writes version 1, as it always has; a growing one version
// 2, its batch and its pending values (more than a fixed buffer holds)
// restored as they were.
TEST(Versions, GrowingStreamsWriteVersionTwo) {
  Stream fixed = NewHighBiased(0.001);
  Stream grown = NewHighBiased(0.001, {Batch::kGrowing});
  for (int i = 0; i < 40000; ++i) {
    fixed.Insert(i % 977);
    grown.Insert(i % 977);
  }
  EXPECT_EQ(Serialize(fixed)[4], 1);
  const std::string bytes = Serialize(grown);
  EXPECT_EQ(bytes[4], 2);
  ASSERT_GT(grown.Pending(), 500u);
  Stream back = restore(bytes);
  EXPECT_EQ(back.Options(), grown.Options());
  EXPECT_EQ(back.Pending(), grown.Pending());
  EXPECT_EQ(Serialize(back), bytes);
  EXPECT_EQ(back.QueryWithRanks(0.5), grown.QueryWithRanks(0.5));
  ASSERT_TRUE(Deserialize(growing().var(0).s)) << "the empty growing fixture";
  std::optional<Stream> roomy = Deserialize(growing().var(1).var(1).var(8).raw(4.0).s);
  ASSERT_TRUE(roomy) << "the growing fixture with headroom 4";
  EXPECT_EQ(roomy->Options().Headroom, 4);
}

// ---------------------------------------------------------------------------
// Merge(const Stream&).

// Values 1 to n shuffled, so that an answer's value is its rank.
std::vector<double> shuffledRanks(int n, std::uint64_t seed) {
  // The order std::shuffle makes from a seed may differ between standard libraries, so tests that
  // use it can check error bounds but not exact answers.
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), 1.0);
  std::mt19937_64 rng(seed);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

TEST(Merge, HalvesAnswerWithinTwiceTheBound) {
  constexpr int n = 100000;
  const std::vector<double> values = shuffledRanks(n, 3);
  struct Kind {
    const char* name;
    std::function<Stream()> make;
    double (*bound)(double q);  // the stream's rank error at q, as a fraction of n
  };
  const Kind kinds[] = {
      {"low", [] { return NewLowBiased(0.01); }, [](double q) { return 0.01 * q; }},
      {"high", [] { return NewHighBiased(0.01); },
       [](double q) { return q < 0.02 ? 0.02 : 0.01 * (1 - q); }},
      {"targeted",
       [] {
         return NewTargeted({{0.1, 0.01}, {0.5, 0.02}, {0.99, 0.001}});
       },
       [](double q) { return q == 0.1   ? 0.01
                             : q == 0.5 ? 0.02
                                        : 0.001; }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    Stream first = k.make();
    Stream second = k.make();
    // Each stream gets 50000 values, a random half of the ranks, so neither of them alone knows
    // the rank of a value in the whole.
    for (int i = 0; i < n; ++i) (i < n / 2 ? first : second).Insert(values[i]);
    // Taken before `first` merges, as both merges must start from the same state for their bytes
    // to be comparable.
    Stream viaBytes = restore(Serialize(first));
    ASSERT_TRUE(first.Merge(second));
    ASSERT_TRUE(viaBytes.Merge(restore(Serialize(second))));
    EXPECT_EQ(Serialize(viaBytes), Serialize(first));
    EXPECT_EQ(first.Count(), n);
    for (double q : {0.1, 0.5, 0.99}) {
      // The value sought is its own rank, and ranks start at 1, hence the lower limit.
      const double want = std::max(std::floor(q * n), 1.0);
      // Twice the bound, because the error of each half can add to the other's, and 1 for rounding
      // to a whole rank. For the low bound at q = 0.1 that is 2 * 0.001 * 100000 + 1 = 201 around
      // rank 10000.
      EXPECT_LE(std::abs(first.Query(q) - want), 2 * k.bound(q) * n + 1) << "q=" << q;
    }
  }
}

TEST(Merge, IncompatibleStreamsChangeNothing) {
  const std::vector<std::pair<Stream, Stream>> pairs{
      {NewLowBiased(0.01), NewLowBiased(0.02)},
      {NewLowBiased(0.01), NewHighBiased(0.01)},
      {NewTargeted({{0.5, 0.01}}), NewTargeted({{0.5, 0.02}})},
      {NewTargeted({{0.5, 0.01}}), NewTargeted({{0.5, 0.01}, {0.9, 0.01}})},
      {NewTargeted({}), NewLowBiased(0)},
  };
  // By value: the pairs are const, and both streams are filled below.
  for (auto [a, b] : pairs) {
    // 700 values are one full buffer and 200 pending, so a refused merge that flushed or added
    // anything would change the bytes.
    for (int i = 0; i < 700; ++i) {
      a.Insert(i);
      b.Insert(-i);
    }
    const std::string before = Serialize(a);
    EXPECT_FALSE(a.Merge(b));
    EXPECT_EQ(Serialize(a), before);
  }
  // Bounds given differently but equal in canonical form are compatible.
  Stream a = NewLowBiased(-1);
  // A negative and a NaN epsilon give the same bound, so these two streams can be merged.
  EXPECT_TRUE(a.Merge(NewLowBiased(kNaN)));
  Stream t = NewTargeted({{0.5, 0.1}, {2, 0.1}});
  // The target at quantile 2 lies outside [0, 1] and does not count, which leaves the same table
  // as the decoded stream's.
  EXPECT_TRUE(t.Merge(restore(Serialize(NewTargeted({{0.5, 0.1}})))));
}

TEST(Merge, IntoItselfDoublesTheCount) {
  Stream s = NewHighBiased(0.01);
  for (int i = 0; i < 1234; ++i) s.Insert(i % 100);
  // 234 of the 1234 values are still pending at this point, and they must be counted twice like
  // the flushed ones to reach 2468. The largest value stays 99.
  ASSERT_TRUE(s.Merge(s));
  EXPECT_EQ(s.Count(), 2468);
  EXPECT_EQ(s.Query(1), 99);
}

}  // namespace
}  // namespace quantile
