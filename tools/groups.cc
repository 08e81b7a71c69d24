#include "tools/groups.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tools/accumulator.h"

namespace quantile_tool {
namespace {

// Held numbers are kept in blocks of this many, in pages of pageBlocks
// blocks, each block linked to the group's next.
constexpr std::size_t blockValues = 8;
constexpr std::size_t pageBlocks = 4096;
constexpr std::uint32_t noBlock = UINT32_MAX;

// The shard of a key's hash among n: its high bits, as the tables of the
// parser and of the shard index by the low ones.
std::size_t shardOf(std::uint64_t hash, std::size_t n) { return (hash >> 32) % n; }

}  // namespace

// Runs a task for every shard at once, on the calling thread and the pool's
// threads: each shard's task goes to the first of them free to take it, so
// that a thread the system has not scheduled yet holds nobody up (the
// calling thread takes them all if need be). A shard's tasks run one at a
// time and in order, since run returns only when all of them have.
class GroupTable::Pool {
 public:
  Pool(std::size_t tasks, std::size_t threads) : tasks_(tasks) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Calls task(i) for every shard i, and returns when all have returned.
  void run(const std::function<void(std::size_t)>& task) {
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      task_ = &task;
      next_ = 0;
      finished_ = 0;
      generation = ++generation_;
    }
    if (!threads_.empty()) work_.notify_all();
    runTasks(generation, task);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished_ == tasks_; });
    task_ = nullptr;
  }

 private:
  void loop() {
    std::uint64_t seen = 0;
    while (true) {
      const std::function<void(std::size_t)>* task;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        task = task_;
      }
      // None when the tasks of this generation were all done before this
      // thread woke.
      if (task != nullptr) runTasks(seen, *task);
    }
  }

  // Takes and runs the tasks of `generation` left, until none is.
  void runTasks(std::uint64_t generation, const std::function<void(std::size_t)>& task) {
    while (true) {
      std::size_t i;
      {
        std::lock_guard lock(mutex_);
        if (generation_ != generation || next_ == tasks_) return;
        i = next_++;
      }
      task(i);
      std::lock_guard lock(mutex_);
      if (++finished_ == tasks_) done_.notify_one();
    }
  }

  const std::size_t tasks_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t next_ = 0;      // the next task to take
  std::size_t finished_ = 0;  // tasks done
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The groups whose keys hash to one shard: an open-addressing index (slots
// hold group + 1, 0 when empty, at least twice as many as the groups), the
// keys' text one after another, and the arena of held numbers.
struct GroupTable::Shard {
  struct Group {
    std::uint64_t hash = 0;
    std::size_t keyBegin = 0;  // the key is keys[keyBegin, keyBegin + keySize)
    std::size_t keySize = 0;
    std::int64_t count = 0;
    double min = 0;
    double max = 0;
    std::uint32_t head = noBlock;  // the held numbers' blocks, in input order
    std::uint32_t tail = noBlock;
    std::unique_ptr<Accumulator> stream;  // from heldValues numbers on
  };

  Shard(bool exact, quantile::Stream prototype)
      : exact(exact), prototype(std::move(prototype)), slots(1 << 10, 0) {}

  std::string_view key(const Group& g) const {
    return std::string_view(keys).substr(g.keyBegin, g.keySize);
  }

  // Takes the groups of `chunk` that belong to shard `index` of `shards`,
  // noting in `fresh` the index of each whose key is new.
  void add(const ParsedChunk& chunk, std::size_t index, std::size_t shards) {
    fresh.clear();
    for (std::size_t i = 0; i < chunk.groups.size(); ++i) {
      const ParsedGroup& pg = chunk.groups[i];
      if (shards > 1 && shardOf(pg.hash, shards) != index) continue;
      bool isNew = false;
      Group& g = find(pg.hash, chunk.key(pg), isNew);
      if (isNew) fresh.push_back(static_cast<std::uint32_t>(i));
      append(g, std::span<const double>(chunk.values).subspan(pg.begin, pg.count));
    }
  }

  // The group of `key`, made (with isNew set) when there is none.
  Group& find(std::uint64_t hash, std::string_view k, bool& isNew) {
    std::size_t mask = slots.size() - 1;
    std::size_t i = hash & mask;
    for (; slots[i] != 0; i = (i + 1) & mask) {
      Group& g = groups[slots[i] - 1];
      if (g.hash == hash && key(g) == k) return g;
    }
    isNew = true;
    Group& g = groups.emplace_back();
    g.hash = hash;
    g.keyBegin = keys.size();
    g.keySize = k.size();
    keys.append(k);
    slots[i] = static_cast<std::uint32_t>(groups.size());
    if (groups.size() * 2 > slots.size()) {
      slots.assign(slots.size() * 2, 0);
      mask = slots.size() - 1;
      for (std::size_t n = 0; n < groups.size(); ++n) {
        std::size_t j = groups[n].hash & mask;
        while (slots[j] != 0) j = (j + 1) & mask;
        slots[j] = static_cast<std::uint32_t>(n + 1);
      }
    }
    return groups.back();
  }

  // The next numbers of group g, in input order.
  void append(Group& g, std::span<const double> values) {
    for (std::size_t i = 0; i < values.size() && !g.stream; ++i) {
      hold(g, values[i]);
      if (g.count == heldValues) {
        promote(g);
        values = values.subspan(i + 1);
        break;
      }
    }
    if (g.stream && !values.empty()) {
      double lo = values[0];
      double hi = values[0];
      for (double v : values) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
      g.stream->Add(values, lo, hi);
      g.count += static_cast<std::int64_t>(values.size());
    }
  }

  // Holds v as group g's next number, in its last block or a new one.
  void hold(Group& g, double v) {
    if (g.count == 0 || v < g.min) g.min = v;
    if (g.count == 0 || v > g.max) g.max = v;
    const auto at = static_cast<std::size_t>(g.count) % blockValues;
    if (at == 0) {
      const std::uint32_t b = newBlock();
      if (g.count == 0) {
        g.head = b;
      } else {
        next[g.tail] = b;
      }
      g.tail = b;
    }
    block(g.tail)[at] = v;
    ++g.count;
  }

  // Group g takes its Accumulator, fed the numbers held so far.
  void promote(Group& g) {
    gather(g);
    g.stream = std::make_unique<Accumulator>(exact, prototype);
    g.stream->Add(scratch, g.min, g.max);
    release(g);
  }

  // The held numbers of g, in input order, into `scratch`.
  void gather(const Group& g) {
    scratch.clear();
    std::int64_t left = g.count;
    for (std::uint32_t b = g.head; left > 0; b = next[b]) {
      const auto take = static_cast<std::size_t>(std::min<std::int64_t>(left, blockValues));
      scratch.insert(scratch.end(), block(b), block(b) + take);
      left -= static_cast<std::int64_t>(take);
    }
  }

  void release(Group& g) {
    for (std::uint32_t b = g.head; b != noBlock; b = b == g.tail ? noBlock : next[b]) {
      freeBlocks.push_back(b);
    }
    g.head = g.tail = noBlock;
  }

  std::uint32_t newBlock() {
    if (!freeBlocks.empty()) {
      const std::uint32_t b = freeBlocks.back();
      freeBlocks.pop_back();
      return b;
    }
    const auto b = static_cast<std::uint32_t>(next.size());
    if (b % pageBlocks == 0) {
      pages.push_back(std::make_unique_for_overwrite<double[]>(pageBlocks * blockValues));
    }
    next.push_back(noBlock);
    return b;
  }

  double* block(std::uint32_t b) {
    return pages[b / pageBlocks].get() + (b % pageBlocks) * blockValues;
  }

  // Every group's row, sorted by key; frees the groups.
  std::vector<Row> rows(const std::vector<double>& qs) {
    std::vector<std::uint32_t> order(groups.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return key(groups[a]) < key(groups[b]); });
    std::vector<Row> out;
    out.reserve(order.size());
    Accumulator held(exact, prototype);
    for (const std::uint32_t i : order) {
      Group& g = groups[i];
      Accumulator* acc = g.stream.get();
      if (acc == nullptr) {
        gather(g);
        held.Reset();
        held.Add(scratch, g.min, g.max);
        acc = &held;
      }
      const std::int64_t count = acc->Count();
      out.push_back(Row{std::string(key(g)), count, acc->Answers(qs)});
      g.stream.reset();
    }
    std::vector<Group>().swap(groups);
    std::vector<std::unique_ptr<double[]>>().swap(pages);
    std::vector<std::uint32_t>().swap(next);
    std::vector<std::uint32_t>().swap(freeBlocks);
    return out;
  }

  const bool exact;
  const quantile::Stream prototype;  // an empty stream of the groups' bound
  std::vector<Group> groups;
  std::string keys;
  std::vector<std::uint32_t> slots;
  std::vector<std::unique_ptr<double[]>> pages;
  std::vector<std::uint32_t> next;  // by block: the group's next block
  std::vector<std::uint32_t> freeBlocks;
  std::vector<std::uint32_t> fresh;  // of the last chunk taken
  std::vector<double> scratch;
};

