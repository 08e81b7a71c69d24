// Built against an installed quantile (CMake package or pkg-config): uses
// every public operation and exits 0 when the answers are as documented.
#include <quantile/stream.h>

#include <cstdio>

int main() {
  quantile::Stream s = quantile::NewTargeted({{0.5, 0.01}, {0.99, 0.001}});
  for (int i = 1; i <= 100'000; ++i) s.Insert((i * 7919) % 100'000 + 1);  // 1..100000 shuffled
  const double median = s.Query(0.5);
  const double p99 = s.Query(0.99);
  quantile::Stream other = quantile::NewLowBiased(0.01);
  quantile::Samples samples = s.Samples();
  other.Merge(samples);
  std::printf("count=%lld median=%g p99=%g summary=%zu merged=%lld\n",
              static_cast<long long>(s.Count()), median, p99, samples.size(),
              static_cast<long long>(other.Count()));
  // Twice the targets' rank error as slack: this checks that the package
  // links and runs, not the accuracy (the unit tests do that).
  const bool ok = s.Count() == 100'000 && median >= 48'000 && median <= 52'000 && p99 >= 98'800 &&
                  p99 <= 99'200 && other.Count() == 100'000;
  return ok ? 0 : 1;
}
