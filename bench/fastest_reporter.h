// The benchmarks' console report, keeping for each benchmark its fastest time
// per item (the repetition the other load on a shared machine disturbed
// least) and its counters, so that ratios can be printed at the end.

#ifndef QUANTILE_BENCH_FASTEST_REPORTER_H_
#define QUANTILE_BENCH_FASTEST_REPORTER_H_

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class FastestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const auto items = r.counters.find("items_per_second");
      if (items == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.threads.empty()) name += "/" + r.run_name.threads;
      const double ns = 1e9 / items->second.value;
      const auto [it, added] = nsPerItem_.emplace(name, ns);
      if (!added && ns < it->second) it->second = ns;
      for (const auto& [key, counter] : r.counters) counters_[name][key] = counter.value;
    }
  }

  // The fastest time per item of benchmark `name`, in ns; -1 when it did not run.
  double ns(const std::string& name) const {
    const auto it = nsPerItem_.find(name);
    return it == nsPerItem_.end() ? -1.0 : it->second;
  }

  // The last value of counter `key` of benchmark `name`; -1 when there is none.
  double counter(const std::string& name, const std::string& key) const {
    const auto it = counters_.find(name);
    if (it == counters_.end()) return -1;
    const auto c = it->second.find(key);
    return c == it->second.end() ? -1.0 : c->second;
  }

 private:
  std::map<std::string, double> nsPerItem_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

#endif  // QUANTILE_BENCH_FASTEST_REPORTER_H_
