// quantile tool: the groups of -g, one per distinct key, each with its count,
// its exact minimum and maximum and its numbers.
//
// A group holds its numbers themselves, in blocks of a shared arena (about 8
// bytes a number), until it has `heldValues` of them; from then on they go
// to an Accumulator (tools/accumulator.h) of its own, which takes the held
// numbers first. Until then a group's answers are made at the end by an
// Accumulator fed the held numbers in input order: the calls a group's own
// Accumulator would have had, so the answers are the same bytes, at a
// fraction of the memory (a stream costs some 800 bytes even for a few
// numbers).
//
// The groups are spread over shards by the hash of their keys; the shards
// take each chunk at once, on as many threads, and the next chunk only when
// all have taken this one, so a group's numbers reach it in input order
// whatever the number of shards, and the answers do not depend on it.

#ifndef QUANTILE_TOOLS_GROUPS_H_
#define QUANTILE_TOOLS_GROUPS_H_

#include <quantile/stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tools/output.h"
#include "tools/parse.h"

namespace quantile_tool {

// Numbers a group holds itself before it takes an Accumulator: the values a
// stream holds before its first flush, so that a group's stream, once made,
// starts summarising at once.
constexpr std::int64_t heldValues = 500;

class GroupTable {
 public:
  // Groups answered as Accumulator(exact, prototype) answers, in `shards`
  // shards (at least 1), fed on the caller's thread and shards - 1 threads
  // of the table's own.
  GroupTable(bool exact, const quantile::Stream& prototype, unsigned shards);
  ~GroupTable();
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;

  // Takes the groups of the next parsed chunk. Returns the index in
  // chunk.groups of the first new key past `most` groups in all, if there
  // is one (the chunk is taken whole all the same).
  std::optional<std::size_t> Add(const ParsedChunk& chunk, std::size_t most);

  // Each group's row (its key, count and one answer per q of `qs`), sorted
  // by the keys' bytes. Call once, after the last Add.
  std::vector<Row> Rows(const std::vector<double>& qs);

 private:
  struct Shard;
  class Pool;

  std::vector<std::unique_ptr<Shard>> shards_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace quantile_tool

#endif  // QUANTILE_TOOLS_GROUPS_H_
