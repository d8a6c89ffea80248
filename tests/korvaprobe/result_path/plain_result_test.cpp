// The quick way of plain results against the full decoder: for every input the reader takes, the arbitrator
// queues exactly what it queues for the decoded and qualified message; what the full decoder refuses, the
// reader never takes.

#include "korvaprobe/callback/plain_result.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "korvaprobe/arbitrator.h"
#include "korvaprobe/callback.h"
#include "protobuf_messages/decode.h"
#include "result_path_support.h"

namespace korva::korvaprobe {
namespace {

using ::momo::MomoMessage;
using Wire = std::vector<std::uint8_t>;

constexpr std::string_view kKey = "acme.snmp";

Wire wire_of(const MomoMessage& m) {
  const std::string s = m.SerializeAsString();
  return Wire(s.begin(), s.end());
}

struct Queued {
  std::vector<PackedElement> job;
  std::vector<PackedElement> fast;
};

struct Lanes {
  Lanes() {
    auto [jt, jr] = runtime::make_channel<PackedElement>(8);
    auto [ft, fr] = publisher::make_element_queue(8);
    job_rx.emplace(std::move(jr));
    fast_rx.emplace(std::move(fr));
    arbitrator.emplace(Arbitrator::create(std::move(jt), std::move(ft)));
  }
  Queued take() { return {testing::drain(*job_rx), testing::drain(*fast_rx)}; }

