// The library's own answers for the Python tests to compare the module
// against, bit for bit. Reads commands from standard input, one a line;
// every number (in and out) is the 16-hex-digit bit pattern of a double, so
// nothing is lost to decimal text:
//
//   low HEX | high HEX | targeted HEX:HEX,HEX:HEX,...   start a new current stream
//   batch fixed|growing  build every stream started after it with StreamOptions
//                     of that batch (before it: the constructors without options)
//   i HEX HEX ...     insert each value (one Insert call per value)
//   many HEX HEX ...  insert the values with one InsertMany call
//   q HEX HEX ...     for each q, print QueryWithRanks(q): the hex of the
//                     value, then MinRank and MaxRank in decimal, one a line
//   r HEX             print the hex of CountAtOrBelow(v)
//   c                 print Count() in decimal
//   s                 print the hex of Serialize(current), one line
//   push              set the current stream aside (a stack)
//   merge             pop the stream set aside last and merge it into the current one
//   combine N         make the current stream Combine(the N streams set aside last,
//                     oldest first), popping them; print "refused" if Combine refuses
//   time PATH         read PATH as raw native doubles, insert them into a copy of
//                     the current stream with one Insert call each, then into
//                     another with one InsertMany call, and print each one's
//                     nanoseconds per value in decimal (python/bench/bench.py)
//
// Used by python/tests/test_reference.py.

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quantile/combine.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"

namespace {

double FromHex(const std::string& s) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(std::strtoull(s.c_str(), nullptr, 16)));
}

void PrintHex(double v) {
  std::printf("%016llx\n", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
}

}  // namespace

int main() {
  std::vector<quantile::Stream> stack;
  quantile::Stream current = quantile::NewLowBiased(0.01);
  std::optional<quantile::StreamOptions> options;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    if (op == "batch") {
      if (args.at(0) != "fixed" && args.at(0) != "growing") {
        std::fprintf(stderr, "unknown batch: %s\n", args[0].c_str());
        return 2;
      }
      options = quantile::StreamOptions{args[0] == "fixed" ? quantile::Batch::kFixed
                                                           : quantile::Batch::kGrowing};
    } else if (op == "low") {
      current = options ? quantile::NewLowBiased(FromHex(args.at(0)), *options)
                        : quantile::NewLowBiased(FromHex(args.at(0)));
    } else if (op == "high") {
      current = options ? quantile::NewHighBiased(FromHex(args.at(0)), *options)
                        : quantile::NewHighBiased(FromHex(args.at(0)));
    } else if (op == "targeted") {
      std::map<double, double> targets;
      std::istringstream list(args.empty() ? "" : args[0]);
      for (std::string pair; std::getline(list, pair, ',');) {
        auto colon = pair.find(':');
        targets[FromHex(pair.substr(0, colon))] = FromHex(pair.substr(colon + 1));
      }
      current = options ? quantile::NewTargeted(targets, *options) : quantile::NewTargeted(targets);
    } else if (op == "i") {
      for (const auto& a : args) current.Insert(FromHex(a));
    } else if (op == "many") {
      std::vector<double> values;
      for (const auto& a : args) values.push_back(FromHex(a));
      current.InsertMany(values);
    } else if (op == "q") {
      for (const auto& a : args) {
        const quantile::Estimate e = current.QueryWithRanks(FromHex(a));
        PrintHex(e.Value);
        std::printf("%lld\n%lld\n", static_cast<long long>(e.MinRank),
                    static_cast<long long>(e.MaxRank));
      }
    } else if (op == "r") {
      PrintHex(current.CountAtOrBelow(FromHex(args.at(0))));
    } else if (op == "c") {
      std::printf("%lld\n", static_cast<long long>(current.Count()));
    } else if (op == "s") {
      std::string bytes = quantile::Serialize(current);
      for (unsigned char b : bytes) std::printf("%02x", b);
      std::printf("\n");
    } else if (op == "push") {
      stack.push_back(current);
    } else if (op == "merge") {
      quantile::Stream other = stack.back();
      stack.pop_back();
      if (!current.Merge(other)) std::printf("refused\n");
    } else if (op == "combine") {
      const auto n = static_cast<std::size_t>(std::stoul(args.at(0)));
      if (n > stack.size()) {
        std::fprintf(stderr, "combine %zu: only %zu streams set aside\n", n, stack.size());
        return 2;
      }
      std::vector<quantile::Stream*> parts;
      for (std::size_t i = stack.size() - n; i < stack.size(); ++i) parts.push_back(&stack[i]);
      std::optional<quantile::Stream> out = quantile::Combine(parts);
      if (out) {
        current = std::move(*out);
      } else {
        std::printf("refused\n");
      }
      stack.erase(stack.end() - static_cast<std::ptrdiff_t>(n), stack.end());
    } else if (op == "time") {
      std::ifstream file(args.at(0), std::ios::binary);
      std::vector<char> raw((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
      std::vector<double> values(raw.size() / sizeof(double));
      std::memcpy(values.data(), raw.data(), values.size() * sizeof(double));
      using Clock = std::chrono::steady_clock;
      quantile::Stream loop = current;
      auto t0 = Clock::now();
      for (double v : values) loop.Insert(v);
      auto t1 = Clock::now();
      quantile::Stream many = current;
      many.InsertMany(values);
      auto t2 = Clock::now();
      auto per = [&](Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count() /
               static_cast<double>(values.size());
      };
      std::printf("%.3f %.3f\n", per(t1 - t0), per(t2 - t1));
    } else if (!op.empty()) {
      std::fprintf(stderr, "unknown command: %s\n", op.c_str());
      return 2;
    }
  }
  return 0;
}
