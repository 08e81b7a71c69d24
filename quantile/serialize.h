// A stream's whole state as bytes: to store a summary, send it to another
// process or machine, and restore it there bit for bit.
//
// Example:
//
//   #include <quantile/serialize.h>
//
//   std::string bytes = quantile::Serialize(stream);   // store or send these
//   ...
//   std::string why;
//   std::optional<quantile::Stream> back = quantile::Deserialize(bytes, &why);
//   if (!back) log("cannot restore the summary: " + why);
//
// The bytes are the versioned format of docs/format.md: little-endian, the
// same for the same state on every compiler and machine, and read by every
// later release of the library (see its compatibility policy).

#ifndef QUANTILE_SERIALIZE_H_
#define QUANTILE_SERIALIZE_H_

#include <optional>
#include <string>
#include <string_view>

#include "quantile/stream.h"

namespace quantile {

// The whole state of `s` in the current format version (1): its error
// bound, its summary and its pending values, in the order they were
// inserted. A stream restored from these bytes gives the same answers,
// samples, counts and later serialized bytes as `s` under every sequence of
// operations. Does not flush, sort or otherwise change `s`.
//
// Cost: O(m + p) time and bytes for m summary entries and p pending
// values: 10 to 26 bytes per entry (10 to 14 when its width and delta are
// whole numbers below 2,097,151; about 10.5 in practice), 8 per pending
// value, and a header of 26 bytes for a biased bound or 19 plus 16 per
// target for a targeted one. Never throws, apart from std::bad_alloc when
// memory runs out.
std::string Serialize(const Stream& s);

// The stream whose serialized form is `bytes`, or nullopt when `bytes` is
// not one: then, when `error` is not null, *error is set to a one-line
// reason that names the byte offset and the field at fault, e.g.
// "byte 57: entry 3: values must ascend". Refused: bytes that are not this
// format, format versions this library does not know (newer ones included),
// truncated input, non-canonical encodings, trailing bytes, and every state
// that breaks the format's validity rules (docs/format.md), which admit
// exactly the states every later operation handles safely.
//
// Cost: O(size of bytes). Never reads outside `bytes`, never allocates more
// than a small multiple of bytes.size() (every count is checked against the
// bytes left before anything is reserved), and never throws, apart from
// std::bad_alloc when memory runs out.
std::optional<Stream> Deserialize(std::string_view bytes, std::string* error = nullptr);

}  // namespace quantile

#endif  // QUANTILE_SERIALIZE_H_
