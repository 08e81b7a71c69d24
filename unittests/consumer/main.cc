// Calls every public operation in the forms the library documents.
#include <quantile/stream.h>

#include <cstdint>
#include <map>

int main() {
  quantile::Sample sample{1.0, 1.0, 0.0};
  quantile::Samples samples{sample};
  quantile::Stream low = quantile::NewLowBiased(0.01);
  quantile::Stream high = quantile::NewHighBiased(0.01);
  const std::map<double, double> targets{{0.5, 0.05}, {0.99, 0.001}};
  quantile::Stream s = quantile::NewTargeted(targets);
  for (int i = 0; i < 1000; ++i) s.Insert(i);
  // The sample's width of 1 counts as one value, so 1000 inserts and this merge give the 1001
  // checked at the end.
  s.Merge(samples);
  const double median = s.Query(0.5);
  quantile::Samples copy = s.Samples();
  const std::int64_t n = s.Count();
  // Median, samples and count are taken before this, as the exit status needs them from the filled
  // stream.
  s.Reset();
  quantile::Stream moved = std::move(low);
  quantile::Stream copied = high;
  return (n == 1001 && median > 0 && !copy.empty() && s.Count() == 0) ? 0 : 1;
}
