#pragma once

// Jobs scanned at fixed times of the UTC day. Each job has one stream of offsets (seconds after midnight
// UTC): from the first offset not before the time of registration to the end of the day's list, then the
// whole list again every day. The scheduler waits on the Timetable beside its other inputs and scans each job
// number it yields.
//
//   Timetable timetable(86400, clock);
//   timetable.register_job(42, {3600, 7200});
//   co_await runtime::select(runtime::when(!timetable.empty(), timetable.on_next()), ...);   // yields 42
//
// Each stream works through its offsets one at a time: the deadline of the following offset is computed when
// the previous one has fired, from the time of that moment, so a late firing never causes catch-up firings.
// An offset equal to the current second of the day is one whole period away. Offsets of a period or more are
// taken modulo the period, so that no deadline is ever already due when it is computed. A stream without
// offsets never fires and is dropped the first time the Timetable is waited on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/clock.h"

namespace korva::scheduler {

class TimetableStream {
 public:
  TimetableStream(std::uint32_t period, std::vector<std::uint32_t> offsets, std::uint32_t start_second);

  // The following offset of the stream's sequence; none when it has no offsets.
  std::optional<std::uint32_t> next_offset();
  const std::vector<std::uint32_t>& offsets() const { return offsets_; }
  std::uint32_t period() const { return period_; }

  // The deadline of the offset in hand, on the monotonic clock; none until it is computed.
  std::optional<runtime::TimePoint> deadline;

 private:
  std::uint32_t period_;
  std::vector<std::uint32_t> offsets_;  // sorted
  std::size_t position_;
  bool first_pass_ = true;
};

class Timetable {
 public:
  // `period`: the length of the repeating cycle in seconds (at least 1); the scheduler's is one day.
  Timetable(std::uint32_t period, const runtime::Clock& clock);

  // Registers the job's offsets, replacing (and dropping) a stream already held for the job.
  void register_job(std::int32_t job, std::vector<std::uint32_t> offsets);
  std::optional<TimetableStream> remove(std::int32_t job);
  void clear() { streams_.clear(); }
  bool empty() const { return streams_.empty(); }
  std::size_t size() const { return streams_.size(); }
  std::uint32_t period() const { return period_; }

  // Select input delivering the number of a job whose time has come; use it with runtime::when(!empty(),
  // ...).
  class NextBranch {
   public:
    using value_type = std::int32_t;
    explicit NextBranch(Timetable* t) : t_(t) {}
    bool enabled() const { return true; }
    bool ready() { return t_->ready(); }
    value_type take() { return t_->take(); }
    void subscribe(const runtime::detail::WaiterPtr& w, const asio::any_io_executor& ex);
    void unsubscribe(const runtime::detail::WaiterPtr&) { wait_.reset(); }

   private:
    Timetable* t_;
    std::unique_ptr<runtime::ClockWait> wait_;
  };
  NextBranch on_next() { return NextBranch(this); }

 private:
  // Computes the deadline of every stream that has none; drops the streams that have ended.
  void arm();
  bool ready();
  std::int32_t take();
  std::optional<runtime::TimePoint> earliest_deadline() const;
  std::uint32_t second_of_day() const;

  std::uint32_t period_;
  const runtime::Clock* clock_;
  std::vector<std::pair<std::int32_t, TimetableStream>> streams_;
};

}  // namespace korva::scheduler
