#include "tools/segments.h"

#include <quantile/combine.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quantile_tool {

// Numbers of one segment, copied from the input, on their way to the thread
// that feeds that segment; reused once fed.
struct Piece {
  std::int64_t segment = 0;
  bool last = false;  // the segment's final numbers
  std::vector<double> values;
};

struct SegmentedStream::Feeders {
  std::mutex mutex;
  std::vector<std::condition_variable> queued;  // per thread: a piece for it, or stop
  std::condition_variable progress;             // a piece fed, or a segment finished
  std::vector<std::deque<Piece*>> queues;       // per thread, in input order
  std::vector<std::unique_ptr<Piece>> pieces;
  std::vector<Piece*> idle;
  // Numbers copied and not yet fed, at most `limit`: room for every thread
  // to hold a whole segment and the next one to be read meanwhile (segment
  // k goes to thread k mod n, so a smaller limit would leave threads idle
  // while one works through a segment), but never more than 16 segments
  // (131 MB), whatever the number of threads asked for.
  std::int64_t inFlight = 0;
  std::int64_t limit;
  std::map<std::int64_t, quantile::Stream> finished;  // segments not yet taken
  std::int64_t nextToTake = 0;
  bool stop = false;
  std::vector<std::thread> threads;

  Feeders(unsigned n, std::int64_t size)
      : queued(n),
        queues(n),
        limit(std::min<std::int64_t>(static_cast<std::int64_t>(n) + 1, 16) * size) {}

  // Copies `values` of `segment` to the thread that feeds it, once they fit
  // in the limit, and moves the segments finished meanwhile (the next ones in
  // order) into `done`.
  void send(std::int64_t segment, bool last, std::span<const double> values,
            std::vector<quantile::Stream>& done) {
    const auto take = static_cast<std::int64_t>(values.size());
    Piece* p;
    {
      std::unique_lock lock(mutex);
      progress.wait(lock, [&] { return inFlight == 0 || inFlight + take <= limit; });
      inFlight += take;
      if (idle.empty()) {
        pieces.push_back(std::make_unique<Piece>());
        p = pieces.back().get();
      } else {
        p = idle.back();
        idle.pop_back();
      }
      takeFinished(done);
    }
    p->segment = segment;
    p->last = last;
    p->values.assign(values.begin(), values.end());
    const std::size_t thread = static_cast<std::size_t>(segment) % queues.size();
    {
      std::lock_guard lock(mutex);
      queues[thread].push_back(p);
    }
    queued[thread].notify_one();
  }

  void feed(unsigned self, const quantile::Stream& prototype) {
    quantile::Stream s = prototype;
    std::int64_t segment = -1;
    while (true) {
      Piece* p;
      {
        std::unique_lock lock(mutex);
        queued[self].wait(lock, [&] { return stop || !queues[self].empty(); });
        if (stop) return;
        p = queues[self].front();
        queues[self].pop_front();
      }
      if (p->segment != segment) {
        s = prototype;
        segment = p->segment;
      }
      s.InsertMany(p->values);
      // A segment's last piece hands its stream over, and the thread starts
      // the next one afresh.
      std::optional<quantile::Stream> done;
      if (p->last) {
        done.emplace(std::move(s));
        s = prototype;
      }
      std::lock_guard lock(mutex);
      if (done) finished.emplace(segment, std::move(*done));
      inFlight -= static_cast<std::int64_t>(p->values.size());
      idle.push_back(p);
      progress.notify_all();
    }
  }

  // Moves the finished segments that come next in order into `out`.
  void takeFinished(std::vector<quantile::Stream>& out) {
    for (auto it = finished.find(nextToTake); it != finished.end();
         it = finished.find(nextToTake)) {
      out.push_back(std::move(it->second));
      finished.erase(it);
      ++nextToTake;
    }
  }
};

SegmentedStream::SegmentedStream(const quantile::Stream& prototype, unsigned threads,
                                 std::int64_t size)
    : prototype_(prototype), size_(size), current_(prototype) {
  if (threads == 0) return;
  feeders_ = std::make_unique<Feeders>(threads, size);
  for (unsigned i = 0; i < threads; ++i) {
    feeders_->threads.emplace_back([this, i] { feeders_->feed(i, prototype_); });
  }
}

SegmentedStream::~SegmentedStream() {
  if (!feeders_) return;
  {
    std::lock_guard lock(feeders_->mutex);
    feeders_->stop = true;
  }
  for (std::condition_variable& c : feeders_->queued) c.notify_all();
  for (std::thread& t : feeders_->threads) t.join();
}

void SegmentedStream::Add(std::span<const double> values) {
  while (!values.empty()) {
    const std::int64_t segment = added_ / size_;
    const std::int64_t room = size_ - added_ % size_;
    const std::size_t take = std::min(values.size(), static_cast<std::size_t>(room));
    const bool last = static_cast<std::int64_t>(take) == room;
    if (!feeders_) {
      current_.InsertMany(values.first(take));
      if (last) keep(std::exchange(current_, prototype_));
    } else {
      std::vector<quantile::Stream> done;
      feeders_->send(segment, last, values.first(take), done);
      for (quantile::Stream& s : done) keep(std::move(s));
    }
    added_ += static_cast<std::int64_t>(take);
    values = values.subspan(take);
  }
}

quantile::Stream SegmentedStream::Finish() {
  const bool open = added_ % size_ != 0;
  if (!feeders_) {
    if (open) keep(std::exchange(current_, prototype_));
  } else {
    Feeders& f = *feeders_;
    const std::int64_t segments = (added_ + size_ - 1) / size_;
    std::vector<quantile::Stream> done;
    // An empty final piece closes the open segment.
    if (open) f.send(segments - 1, /*last=*/true, {}, done);
    while (true) {
      for (quantile::Stream& s : done) keep(std::move(s));
      done.clear();
      {
        std::unique_lock lock(f.mutex);
        f.progress.wait(
            lock, [&] { return f.nextToTake == segments || f.finished.count(f.nextToTake) != 0; });
        if (f.nextToTake == segments) break;
        f.takeFinished(done);
      }
    }
  }
  // One segment (or none) is the stream itself, pending values and all.
  if (result_.empty() && kept_.size() <= 1) {
    return kept_.empty() ? prototype_ : std::move(kept_.front());
  }
  if (!kept_.empty()) combineKept();
  return std::move(result_.front());
}

void SegmentedStream::keep(quantile::Stream segment) {
  kept_.push_back(std::move(segment));
  if (kept_.size() == segmentsPerCombine) combineKept();
}

void SegmentedStream::combineKept() {
  std::vector<quantile::Stream*> streams;
  for (quantile::Stream& s : result_) streams.push_back(&s);
  for (quantile::Stream& s : kept_) streams.push_back(&s);
  // Every segment starts as a copy of prototype_, so all have one bound and
  // Combine gives a stream, compressed under that bound and folded past it
  // only as far as the rollup size limit needs: the chain of combinations
  // of a long input stays in bounded size.
  quantile::Stream combined =
      *quantile::Combine(streams, quantile::CombineOptions{quantile::kRollupSizeLimit});
  kept_.clear();
  result_.clear();
  result_.push_back(std::move(combined));
}

}  // namespace quantile_tool
