#include "_test/match.h"

#include <re2/re2.h>

#include <memory>
#include <string>

namespace quantile {
namespace {

// The one-entry cache: the last pattern asked for, and its compiled form, or
// none when it did not compile (or nothing was compiled yet).
std::string matchPat;
std::unique_ptr<RE2> matchRe;
std::int64_t compiles = 0;

}  // namespace

harness::MatchResult matchString(std::string_view pat, std::string_view str) {
  if (matchRe == nullptr || pat != matchPat) {
    matchPat = std::string(pat);
    RE2::Options options;
    options.set_log_errors(false);
    ++compiles;
    auto re = std::make_unique<RE2>(matchPat, options);
    if (!re->ok()) {
      matchRe.reset();
      return {false, re->error()};
    }
    matchRe = std::move(re);
  }
  return {RE2::PartialMatch(str, *matchRe), {}};
}

std::int64_t matchCompiles() { return compiles; }

}  // namespace quantile
