// The straightforward implementation of the quantile stream: every step
// written out one sample at a time (insertion into and removal from the
// middle of a vector, the bound called through std::function, one linear walk
// per query). It is the oracle that the library's fast paths are compared
// with, bit for bit. Test-only.

#ifndef QUANTILE_UNITTESTS_REFERENCE_REFERENCE_H_
#define QUANTILE_UNITTESTS_REFERENCE_REFERENCE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "quantile/options.h"
#include "quantile/sample.h"

namespace quantile::reference {

class summary;

// An error bound: its value at a rank, and whether a fold whose merged
// entry would span ranks [a, b] fits it there (`test` against the bound at
// the span's tight end, and for a targeted bound at each target's own rank
// inside it).
struct invariant {
  std::function<double(const summary& s, double r)> at;
  std::function<bool(const summary& s, double test, double a, double b)> fitsSpan;
  double operator()(const summary& s, double r) const { return at(s, r); }
};

invariant lowBiased(double epsilon);
invariant highBiased(double epsilon);
invariant targeted(const std::map<double, double>& targets);

class summary {
 public:
  explicit summary(invariant f) : f(std::move(f)) {}
  void reset();
  std::int64_t count() const;
  quantile::Samples samples() const { return l; }
  // `fromInserts`: the samples are inserted values (a flush), not another
  // summary's entries.
  void merge(const quantile::Samples& samples, bool fromInserts);
  // One pass, unless the list is settled. `crowded[i]`: entry i holds an
  // inserted value of a crowded group, or stands just above one (empty:
  // none does).
  void compress(const std::vector<bool>& crowded = {});
  // One pass, each fold's need multiplied by `scale` before the bound
  // decides it.
  void pass(const std::vector<bool>& crowded, double scale);
  // After a merge of inserted values: more than 8 times the entries the
  // bound needs at the largest power of two not above n, plus 1000, and the list is
  // folded again with the bound doubled at each pass until it holds at most
  // half of that.
  void enforceSizeLimit();
  // Combines a list of samples, taken as another summary's entries (sorted,
  // deltas at least 0), with this one's: each entry keeps its width, its
  // delta widened by the other list's open range at its value, folded as it
  // comes where the bound allows.
  void combine(const quantile::Samples& incoming);
  double query(double q) const;

  double n = 0;
  quantile::Samples l;
  invariant f;
  // Whether every width merged since the reset was a whole number.
  bool whole = true;
  // Whether the last pass left the list as it is (with whole widths and a
  // total below 2^53): another pass is skipped.
  bool settled = true;
};

class Stream {
 public:
  // `batch`: when the buffer flushes, as a stream of that batch flushes.
  explicit Stream(invariant f, quantile::Batch batch = quantile::Batch::kFixed);
  void Insert(double v);
  double Query(double q);
  void Merge(quantile::Samples& samples);
  void Reset();
  quantile::Samples Samples();
  std::int64_t Count() const;

  summary s;

 private:
  void insert(const Sample& sample);
  void flush();
  // How many pending values make the stream flush.
  std::size_t batchSize() const;
  void maybeSort();
  bool flushed() const { return !s.l.empty(); }

  quantile::Samples b;
  quantile::Batch batch;
  mutable double batchFrom = -1;
  mutable std::size_t batchNeeded = 0;
  bool sorted = true;
};

}  // namespace quantile::reference

#endif  // QUANTILE_UNITTESTS_REFERENCE_REFERENCE_H_
