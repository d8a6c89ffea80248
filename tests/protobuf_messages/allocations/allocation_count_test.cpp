// Each encoder makes exactly one heap allocation, its output, whatever the size of the message; a decode
// makes one per message, text and array of elements. This binary replaces the global operator new to count
// the allocations of the calling thread.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "protobuf_messages/decode.h"
#include "protobuf_messages/encode.h"
#include "protobuf_messages/encode_passes.h"

namespace {

thread_local std::size_t t_allocations = 0;

void* counted(std::size_t size) {
  ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace korva::protobuf_messages {
namespace {

// The encoded bytes of `message` and the number of allocations `encode(message)` made on this thread. A
// first encode, of a copy, lets libprotobuf build its descriptors (once, on first use); the message itself
// is encoded only once, since reading a map through reflection allocates only the first time.
template <class M, class Encode>
std::pair<Bytes, std::size_t> counting(const M& message, Encode&& encode) {
  (void)encode(M(message));
  const std::size_t before = t_allocations;
  Bytes bytes = encode(message);
  return {std::move(bytes), t_allocations - before};
}

// Our bytes parse back into the message they were made from.
template <class M>
void expect_parses_back(const Bytes& bytes, const M& original) {
  M parsed;
  ASSERT_TRUE(parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, original));
}

::zephon::JobDataMessage sensor_result(int channels) {
  ::zephon::JobDataMessage message;
  message.set_time("2024-05-01T12:00:00.500+00:00");
  auto* result = message.mutable_sensor_result();
  result->set_response(1);
  result->set_sensor_id(4711);
  result->set_message("OK");
  result->set_timestamp(1714564800);
  for (int i = 0; i < channels; ++i) {
    auto* channel = result->add_channel();
    channel->set_id(i + 1);
    if (i % 2 == 0) channel->set_integersigned(-i);
    if (i % 2 == 1) channel->set_floatingpoint(0.5 * i);
  }
  return message;
}

::zephon::JobDataMessage meta_result_with_extras() {
  ::zephon::JobDataMessage message;
  auto* meta = message.mutable_meta_result();
  meta->set_request_id(9);
  for (int e = 0; e < 5; ++e) {
    auto* entry = meta->add_entries();
    entry->set_meta_sensor_name("sensor " + std::to_string(e));
    for (int k = 0; k < 10; ++k) (*entry->mutable_meta_data())["key " + std::to_string(k)] = "value";
  }
  for (int t = 0; t < 3; ++t) {
    auto& extra = (*message.mutable_extras())["table " + std::to_string(t)];
    extra.mutable_table()->set_text("cells");
    for (int c = 1; c <= 10; ++c) {
      (*extra.mutable_table()->mutable_cells())[c].mutable_value()->set_integer_value(c);
    }
  }
  auto* tables = message.mutable_new_channels()->mutable_tables();
  for (int r = 1; r <= 10; ++r) (*(*tables)["lookup"].mutable_rows())[r].set_text("row");
  message.mutable_new_channels()->add_channels()->set_name("new");
  return message;
}

TEST(EncodeAllocations, JobDataIsOneAllocation) {
  struct Case {
    const char* name;
    ::zephon::JobDataMessage message;
  };
  const Case cases[] = {
      {"sensor result, 50 channels", sensor_result(50)},
      // More nested bodies than an encode keeps sizes for on its stack.
      {"sensor result, 2000 channels", sensor_result(2000)},
      {"meta result with meta data, extras and tables", meta_result_with_extras()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [bytes, allocations] = counting(c.message, [](const auto& m) { return encode_job_data(m); });
    EXPECT_EQ(allocations, 1u);
    EXPECT_EQ(bytes.size(), bytes.capacity());
    expect_parses_back(bytes, c.message);
    EXPECT_EQ(bytes, encode_message(c.message));
  }
}

TEST(EncodeAllocations, SensorResultPastTheRecordedSizesHasLibprotobufsBytes) {
  const auto message = sensor_result(static_cast<int>(kRecordedSizes) + 100);
  const Bytes bytes = encode_job_data(message);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), message.SerializeAsString());
}

TEST(EncodeAllocations, ModulesReplyIsOneAllocation) {
  ::zephon::ModulesReply reply;
  for (int i = 0; i < 30; ++i) (*reply.mutable_modules())["vendor.module_" + std::to_string(i)] = 1000 + i;
  const auto [bytes, allocations] = counting(reply, [](const auto& m) { return encode_modules_reply(m); });
  EXPECT_EQ(allocations, 1u);
  expect_parses_back(bytes, reply);
}

::zephon::ModuleInformationReply module_information(int entries_per_map) {
  ::zephon::ModuleInformationReply reply;
  auto* mim = reply.mutable_mim();
  mim->set_revision(3);
  mim->mutable_meta_data()->set_name("ping");
  for (int i = 0; i < entries_per_map; ++i) {
    const std::string key = "entry_" + std::to_string(i);
    auto* item = (*mim->mutable_groups())[key].add_items();
    item->mutable_setting()->set_name(key);
    item->mutable_setting()->mutable_text()->set_maxlength(64);
    (*mim->mutable_sections())[key].add_groups(key);
    (*mim->mutable_sensors())[key].add_family(i);
    (*mim->mutable_work())[key].set_do_work("scan");
    (*mim->mutable_meta_scans())[key].set_name(key);
    (*(*mim->mutable_text())[key].mutable_translation())["hello"].set_display("Hello");
    (*mim->mutable_lookups())[key].add_lookup_values()->set_value(-i - 1);
    (*mim->mutable_checks())[key].set_name(key);
    (*(*mim->mutable_parametrized_checks())[key].mutable_settings())["host"] = key;
  }
  return reply;
}

TEST(EncodeAllocations, ModuleInformationIsOneAllocation) {
  for (int entries : {1, 7, 60}) {
    SCOPED_TRACE(entries);
    const auto reply = module_information(entries);
    const auto [bytes, allocations] =
        counting(reply, [](const auto& m) { return encode_module_information(m); });
    EXPECT_EQ(allocations, 1u);
    expect_parses_back(bytes, reply);
  }
}

// Every map of the protocol is read from its generated message, none through reflection (which allocates
// a repeated copy of the map).
TEST(EncodeAllocations, EveryMapIsReadDirectly) {
  int maps = 0;
  for (const auto* file :
       {::zephon::JobDataMessage::descriptor()->file(), ::momo::MomoMessage::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* type = file->message_type(i);
      for (int f = 0; f < type->field_count(); ++f) {
        if (!type->field(f)->is_map()) continue;
        ++maps;
        EXPECT_TRUE(reads_map_directly(type->field(f))) << type->field(f)->full_name();
      }
    }
  }
  EXPECT_EQ(maps, 21);
}

// The array of a repeated field is made once for all its elements, where libprotobuf's own parse grows it
// step by step.
TEST(DecodeAllocations, OneArrayForAllElements) {
  for (int channels : {2, 10, 50}) {
    SCOPED_TRACE(channels);
    ::momo::MomoMessage envelope;
    *envelope.mutable_sensorresult() = sensor_result(channels).sensor_result();
    const std::string bytes = envelope.SerializeAsString();
    (void)decode_momo_message(as_bytes(bytes));  // the decode rules are built on first use
    std::size_t before = t_allocations;
    auto decoded = decode_momo_message(as_bytes(bytes));
    const std::size_t ours = t_allocations - before;
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->SerializeAsString(), bytes);
    // The result, its text, the array of channels and each channel.
    EXPECT_EQ(ours, 3u + static_cast<std::size_t>(channels));
    before = t_allocations;
    ::momo::MomoMessage parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_LT(ours, t_allocations - before);
  }
}

}  // namespace
}  // namespace korva::protobuf_messages
