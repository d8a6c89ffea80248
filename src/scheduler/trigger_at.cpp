/*
 * Turns each job's seconds of the day into deadlines that a select can sleep on. Each check or
 * subscription first runs arm, which gives every stream without a deadline its next one; take then
 * clears the deadline of one due stream, so that the following arm moves it to its next offset.
 * The system clock tells the position within the day, while deadlines are kept and compared on the
 * monotonic clock.
 */
#include "scheduler/trigger_at.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "qel_logger/event.h"
#include "runtime/select.h"

namespace korva::scheduler {

TimetableStream::TimetableStream(std::uint32_t period, std::vector<std::uint32_t> offsets,
                                 std::uint32_t start_second)
    : period_(period), offsets_(std::move(offsets)) {
  // Reduced before sorting, since the reduction can change the order: with a period of 86400, the
  // offsets 90000 and 7200 become 3600 and 7200. A start at second 5000 then begins at position 1.
  for (auto& offset : offsets_) offset %= period_;
  std::sort(offsets_.begin(), offsets_.end());
  position_ = static_cast<std::size_t>(std::lower_bound(offsets_.begin(), offsets_.end(), start_second) -
                                       offsets_.begin());
}

// The first pass may begin mid-list, later ones start at the front: offsets 3600 and 7200 started
// at 5000 yield 7200, 3600, 7200 and so on. A start after the last offset wraps on the first call.
std::optional<std::uint32_t> TimetableStream::next_offset() {
  if (offsets_.empty()) return std::nullopt;
  if (first_pass_ && position_ == offsets_.size()) {
    first_pass_ = false;
    position_ = 0;
  }
  const std::uint32_t offset = offsets_[position_];
  ++position_;
  if (!first_pass_ && position_ == offsets_.size()) position_ = 0;
  return offset;
}

Timetable::Timetable(std::uint32_t period, const runtime::Clock& clock) : period_(period), clock_(&clock) {
  if (period == 0) throw std::invalid_argument("timetable period must be positive");
}

std::uint32_t Timetable::second_of_day() const {
  using namespace std::chrono;
  // Flooring to whole days gives midnight UTC, so 01:00:05 UTC yields 3605.
  const auto now = floor<seconds>(clock_->system_now());
  return static_cast<std::uint32_t>((now - floor<days>(now)).count());
}

void Timetable::register_job(std::int32_t job, std::vector<std::uint32_t> offsets) {
  // The new stream carries no deadline, so replacing a job also discards the deadline it was
  // waiting for.
  TimetableStream stream(period_, std::move(offsets), second_of_day());
  const auto held =
      std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.first == job; });
  if (held != streams_.end()) {
    held->second = std::move(stream);
  } else {
    streams_.emplace_back(job, std::move(stream));
  }
}

std::optional<TimetableStream> Timetable::remove(std::int32_t job) {
  const auto held =
      std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.first == job; });
  if (held == streams_.end()) return std::nullopt;
  std::optional<TimetableStream> removed(std::move(held->second));
  streams_.erase(held);
  return removed;
}

// Safe to repeat: a deadline already set is left alone, so waiting again never postpones a job.
void Timetable::arm() {
  for (std::size_t i = 0; i < streams_.size();) {
    TimetableStream& stream = streams_[i].second;
    if (stream.deadline) {
      ++i;
      continue;
    }
    const auto offset = stream.next_offset();
    if (!offset) {
      // An ended stream: the last one takes its place.
      std::swap(streams_[i], streams_.back());
      streams_.pop_back();
      // The index stays, because the stream swapped into this place has not been looked at yet.
      continue;
    }
    const std::int64_t now = second_of_day();
    const std::int64_t period = period_;
    // At second 5000, offset 7200 is 2200 s away and offset 3600 is 85000 s away. For an equal
    // second the formula would give 0, and a job with a single offset would fire again at once.
    const std::int64_t delay = *offset == now ? period : (period - now + *offset) % period;
    KORVA_TRACE("scheduler::trigger_at", "Next trigger-at deadline", {"delay", std::to_string(delay) + "s"});
    stream.deadline = clock_->now() + std::chrono::seconds(delay);
    ++i;
  }
}

bool Timetable::ready() {
  arm();
  const auto now = clock_->now();
  return std::any_of(streams_.begin(), streams_.end(),
                     [&](const auto& s) { return s.second.deadline && *s.second.deadline <= now; });
}

std::int32_t Timetable::take() {
  const auto now = clock_->now();
  const std::size_t n = streams_.size();
  // A random starting point keeps the front of the list from being favoured when several jobs are
  // due; the others keep their deadlines and are found by the next call.
  const std::size_t start = runtime::detail::random_index(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto& [job, stream] = streams_[(start + k) % n];
    if (stream.deadline && *stream.deadline <= now) {
      stream.deadline.reset();
      return job;
    }
  }
  // Only called after ready() found a stream whose deadline has passed, and time does not go back.
  throw std::logic_error("timetable: no stream is due");
}

std::optional<runtime::TimePoint> Timetable::earliest_deadline() const {
  std::optional<runtime::TimePoint> earliest;
  for (const auto& [job, stream] : streams_) {
    if (stream.deadline && (!earliest || *stream.deadline < *earliest)) earliest = stream.deadline;
  }
  return earliest;
}

void Timetable::NextBranch::subscribe(const runtime::detail::WaiterPtr& w, const asio::any_io_executor& ex) {
  // Streams registered or fired since the last wait have no deadline yet and would be missed
  // without this. If no stream is left, no wake-up is requested.
  t_->arm();
  if (const auto deadline = t_->earliest_deadline()) wait_ = t_->clock_->wake_at(*deadline, w, ex);
}

}  // namespace korva::scheduler
