// Heap allocations of the module callback per plain result: the payload itself, plus the publisher channel's
// queue storage now and then. This binary counts every operator new of the calling thread and sets the
// process-wide ARBITRATOR once.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "korvaprobe/arbitrator.h"
#include "korvaprobe/callback.h"
#include "result_path_support.h"

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korva::korvaprobe {
namespace {

using ::momo::MomoMessage;

constexpr std::size_t kCalls = 256;

struct Lanes {
  std::optional<runtime::Receiver<PackedElement>> job_rx;
  std::optional<publisher::ElementReceiver> fast_rx;
};

Lanes& lanes() {
  static Lanes* l = [] {
    auto* out = new Lanes;
    auto [jt, jr] = runtime::make_channel<PackedElement>(2 * kCalls);
    auto [ft, fr] = publisher::make_element_queue(2 * kCalls);
    out->job_rx.emplace(std::move(jr));
    out->fast_rx.emplace(std::move(fr));
    MODULE_KEYS.push("acme.snmp");
    ARBITRATOR.set(Arbitrator::create(std::move(jt), std::move(ft)));
    return out;
  }();
  return *l;
}

// Allocations of `kCalls` calls with the message, after one call that warms the caches along the way.
std::size_t allocations_of(const MomoMessage& message) {
  const std::string bytes = message.SerializeAsString();
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  momo_callback(0, data, bytes.size());
  t_allocations = 0;
  t_counting = true;
  for (std::size_t i = 0; i < kCalls; ++i) momo_callback(0, data, bytes.size());
  t_counting = false;
  const std::size_t queued = testing::drain(*lanes().job_rx).size() + testing::drain(*lanes().fast_rx).size();
  EXPECT_EQ(queued, kCalls + 1);
  return t_allocations;
}

TEST(CallbackAllocations, OnePerPlainResult) {
  lanes();
  std::vector<std::pair<const char*, MomoMessage>> cases;
  {
    MomoMessage m;
    auto* r = m.mutable_sensorresult();
    r->set_sensor_id(9);
    r->set_message("scan ok #:ping, a text longer than any inline string buffer");
    r->set_timestamp(1700000000);
    r->add_channel()->set_integerunsigned(42);
    r->add_channel()->set_floatingpoint(0.5);
    cases.emplace_back("sensor result", m);
    r->set_timestamp(0);
    cases.emplace_back("sensor result timed by the clock", m);
  }
  {
    MomoMessage m;
    m.mutable_checkresult()->set_check_id(21);
    m.mutable_checkresult()->set_success(true);
    cases.emplace_back("check result", m);
  }
  {
    MomoMessage m;
    m.mutable_persistentdata()->set_key("#:state");
    m.mutable_persistentdata()->set_value("a value longer than any inline string buffer");
    cases.emplace_back("persistent data", m);
  }
  {
    MomoMessage m;
    m.mutable_metaprogress()->set_percent(50);
    m.mutable_metaprogress()->set_message("a message longer than any inline string buffer");
    cases.emplace_back("meta-scan progress", m);
  }
  for (const auto& [name, message] : cases) {
    // The payload of each result, and the channel's queue taking a block for every few elements.
    EXPECT_LE(allocations_of(message), kCalls + kCalls / 8) << name;
  }
}

}  // namespace
}  // namespace korva::korvaprobe