GroupTable::GroupTable(bool exact, const quantile::Stream& prototype, unsigned shards) {
  for (unsigned i = 0; i < std::max(shards, 1u); ++i) {
    shards_.push_back(std::make_unique<Shard>(exact, prototype));
  }
  pool_ = std::make_unique<Pool>(shards_.size(), shards_.size() - 1);
}

GroupTable::~GroupTable() = default;

std::optional<std::size_t> GroupTable::Add(const ParsedChunk& chunk, std::size_t most) {
  std::size_t held = 0;
  for (const auto& s : shards_) held += s->groups.size();
  pool_->run([&](std::size_t i) { shards_[i]->add(chunk, i, shards_.size()); });
  std::vector<std::uint32_t> fresh;
  for (const auto& s : shards_) fresh.insert(fresh.end(), s->fresh.begin(), s->fresh.end());
  if (held + fresh.size() <= most) return std::nullopt;
  // The new keys in the order the chunk first saw them.
  std::sort(fresh.begin(), fresh.end());
  return fresh[most - held];
}

std::vector<Row> GroupTable::Rows(const std::vector<double>& qs) {
  std::vector<std::vector<Row>> parts(shards_.size());
  pool_->run([&](std::size_t i) { parts[i] = shards_[i]->rows(qs); });
  std::vector<Row> out = std::move(parts[0]);
  const auto byKey = [](const Row& a, const Row& b) { return a.key < b.key; };
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::vector<Row> merged;
    merged.reserve(out.size() + parts[i].size());
    std::merge(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()),
               std::make_move_iterator(parts[i].begin()), std::make_move_iterator(parts[i].end()),
               std::back_inserter(merged), byKey);
    out = std::move(merged);
    std::vector<Row>().swap(parts[i]);
  }
  return out;
}

}  // namespace quantile_tool
