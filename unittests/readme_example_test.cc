// The README's usage example, compiled and run so that it cannot rot.
// Keep the block between the markers identical to the README's.

#include <gtest/gtest.h>

// README example begin
#include <quantile/stream.h>

#include <cstdio>
#include <random>

int example() {
  // Accurate to 0.1% of rank at p99 and p99.9, 1% at the median.
  quantile::Stream latency = quantile::NewTargeted({{0.5, 0.01}, {0.99, 0.001}, {0.999, 0.0001}});

  std::mt19937_64 rng(1);
  std::exponential_distribution<double> ms(0.1);
  for (int i = 0; i < 1'000'000; ++i) latency.Insert(ms(rng));

  std::printf("n=%lld p50=%.2f p99=%.2f p99.9=%.2f (summary of %zu entries)\n",
              static_cast<long long>(latency.Count()), latency.Query(0.5), latency.Query(0.99),
              latency.Query(0.999), latency.Samples().size());
  return 0;
}
// README example end

TEST(ReadmeExampleTest, Runs) { EXPECT_EQ(example(), 0); }
