// Internals of the quantile library: the one table of the kinds of error
// bound: how each is named in text, coded in the serialized form, and what
// parameters it takes. Not for use outside quantile/ and the unit tests.
//
// Adding a kind: a BoundKind enumerator (quantile/bound.h), a row here, and
// a case in each `switch` over the kind the compiler then reports unhandled
// (the library is built with -Werror=switch): the row's lookup (kindInfo
// below), the bound's constructor from its parameters, its formula and its
// bracket (internal/error_bound), and a public constructor (stream.h). What
// depends only on the shape of the parameters (the text form, the serialized
// form, the validity rule, the parameters' export) switches over
// KindParameters, so a kind whose parameters are an epsilon or a table of
// targets needs nothing there.

#ifndef QUANTILE_INTERNAL_BOUND_KINDS_H_
#define QUANTILE_INTERNAL_BOUND_KINDS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "quantile/bound.h"

namespace quantile::internal {

// What a kind's parameters are.
enum class KindParameters : std::uint8_t {
  kEpsilon,  // one epsilon (BoundParameters::Epsilon)
  kTargets,  // a table of targets (BoundParameters::Targets)
};

struct KindInfo {
  BoundKind kind;
  // Its name in the text form (quantile::ToString).
  std::string_view name;
  // Its code in the serialized form: never reused, never changed.
  std::uint8_t wireCode;
  KindParameters parameters;
};

inline constexpr KindInfo kKinds[] = {
    {BoundKind::kLowBiased, "low_biased", 0, KindParameters::kEpsilon},
    {BoundKind::kHighBiased, "high_biased", 1, KindParameters::kEpsilon},
    {BoundKind::kTargeted, "targeted", 2, KindParameters::kTargets},
};

// The row of `kind`.
inline const KindInfo& kindInfo(BoundKind kind) {
  switch (kind) {
    case BoundKind::kLowBiased:
      return kKinds[0];
    case BoundKind::kHighBiased:
      return kKinds[1];
    case BoundKind::kTargeted:
      return kKinds[2];
  }
  return kKinds[0];  // not reached: every kind has a row
}

// The kind coded `code` in the serialized form, or named `name` in the text
// form; nothing for an unknown one.
inline std::optional<BoundKind> kindOfWireCode(std::uint8_t code) {
  for (const KindInfo& k : kKinds) {
    if (k.wireCode == code) return k.kind;
  }
  return std::nullopt;
}
inline std::optional<BoundKind> kindOfName(std::string_view name) {
  for (const KindInfo& k : kKinds) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_BOUND_KINDS_H_
