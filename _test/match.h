// The program's name matcher: RE2 patterns matched anywhere in a name, with a
// one-entry cache of the last compiled pattern.

#ifndef TEST_MATCH_H_
#define TEST_MATCH_H_

#include <cstdint>
#include <string_view>

#include "harness/harness.h"

namespace quantile {

// Whether the RE2 pattern `pat` matches anywhere in `str` (an unanchored
// search; the empty pattern matches every name). A pattern that does not
// compile gives matched = false and RE2's error. The last pattern is kept
// compiled, so consecutive calls with the same pattern compile it once; a
// pattern that failed to compile is compiled again on the next call. Not
// thread-safe.
harness::MatchResult matchString(std::string_view pat, std::string_view str);

// How many times `matchString` has compiled a pattern since the process
// started.
std::int64_t matchCompiles();

}  // namespace quantile

#endif  // TEST_MATCH_H_