  std::optional<runtime::Receiver<PackedElement>> job_rx;
  std::optional<publisher::ElementReceiver> fast_rx;
  std::optional<Arbitrator> arbitrator;
};

// What the full way queues: decode, qualify, arbitrate.
std::optional<Queued> full_way(const Wire& bytes, std::optional<std::string_view> key) {
  auto decoded = protobuf_messages::decode_momo_message(bytes);
  if (!decoded) return std::nullopt;
  qualify_keys(*decoded, key);
  Lanes lanes;
  (void)lanes.arbitrator->arbitrate(std::move(*decoded));
  return lanes.take();
}

std::optional<Queued> quick_way(const Wire& bytes, std::optional<std::string_view> key) {
  auto plain = callback::read_plain_result(bytes);
  if (!plain) return std::nullopt;
  Lanes lanes;
  EXPECT_TRUE(lanes.arbitrator->arbitrate(*plain, key).ok());
  return lanes.take();
}

// The check result's own way: read alone, arbitrated without a variant.
std::optional<Queued> check_way(const Wire& bytes) {
  auto check = callback::read_check_result(bytes);
  if (!check) return std::nullopt;
  Lanes lanes;
  EXPECT_TRUE(lanes.arbitrator->arbitrate(*check).ok());
  return lanes.take();
}

// A payload whose time came from the clock (timestamp 0 or out of range: now in milliseconds) differs in its
// time alone.
::zephon::JobDataMessage comparable(const PackedElement& element) {
  auto data = testing::job_data_of(element);
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::int64_t timestamp = data.sensor_result().timestamp();
  if (data.has_sensor_result() && timestamp > now_ms - 3600000 && timestamp <= now_ms) {
    data.clear_time();
    data.mutable_sensor_result()->clear_timestamp();
  }
  return data;
}

void expect_same_elements(const std::vector<PackedElement>& quick, const std::vector<PackedElement>& full,
                          const std::string& what) {
  ASSERT_EQ(quick.size(), full.size()) << what;
  for (std::size_t i = 0; i < quick.size(); ++i) {
    EXPECT_EQ(quick[i].job_id, full[i].job_id) << what;
    if (quick[i].payload == full[i].payload) continue;
    EXPECT_EQ(comparable(quick[i]).SerializeAsString(), comparable(full[i]).SerializeAsString()) << what;
  }
}

// The property for one input and key: whatever the reader takes, it queues as the full way does.
// Returns whether the reader took it.
bool check_agrees(const Wire& bytes, std::optional<std::string_view> key, const std::string& what) {
  const auto full = full_way(bytes, key);
  const auto quick = quick_way(bytes, key);
  // The check result's way takes exactly the check results that the plain reader takes, and queues the same.
  const auto plain = callback::read_plain_result(bytes);
  const auto check = check_way(bytes);
  EXPECT_EQ(check.has_value(), plain && std::holds_alternative<callback::CheckResultView>(*plain)) << what;
  if (check && quick) {
    expect_same_elements(check->job, quick->job, what + " (check result way, job data)");
    expect_same_elements(check->fast, quick->fast, what + " (check result way)");
  }
  if (!full) {
    EXPECT_FALSE(quick) << "taken although the full decoder refuses it: " << what;
    return false;
  }
  if (!quick) return false;
  expect_same_elements(quick->job, full->job, what + " (job data)");
  expect_same_elements(quick->fast, full->fast, what + " (fast lane)");
  return true;
}

std::vector<std::pair<std::string, MomoMessage>> typical_results() {
  std::vector<std::pair<std::string, MomoMessage>> out;
  auto add = [&](std::string name) -> MomoMessage& {
    return out.emplace_back(std::move(name), MomoMessage{}).second;
  };
  {
    auto* r = add("full sensor result").mutable_sensorresult();
    r->set_response(3);
    r->set_sensor_id(77);
    r->set_message("#:in and #:out, ü");
    r->set_error_code(-5);
    r->set_change_notification(true);
    r->set_timestamp(1700000000);
    r->add_channel()->set_integerunsigned(42);
    auto* c = r->add_channel();
    c->set_id(-1);
    c->set_integersigned(-9);
    c = r->add_channel();
    c->set_id(300);
    c->set_floatingpoint(2.5);
    r->add_channel()->set_id(4);
    r->add_channel();
  }
  add("empty sensor result").mutable_sensorresult();
  {
    auto* r = add("sensor result, timestamp 0").mutable_sensorresult();
    r->set_sensor_id(128);
    r->set_message("#:");
  }
  {
    auto* r = add("sensor result, invalid timestamp").mutable_sensorresult();
    r->set_sensor_id(std::numeric_limits<std::int32_t>::min());
    r->set_timestamp(kMaxTimestampSeconds + 1);
  }
  {
    auto* r = add("sensor result, timestamps at the bounds").mutable_sensorresult();
    r->set_timestamp(kMinTimestampSeconds);
    r->add_channel()->set_floatingpoint(-0.0);
  }
  {
    auto* r = add("sensor result, a long text").mutable_sensorresult();
    r->set_timestamp(kMaxTimestampSeconds);
    r->set_message(std::string(20000, 'x') + "#:#:#" + std::string(300, 'y'));
  }
  {
    auto* r = add("check result").mutable_checkresult();
    r->set_check_id(-2);
    r->set_success(true);
  }
  {
    auto* r = add("check result, one-byte check id").mutable_checkresult();
    r->set_check_id(21);
    r->set_success(true);
  }
  add("empty check result").mutable_checkresult();
  {
    auto* r = add("persistent data").mutable_persistentdata();
    r->set_sensor_id(9);
    r->set_key("#:state");
    r->set_value("äöü");
  }
  {
    auto* r = add("meta-scan progress").mutable_metaprogress();
    r->set_request_id(4000000000u);
    r->set_sensor_id(12);
    r->set_percent(-1);
    r->set_message("#:scanning");
  }
  return out;
}

TEST(PlainResult, TakesTheTypicalResultsAndQueuesWhatTheFullWayQueues) {
  for (const auto& [name, message] : typical_results()) {
    for (const auto key : {std::optional<std::string_view>(kKey), std::optional<std::string_view>()}) {
      EXPECT_TRUE(check_agrees(wire_of(message), key, name)) << "not taken: " << name;
    }
  }
}

// The arbitrator's lines (trace lines of the routing, the timestamp rule's ERROR) are the same both ways.
TEST(PlainResult, LogsWhatTheFullWayLogs) {
  using Lines = std::vector<
      std::tuple<qel_logger::Level, std::string, std::vector<std::pair<std::string, std::string>>>>;
  auto lines_of = [](auto&& way) {
    testing::CapturedLog log;
    way();
    Lines out;
    for (const auto& e : log.events_of("korvaprobe::arbitrator"))
      out.emplace_back(e.level, e.message, e.fields);
    return out;
  };
  for (const auto& [name, message] : typical_results()) {
    const Wire bytes = wire_of(message);
    const Lines full = lines_of([&] { (void)full_way(bytes, kKey); });
    const Lines quick = lines_of([&] { (void)quick_way(bytes, kKey); });
    EXPECT_FALSE(full.empty()) << name;
    EXPECT_EQ(quick, full) << name;
    if (callback::read_check_result(bytes)) {
      EXPECT_EQ(lines_of([&] { (void)check_way(bytes); }), full) << name;
    }
  }
}

// A check result envelope whose length's first byte (0x86, with its continuation bit) equals the number of
// bytes after it, 134, all of them pairs of a one-byte key and a one-byte value.
Wire long_length_check() {
  Wire bytes{0x5a, 0x86};
  for (int i = 0; i < 67; ++i) bytes.insert(bytes.end(), {0x10, 0x05});
  return bytes;
}

TEST(PlainResult, ReadsOddButValidFormsAsTheFullDecoderDoes) {
  struct Case {
    const char* name;
    Wire bytes;
    bool taken;
  };
  const Case cases[] = {
      // The last value of a repeated scalar or text wins.
      {"repeated sensor id and text",
       {0x2a, 0x0a, 0x10, 0x01, 0x10, 0x02, 0x1a, 0x01, 'a', 0x1a, 0x01, 'b'},
       true},
      // The last member of the channel's oneof wins; the channels stay in their order.
      {"oneof set twice",
       {0x2a, 0x0f, 0x2a, 0x0d, 0x18, 0x05, 0x29, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0x08, 0x01},
       true},
      // A bool of 2 is true; an int32 keeps the low 32 bits of a longer varint.
      {"wide varints", {0x5a, 0x08, 0x18, 0x02, 0x10, 0x87, 0x80, 0x80, 0x80, 0x10}, true},
      {"one-byte values repeated", {0x5a, 0x06, 0x10, 0x05, 0x18, 0x00, 0x10, 0x7f}, true},
      {"success before the check id", {0x5a, 0x04, 0x18, 0x01, 0x10, 0x05}, true},
      {"a value missing", {0x5a, 0x01, 0x10}, false},
      {"a length of two bytes", {0x5a, 0x82, 0x00, 0x10, 0x05}, true},
      {"ten-byte varint",
       {0x5a, 0x0b, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       true},
      // Forms left to the full decoder.
      {"padded key", {0x5a, 0x03, 0x90, 0x00, 0x05}, false},
      {"unknown field", {0x5a, 0x04, 0x10, 0x05, 0x78, 0x01}, false},
      {"kind field twice", {0x5a, 0x02, 0x10, 0x05, 0x5a, 0x02, 0x18, 0x01}, false},
      {"two kinds", {0x5a, 0x02, 0x10, 0x05, 0x2a, 0x02, 0x10, 0x05}, false},
      {"new channel", {0x3a, 0x02, 0x08, 0x01}, false},
      {"empty envelope", {}, false},
      {"wrong wire type", {0x5a, 0x02, 0x15, 0x05}, false},
      // Refused by both.
      {"text not UTF-8", {0x2a, 0x03, 0x1a, 0x01, 0xc3}, false},
      {"body past the end", {0x5a, 0x05, 0x10, 0x05}, false},
      // 0x95 0x18 is one varint (3093); the 0x01 after it is no key.
      {"a one-byte value's continuation bit", {0x5a, 0x04, 0x10, 0x95, 0x18, 0x01}, false},
      {"eleven-byte varint",
       {0x5a, 0x0c, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       false},
      {"truncated channel", {0x2a, 0x03, 0x2a, 0x02, 0x08}, false},
      // A length whose first byte alone equals what follows: 0x86 0x10 is 2054, not 134.
      {"first byte of a long length", long_length_check(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_agrees(c.bytes, kKey, c.name), c.taken) << c.name;
  }
}

// Every check result the full decoder reads from the bytes, or nothing when it reads no check result. The
// reference for the check result's readers.
std::optional<callback::CheckResultView> decoded_check_result(const Wire& bytes) {
  auto decoded = protobuf_messages::decode_momo_message(bytes);
  if (!decoded || decoded->kind_case() != MomoMessage::kCheckResult) return std::nullopt;
  return callback::CheckResultView{decoded->checkresult().check_id(), decoded->checkresult().success()};
}

std::string shown(const Wire& bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += std::to_string(b) + " ";
  return out;
}

// The form a module's encoder writes goes the usual form's way, with its values; the other forms are left to
// the general reader, which reads them as the full decoder does.
TEST(PlainResult, TheEncodersFormIsTheUsualForm) {
  for (const std::int32_t id : {0, 1, 21, 127, 128, 300, -1, INT32_MAX}) {
    for (const bool success : {false, true}) {
      MomoMessage message;
      message.mutable_checkresult()->set_check_id(id);
      message.mutable_checkresult()->set_success(success);
      const Wire bytes = wire_of(message);
      const auto usual = callback::read_usual_check_result(bytes);
      const auto check = callback::read_check_result(bytes);
      const std::string what = std::to_string(id) + (success ? " true" : " false");
      ASSERT_TRUE(check) << what;
      EXPECT_EQ(check->check_id, id) << what;
      EXPECT_EQ(check->success, success) << what;
      if (id < 0 || id > 127) {
        EXPECT_FALSE(usual) << what;
        continue;
      }
      ASSERT_TRUE(usual) << what;
      EXPECT_EQ(usual->check_id, id) << what;
      EXPECT_EQ(usual->success, success) << what;
    }
  }
}

// Every envelope of up to six bytes that starts as a check result, its other bytes drawn from those that
// matter at the usual form's edges (the lengths around the body's, the keys of both fields and of others, an
// unknown field's key, values at the one-byte bounds, continuation bits): what either check result reader
// takes, the full decoder reads as the same check result.
TEST(PlainResult, ShortCheckResultsAreReadAsTheFullDecoderReadsThemOrLeftToIt) {
  constexpr std::uint8_t kBytes[] = {0x00, 0x01, 0x02, 0x04, 0x7f, 0x80, 0x08, 0x10, 0x18, 0x78, 0x90};
  constexpr std::size_t kCount = std::size(kBytes);
  std::size_t usual = 0;
  std::size_t shortest = 0;
  for (std::size_t length = 1; length <= 6; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 1; i < length; ++i) combinations *= kCount;
    for (std::size_t n = 0; n < combinations; ++n) {
      Wire bytes{callback::kCheckResultKey};
      for (std::size_t rest = n, i = 1; i < length; ++i, rest /= kCount)
        bytes.push_back(kBytes[rest % kCount]);
      const auto reference = decoded_check_result(bytes);
      const auto check = callback::read_check_result(bytes);
      if (const auto read = callback::read_short_check_result(bytes)) {
        ++shortest;
        ASSERT_TRUE(reference) << "the shortest forms' reader takes what the full decoder refuses: "
                               << shown(bytes);
        EXPECT_EQ(static_cast<std::int32_t>(read.check_id), reference->check_id) << shown(bytes);
        EXPECT_EQ(read.success, reference->success) << shown(bytes);
      }
      if (const auto read = callback::read_usual_check_result(bytes)) {
        ++usual;
        ASSERT_TRUE(reference) << "the usual form's reader takes what the full decoder refuses: "
                               << shown(bytes);
        EXPECT_EQ(read->check_id, reference->check_id) << shown(bytes);
        EXPECT_EQ(read->success, reference->success) << shown(bytes);
      }
      if (!check) continue;
      ASSERT_TRUE(reference) << "taken although the full decoder refuses it: " << shown(bytes);
      EXPECT_EQ(check->check_id, reference->check_id) << shown(bytes);
      EXPECT_EQ(check->success, reference->success) << shown(bytes);
    }
  }
  // Each of the usual form's shapes went the usual form's way, with every one-byte value drawn (nine): the
  // empty body, the check id alone, success alone, and both in the encoder's order.
  EXPECT_EQ(usual, 1u + 9u + 9u + 9u * 9u);
  // The shortest forms: a check id of 1 to 127 (eight of the values drawn), alone or with success as 1.
  EXPECT_EQ(shortest, 8u + 8u);
}

// The shortest forms are exactly the encoder's for a check id of 1 to 127, and their entries are the bytes
// of the check result's general entry.
TEST(PlainResult, TheShortestFormsAreTheEncodersForOneByteIdsAndKeepTheEntryBytes) {
  for (std::int32_t id = -1; id <= 128; ++id) {
    for (const bool success : {false, true}) {
      MomoMessage message;
      message.mutable_checkresult()->set_check_id(id);
      message.mutable_checkresult()->set_success(success);
      const auto read = callback::read_short_check_result(wire_of(message));
      const std::string what = std::to_string(id) + (success ? " true" : " false");
      if (id < 1 || id > 127) {
        EXPECT_FALSE(read) << what;
        continue;
      }
      ASSERT_TRUE(read) << what;
      EXPECT_EQ(read.check_id, static_cast<std::uint32_t>(id)) << what;
      EXPECT_EQ(read.success, success) << what;
      const callback::CheckEntry general(callback::CheckResultView{id, success});
      const callback::ShortCheckEntry shortest(read);
      ASSERT_EQ(shortest.size(), general.size()) << what;
      Wire expected(general.size() + 4, 0xEE);
      Wire written(general.size() + 4, 0xEE);
      general.write(expected.data());
      shortest.write(written.data());
      EXPECT_EQ(written, expected) << what << ": " << shown(written);
    }
  }
}

// Random damage to typical results: every form the reader still takes must read as the full decoder reads it.
TEST(PlainResult, DamagedInputsAreReadAsTheFullDecoderReadsThemOrLeftToIt) {
  std::mt19937 random(20240501);
  std::size_t taken = 0;
  std::size_t total = 0;
  for (const auto& [name, message] : typical_results()) {
    const Wire original = wire_of(message);
    if (original.size() > 200) continue;
    for (int round = 0; round < 1000; ++round) {
      Wire bytes = original;
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const std::size_t at = random() % bytes.size();
        switch (random() % 4) {
          case 0:
            bytes[at] = static_cast<std::uint8_t>(random());
            break;
          case 1:
            bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
          case 2:
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          default:
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         static_cast<std::uint8_t>(random()));
            break;
        }
      }
      ++total;
      if (check_agrees(bytes, kKey, name + " damaged in round " + std::to_string(round))) ++taken;
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Both sides of the property were exercised.
  EXPECT_GT(taken, total / 20);
  EXPECT_LT(taken, total);
}

}  // namespace
}  // namespace korva::korvaprobe
