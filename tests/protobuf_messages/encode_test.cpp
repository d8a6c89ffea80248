/*
 * Pins down the wire bytes that the protobuf encoders produce, mostly by filling a message,
 * encoding it and comparing the result with bytes written out by hand. Larger messages are instead
 * decoded again, or encoded along two paths whose results must agree. The rules under test recur
 * throughout: a plain field holding its default takes no bytes, a submessage or variant that is
 * set is written even when empty, and map entries drop a default key or value. Map iteration order
 * is not fixed in protobuf, so tests that put several entries in one map compare sizes or parsed
 * content rather than bytes.
 */
#include "protobuf_messages/encode.h"

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "protobuf_messages/decode.h"
#include "protobuf_messages/instance_request.h"
#include "wire_builder.h"

namespace korva::protobuf_messages {
namespace {

using testing::Wire;

// Takes the length from the view, so a literal contributes its characters without the terminating
// NUL.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins byte runs in argument order, which lets an expectation keep tags and lengths as hex while
// a long string or an already encoded payload is spliced in between.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ------------------------------------------------------------------------------------------------------------
// Replies and heartbeat

TEST(Replies, HeartbeatBytes) {
  // The id has 36 characters, hence the length byte 0x24. The total is 2 + 36 for the id and 2 + 2
  // for the versions, which makes 42.
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  ::zephon::Heartbeat heartbeat;
  heartbeat.set_probe_id(id);
  heartbeat.set_lowest_protocol_version(3);
  heartbeat.set_highest_protocol_version(5);
  const Bytes bytes = encode_heartbeat(heartbeat);
  EXPECT_EQ(bytes, concat({{0x0A, 0x24}, text_bytes(id), {0x10, 0x03, 0x18, 0x05}}));
  EXPECT_EQ(bytes.size(), 42u);
  // Capacity is checked beside size because a buffer that grew while being written could end with
  // spare room; equality demands an allocation of exactly the encoded length.
  EXPECT_EQ(bytes.capacity(), 42u);
}

TEST(Replies, ProbeInfoReplyLeavesOutDefaults) {
  ::zephon::ProbeInfoReply reply;
  reply.set_probe_id("p");
  reply.set_access_key_proof(1);
  // The explicit length 2 is needed because the second byte is NUL; built from the bare literal,
  // the string would stop after 0x30.
  reply.set_public_key(std::string("\x30\x00", 2));
  EXPECT_EQ(encode_probe_info_reply(reply), (Bytes{0x12, 0x01, 'p', 0x20, 0x01, 0x2A, 0x02, 0x30, 0x00}));
}

TEST(Replies, JobReplyBytes) {
  ::zephon::CreateJobReply create_ok;
  // Calling the mutable accessor is enough to select the variant. An empty ok is therefore written
  // as tag and zero length, which differs from a reply with no variant set, whose encoding is
  // empty.
  create_ok.mutable_ok();
  EXPECT_EQ(encode_create_job_reply(create_ok), (Bytes{0x0A, 0x00}));
  ::zephon::CreateJobReply create_error;
  create_error.mutable_error()->set_message("x");
  create_error.mutable_error()->set_code(2);
  EXPECT_EQ(encode_create_job_reply(create_error), (Bytes{0x12, 0x05, 0x0A, 0x01, 0x78, 0x10, 0x02}));
  EXPECT_EQ(encode_create_job_reply({}), Bytes{});

  ::zephon::DeleteJobReply delete_ok;
  delete_ok.mutable_ok();
  EXPECT_EQ(encode_delete_job_reply(delete_ok), (Bytes{0x0A, 0x00}));
  ::zephon::DeleteJobReply delete_error;
  delete_error.mutable_error();
  EXPECT_EQ(encode_delete_job_reply(delete_error), (Bytes{0x12, 0x00}));
  EXPECT_EQ(encode_delete_job_reply({}), Bytes{});

  ::zephon::TriggerJobReply trigger_ok;
  trigger_ok.mutable_ok();
  EXPECT_EQ(encode_trigger_job_reply(trigger_ok), (Bytes{0x0A, 0x00}));
  ::zephon::TriggerJobReply trigger_error;
  // A code of 0 is the default and adds nothing, so the error body stays empty. The error has tag
  // 3 here (0x1A), whereas the create and delete replies use tag 2 (0x12).
  trigger_error.mutable_error()->set_code(0);
  EXPECT_EQ(encode_trigger_job_reply(trigger_error), (Bytes{0x1A, 0x00}));
}

TEST(Replies, ModulesReplyBytes) {
  ::zephon::ModulesReply reply;
  EXPECT_EQ(encode_modules_reply(reply), Bytes{});
  (*reply.mutable_modules())["a.b"] = 7;
  // A map entry is a nested record with the key as field 1 and the value as field 2. Key "a.b"
  // takes 2 + 3 bytes and the value 7 takes 2, so the entry length is 7; with value 0 it drops to
  // 5.
  EXPECT_EQ(encode_modules_reply(reply), (Bytes{0x0A, 0x07, 0x0A, 0x03, 0x61, 0x2E, 0x62, 0x10, 0x07}));
  (*reply.mutable_modules())["a.b"] = 0;
  EXPECT_EQ(encode_modules_reply(reply), (Bytes{0x0A, 0x05, 0x0A, 0x03, 0x61, 0x2E, 0x62}));
}

TEST(Replies, ModuleInformationBytes) {
  ::zephon::ModuleInformationReply reply;
  EXPECT_EQ(encode_module_information(reply), Bytes{});
  reply.mutable_mim();
  EXPECT_EQ(encode_module_information(reply), (Bytes{0x0A, 0x00}));

  // An empty SensorInformation value leaves only the key in its entry.
  (*reply.mutable_mim()->mutable_sensors())["s"];
  EXPECT_EQ(encode_module_information(reply), (Bytes{0x0A, 0x05, 0x32, 0x03, 0x0A, 0x01, 's'}));

  ::momo::SensorInformation sensor;
  sensor.set_pre_meta_section("p");
  // Tag 100 with wire type 2 is 100 * 8 + 2 = 802, which as a varint becomes 0xA2 0x06.
  EXPECT_EQ(encode_message(sensor), (Bytes{0xA2, 0x06, 0x01, 'p'}));
  sensor.set_recommended_interval(1);
  sensor.set_minimum_interval(-1);
  // Fields come out in tag order (7, 15, 100), not in the order they were set. The -1 is
  // sign-extended to 64 bits, so its varint takes ten bytes.
  EXPECT_EQ(encode_message(sensor), (Bytes{0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                                           0x78, 0x01, 0xA2, 0x06, 0x01, 'p'}));
}

TEST(Replies, SettingKindAfterTagSixAndFlagsPacked) {
  ::momo::Setting setting;
  setting.mutable_information();
  EXPECT_EQ(encode_message(setting), (Bytes{0xA2, 0x06, 0x00}));
  // Selecting internal replaces information, since both belong to one variant; that is why the
  // 0xA2 0x06 record is gone from the next expectation.
  setting.mutable_internal()->set_field("f");
  setting.set_max_length_in_metascan_table(2);
  setting.add_flags(1);
  setting.add_flags(-1);
  // The packed flags hold one byte for 1 and ten for -1, so the run length is 11 (0x0B). The
  // internal kind has tag 1000: 1000 * 8 + 2 = 8002, written as 0xC2 0x3E, and it follows tag 6.
  EXPECT_EQ(encode_message(setting), (Bytes{0x2A, 0x0B, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0x01, 0x30, 0x02, 0xC2, 0x3E, 0x03, 0x0A, 0x01, 'f'}));
  ::momo::SettingKindOAuth oauth;
  oauth.mutable_microsoft365();
  EXPECT_EQ(encode_message(oauth), (Bytes{0x0A, 0x00}));
}

TEST(Replies, DefaultMapValuesAreLeftOut) {
  ::momo::ModuleInformationMessage mim;
  (*mim.mutable_groups())[""];
  (*mim.mutable_sections())["s"].add_flags(0);  // a packed run of one zero is not the default
  // The group entry has an empty key and an empty value, yet the entry itself stays as 0x22 0x00.
  // Dropping it would lose a map element on decoding.
  EXPECT_EQ(encode_message(mim),
            (Bytes{0x22, 0x00, 0x2A, 0x08, 0x0A, 0x01, 's', 0x12, 0x03, 0x22, 0x01, 0x00}));
  ::momo::Language language;
  (*language.mutable_translation())["k"].set_translate(true);
  EXPECT_EQ(encode_message(language), (Bytes{0x0A, 0x07, 0x0A, 0x01, 'k', 0x12, 0x02, 0x18, 0x01}));
}

TEST(Replies, ModuleInformationRoundTrip) {
  ::momo::MomoMessage envelope;
  auto* mim = envelope.mutable_moduleinformation();
  // The values are picked to strain the encoding: the largest unsigned 64-bit number, the smallest
  // signed one, a negative packed element and an infinite double.
  mim->set_revision(UINT64_MAX);
  mim->mutable_meta_data()->set_vendor("acme");
  mim->mutable_meta_data()->set_name("ping");
  auto& sensor = (*mim->mutable_sensors())["ping"];
  sensor.set_name("ping");
  sensor.add_flag(9);
  sensor.add_family(-3);
  sensor.mutable_settings()->add_sections("main");
  auto& group = (*mim->mutable_groups())["g"];
  auto* item = group.add_items();
  auto* selection = item->mutable_setting()->mutable_selection();
  selection->add_options()->set_display("one");
  item->mutable_setting()->set_name("choice");
  auto* bound = group.add_items()->mutable_setting()->mutable_floatingpoint();
  bound->set_minimum(std::numeric_limits<double>::infinity());
  auto& lookup = (*mim->mutable_lookups())["l"];
  lookup.add_lookup_values()->set_value(INT64_MIN);
  (*(*mim->mutable_text())["en"].mutable_translation())["hello"].set_display("Hello");
  (*(*mim->mutable_parametrized_checks())["pc"].mutable_settings())["k"] = "v";

  const Bytes bytes = encode_message(envelope);
  // The length calculation and the writer must agree, because nested records carry their length
  // ahead of their content.
  EXPECT_EQ(bytes.size(), encoded_len(envelope));
  auto decoded = decode_momo_message(bytes);
  ASSERT_TRUE(decoded);
  // Both sides are serialized by the protobuf library, so this compares content and not the
  // encoder's own layout. It can compare strings because each map filled above holds a single
  // entry, leaving no order to vary.
  EXPECT_EQ(decoded->SerializeAsString(), envelope.SerializeAsString());

  ::zephon::ModuleInformationReply reply;
  *reply.mutable_mim() = *mim;
  const Bytes reply_bytes = encode_module_information(reply);
  const Bytes mim_bytes = encode_message(*mim);
  // The expectation below writes the length prefix as two varint bytes, which is right only for
  // lengths from 128 to 16383. A length of 300, for instance, gives 0xAC (low seven bits plus the
  // continuation bit) and then 0x02.
  ASSERT_GT(mim_bytes.size(), 127u);
  EXPECT_EQ(reply_bytes, concat({{0x0A, static_cast<std::uint8_t>(mim_bytes.size() | 0x80),
                                  static_cast<std::uint8_t>(mim_bytes.size() >> 7)},
                                 mim_bytes}));
}

// A message made at run time has no generated maps to read; its maps go through reflection and give the
// same message.
TEST(Replies, MapsOfARunTimeMessageGoThroughReflection) {
  ::momo::ModuleInformationMessage mim;
  (*mim.mutable_sensors())["ping"].set_name("ping");
  (*mim.mutable_sensors())["port"].add_family(-3);
  (*mim.mutable_groups())[""];
  (*(*mim.mutable_text())["en"].mutable_translation())["hello"].set_display("Hello");
  (*(*mim.mutable_parametrized_checks())["pc"].mutable_settings())["k"] = "v";
  // The factory owns the prototype and type data of the messages it creates, so it has to outlive
  // them. Declaring it before run_time ensures that, as locals are destroyed in reverse order.
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> run_time(factory.GetPrototype(mim.GetDescriptor())->New());
  run_time->CopyFrom(mim);
  const Bytes bytes = encode_message(*run_time);
  // Sizes are compared instead of bytes because the sensors map has two entries, which the two
  // paths may visit in different orders. The parsed message below then confirms the content.
  EXPECT_EQ(bytes.size(), encode_message(mim).size());
  ::momo::ModuleInformationMessage parsed;
  ASSERT_TRUE(parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, mim));
}

// ------------------------------------------------------------------------------------------------------------
// Result payloads and packed batches

::zephon::JobDataMessage creation_failure(std::int32_t job) {
  ::zephon::JobDataMessage message;
  // Tests derive their payloads from this one result and vary the job id, which goes into the
  // sensor id field. A job of 0 therefore makes the payload shorter, since that field is then left
  // out.
  auto* result = message.mutable_sensor_result();
  result->set_response(2);
  result->set_sensor_id(job);
  result->set_message("Sensor creation failed");
  result->set_error_code(103);
  return message;
}

TEST(JobData, FailurePayloadAndItsBatchEntry) {
  const Bytes payload = encode_momo_source_message(creation_failure(1234));
  // 1234 is 9 * 128 + 82, so its varint is 0xD2 0x09. The body adds up to 2 + 3 + 2 + 22 + 2 = 31
  // (0x1F), and tag and length bring the payload to 33.
  EXPECT_EQ(payload, concat({{0x1A, 0x1F, 0x08, 0x02, 0x10, 0xD2, 0x09, 0x1A, 0x16},
                             text_bytes("Sensor creation failed"),
                             {0x20, 0x67}}));
  EXPECT_EQ(payload.size(), 33u);
  const std::vector<PackedElement> elements{{1234, payload}};
  const Bytes batch = encode_packed_batch(elements);
  // The entry holds 3 bytes of job id, 2 of payload tag and length and the 33 payload bytes: 38,
  // or 0x26. Its own tag and length make 40.
  EXPECT_EQ(batch, concat({{0x0A, 0x26, 0x08, 0xD2, 0x09, 0x12, 0x21}, payload}));
  EXPECT_EQ(batch.size(), 40u);
}

TEST(JobData, CheckResultPayloadAndEntry) {
  ::zephon::JobDataMessage message;
  message.mutable_check_result()->set_check_id(7);
  message.mutable_check_result()->set_success(true);
  const Bytes payload = encode_job_data(message);
  EXPECT_EQ(payload, (Bytes{0x2A, 0x04, 0x10, 0x07, 0x18, 0x01}));
  const std::vector<PackedElement> elements{{7, payload}};
  EXPECT_EQ(encode_packed_batch(elements), concat({{0x0A, 0x0A, 0x08, 0x07, 0x12, 0x06}, payload}));

  ::zephon::JobDataMessage empty_check;
  empty_check.mutable_check_result();
  // A check result that is present but blank still produces a record, so the receiver can tell
  // which variant was chosen.
  EXPECT_EQ(encode_job_data(empty_check), (Bytes{0x2A, 0x00}));
}

TEST(JobData, EmptyMessagesAndNewChannels) {
  EXPECT_EQ(encode_job_data({}), Bytes{});
  ::zephon::JobDataMessage channels;
  channels.mutable_new_channels();
  EXPECT_EQ(encode_job_data(channels), (Bytes{0x32, 0x00}));
  // An element added to the list makes the nested lengths grow from the inside out: 2 bytes of
  // sensor id, then 4 bytes for the channel record, inside the new_channels record.
  channels.mutable_new_channels()->add_channels()->set_sensor_id(1);
  EXPECT_EQ(encode_job_data(channels), (Bytes{0x32, 0x04, 0x12, 0x02, 0x08, 0x01}));
}

TEST(JobData, ResultVariantComesBeforeNewChannels) {
  ::zephon::JobDataMessage message;
  message.set_time("t");
  message.mutable_meta_progress()->set_percent(5);
  message.mutable_new_channels();
  // The variant is written at a fixed place ahead of new_channels. Meta progress has tag 8 (0x42)
  // and still precedes tag 6 (0x32), so this message does not come out in plain tag order.
  EXPECT_EQ(encode_job_data(message), (Bytes{0x0A, 0x01, 't', 0x42, 0x02, 0x18, 0x05, 0x32, 0x00}));
}

TEST(JobData, FactorIsWrittenUnlessItComparesEqualToZero) {
  // The encoder the probe sends results with, not the descriptor walk.
  const auto factor_bytes = [](double factor) {
    ::zephon::JobDataMessage message;
    message.mutable_new_channels()->add_channels()->set_factor(factor);
    return encode_job_data(message);
  };
  // Negative zero compares equal to 0.0 although its sign bit is set, so a test on the bit pattern
  // would give a different result here. The channel record itself remains, with length 0.
  EXPECT_EQ(factor_bytes(-0.0), (Bytes{0x32, 0x02, 0x12, 0x00})) << "a negative zero is left out";
  EXPECT_EQ(factor_bytes(0.0), (Bytes{0x32, 0x02, 0x12, 0x00}));
  EXPECT_EQ(factor_bytes(1.5),
            (Bytes{0x32, 0x0C, 0x12, 0x0A, 0xA1, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}));
  const Bytes nan = factor_bytes(std::numeric_limits<double>::quiet_NaN());
  ASSERT_EQ(nan.size(), 14u) << "a NaN is written";
  // Only the two tag bytes (tag 20, wire type 1) are compared, so the test does not depend on
  // which bit pattern the NaN carries.
  EXPECT_EQ((Bytes{nan[4], nan[5]}), (Bytes{0xA1, 0x01}));
}

TEST(JobData, MetaDataEntriesLeaveAnEmptyKeyOrValueOut) {
  const auto entry_bytes = [](const std::string& key, const std::string& value) {
    ::zephon::JobDataMessage message;
    (*message.mutable_meta_result()->add_entries()->mutable_meta_data())[key] = value;
    return encode_job_data(message);
  };
  // meta_result (4), entries (5), meta_data (1), then the entry record.
  EXPECT_EQ(entry_bytes("k", ""), (Bytes{0x22, 0x07, 0x2A, 0x05, 0x0A, 0x03, 0x0A, 0x01, 'k'}));
  // Key and value are dropped independently of each other: without a key the entry starts directly
  // with the value's tag 0x12.
  EXPECT_EQ(entry_bytes("", "v"), (Bytes{0x22, 0x07, 0x2A, 0x05, 0x0A, 0x03, 0x12, 0x01, 'v'}));
  EXPECT_EQ(entry_bytes("", ""), (Bytes{0x22, 0x04, 0x2A, 0x02, 0x0A, 0x00}));
  EXPECT_EQ(entry_bytes("k", "v"),
            (Bytes{0x22, 0x0A, 0x2A, 0x08, 0x0A, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 'v'}));
}

TEST(JobData, ExtrasAndTablesLeaveDefaultValuesOut) {
  ::zephon::JobDataMessage message;
  (*message.mutable_extras())["e"];
  EXPECT_EQ(encode_job_data(message), (Bytes{0x12, 0x03, 0x0A, 0x01, 'e'}));
  message.Clear();
  (*message.mutable_new_channels()->mutable_tables())["t"];
  EXPECT_EQ(encode_job_data(message), (Bytes{0x32, 0x05, 0x0A, 0x03, 0x0A, 0x01, 't'}));

  ::zephon::ExtraTable table;
  (*table.mutable_cells())[0].mutable_value();
  // The cell key 0 is a default and vanishes, while the value stays because its inner value
  // message is present, even though that is empty.
  EXPECT_EQ(encode_message(table), (Bytes{0x12, 0x04, 0x12, 0x02, 0x0A, 0x00}));
  ::zephon::NumberTable rows;
  (*rows.mutable_rows())[-1];
  EXPECT_EQ(encode_message(rows),
            (Bytes{0x0A, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ::zephon::TypedValue zero;
  zero.set_integer_value(0);
  // A number set inside a variant is written even when it is 0, because its tag tells the reader
  // which kind of value was chosen.
  EXPECT_EQ(encode_message(zero), (Bytes{0x10, 0x00}));
  ::zephon::ExtraStatus ok;
  ok.mutable_ok();
  EXPECT_EQ(encode_message(ok), (Bytes{0x0A, 0x00}));
}

TEST(Results, ChannelValues) {
  ::momo::SensorResultMessage result;
  result.add_channel();
  // List elements are kept when blank; leaving one out would change the number of channels and
  // shift the ones after it.
  EXPECT_EQ(encode_message(result), (Bytes{0x2A, 0x00}));
  ::momo::ChannelInfo zero;
  zero.set_integersigned(0);
  EXPECT_EQ(encode_message(zero), (Bytes{0x18, 0x00}));
  zero.set_floatingpoint(0.0);
  // Setting the floating value replaces the signed one, so the 0x18 record disappears. The zero
  // double is written in full, unlike the factor of a new channel, which is a plain field.
  EXPECT_EQ(encode_message(zero), (Bytes{0x29, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Results, SignedAndUnsignedVarints) {
  ::momo::PersistentDataMessage persistent;
  persistent.set_sensor_id(-1);
  EXPECT_EQ(encode_message(persistent),
            (Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ::momo::MetaProgressMessage progress;
  progress.set_request_id(4294967295u);
  // An unsigned 32-bit value is not sign-extended, so even the maximum needs no more than five
  // varint bytes, while the signed -1 above takes ten.
  EXPECT_EQ(encode_message(progress), (Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  ::momo::SensorResultMessage stamp;
  stamp.set_timestamp(-1);
  EXPECT_EQ(encode_message(stamp).size(), 11u);
  stamp.set_timestamp(0);
  EXPECT_EQ(encode_message(stamp), Bytes{});
  ::momo::CheckResultMessage check;
  EXPECT_EQ(encode_message(check), Bytes{});
}

TEST(Results, MetaDataEntries) {
  ::momo::MetaResultEntry entry;
  (*entry.mutable_meta_data())[""] = "";
  entry.set_meta_sensor_name("n");
  EXPECT_EQ(encode_message(entry), (Bytes{0x0A, 0x00, 0x12, 0x01, 'n'}));
}

TEST(NewChannel, Bytes) {
  ::momo::NewChannelMessage channel;
  EXPECT_EQ(encode_message(channel), Bytes{});
  channel.mutable_unit_info();
  EXPECT_EQ(encode_message(channel), (Bytes{0x32, 0x00}));
  // Removing the unit info first keeps its empty record out of the factor checks that follow.
  channel.clear_unit_info();
  channel.set_factor(-0.0);
  EXPECT_EQ(encode_message(channel), Bytes{});
  channel.set_factor(1.5);
  EXPECT_EQ(encode_message(channel), (Bytes{0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
  channel.set_factor(std::nan(""));
  EXPECT_EQ(encode_message(channel).size(), 10u);
  channel.set_factor(0);
  channel.set_sensor_id(-1);
  channel.set_value_lookup_is_external(true);
  // The factor has been set back to 0 and so leaves no bytes between sensor id (tag 1) and the
  // external lookup flag (tag 22, 0xB0 0x01).
  EXPECT_EQ(encode_message(channel),
            (Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xB0, 0x01, 0x01}));
}

TEST(NewChannel, RoundTripThroughTheEnvelope) {
  ::momo::MomoMessage envelope;
  auto* channel = envelope.mutable_newchannel();
  channel->set_sensor_id(4);
  channel->set_name("load");
  channel->set_limit_max_error("9.5");
  channel->set_decimal_mode(-2);
  channel->set_factor(0.25);
  channel->mutable_unit_info()->set_custom_unit("ms");
  auto decoded = decode_momo_message(encode_message(envelope));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->SerializeAsString(), envelope.SerializeAsString());
}

TEST(PackedBatch, EntrySizesAndFieldsLeftOut) {
  // The span type is spelled out to choose the overload for elements, since the function also
  // accepts a PackedBatch message.
  EXPECT_EQ(encode_packed_batch(std::span<const PackedElement>{}), Bytes{});
  const std::vector<PackedElement> defaults{{0, {}}};
  // An entry with job id 0 and no payload still appears as an empty record, so the entry count
  // survives.
  EXPECT_EQ(encode_packed_batch(defaults), (Bytes{0x0A, 0x00}));
  const std::vector<PackedElement> negative{{-1, {}}};
  EXPECT_EQ(encode_packed_batch(negative),
            (Bytes{0x0A, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  const std::vector<PackedElement> same_job{{5, {0xAA}}, {5, {0xBB}}};
  // Entries are not merged by job id: two results for job 5 stay separate and in order.
  EXPECT_EQ(encode_packed_batch(same_job),
            (Bytes{0x0A, 0x05, 0x08, 0x05, 0x12, 0x01, 0xAA, 0x0A, 0x05, 0x08, 0x05, 0x12, 0x01, 0xBB}));

  // Overhead per entry: 9 bytes when the job id and the payload size lie in 128..16383.
  const std::vector<PackedElement> medium{{200, Bytes(300, 0x01)}};
  // Job 200 takes 3 bytes and so do the payload's tag and length, which gives 306 bytes inside the
  // entry; the entry's own tag and two-byte length add the last 3.
  EXPECT_EQ(encode_packed_batch(medium).size(), 300u + 9u);
  const std::vector<PackedElement> mebibyte{{-1, Bytes(1 << 20, 0x02)}};
  // The worst job id takes 1 + 10 bytes. The payload length and the entry length each need three
  // varint bytes plus a tag, so the overhead is 11 + 4 + 4 = 19.
  EXPECT_EQ(encode_packed_batch(mebibyte).size(), (1u << 20) + 19u);
}

TEST(PackedBatch, ElementsAndMessageGiveTheSameBytes) {
  std::vector<PackedElement> elements;
  ::zephon::PackedBatch batch;
  // The ids cover a default that is left out, one-byte varints up to their limit of 127, a
  // two-byte varint and a negative ten-byte one. Job 300 also gets an empty payload.
  for (std::int32_t job : {0, 1, -7, 300, 127}) {
    Bytes payload = encode_job_data(creation_failure(job));
    if (job == 300) payload.clear();
    auto* entry = batch.add_entries();
    entry->set_job_id(job);
    // The message takes its copy before the payload is moved into elements; in the other order it
    // would be read after the move.
    entry->set_payload(std::string(payload.begin(), payload.end()));
    elements.push_back({job, std::move(payload)});
  }
  const Bytes from_elements = encode_packed_batch(elements);
  EXPECT_EQ(from_elements, encode_packed_batch(batch));
  EXPECT_EQ(from_elements.size(), encoded_len_packed_batch(elements));
  EXPECT_EQ(from_elements.capacity(), from_elements.size());
}

// ------------------------------------------------------------------------------------------------------------
// Instance requests

TEST(InstanceRequest, Bytes) {
  ::zephon::SensorDataMessage data;
  EXPECT_EQ(encode_instance_request(data), Bytes{});
  (*data.mutable_settings())["a"] = "b";
  EXPECT_EQ(encode_instance_request(data), (Bytes{0x0A, 0x06, 0x0A, 0x01, 0x61, 0x12, 0x01, 0x62}));
  (*data.mutable_settings())["a"] = "";
  EXPECT_EQ(encode_instance_request(data), (Bytes{0x0A, 0x03, 0x0A, 0x01, 0x61}));

  ::zephon::SensorDataMessage channels;
  (*channels.mutable_channels())[1] = "x";
  // The channel key is an integer, so it is written as a varint (0x08 0x01) where the string maps
  // use a length and text. Key 0 is dropped in the next case, like any other default.
  EXPECT_EQ(encode_instance_request(channels), (Bytes{0x1A, 0x05, 0x08, 0x01, 0x12, 0x01, 0x78}));
  channels.mutable_channels()->clear();
  (*channels.mutable_channels())[0] = "x";
  EXPECT_EQ(encode_instance_request(channels), (Bytes{0x1A, 0x03, 0x12, 0x01, 0x78}));
  channels.mutable_channels()->clear();
  (*channels.mutable_channels())[-1] = "";
  EXPECT_EQ(encode_instance_request(channels),
            (Bytes{0x1A, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  ::zephon::SensorDataMessage name;
  name.set_name("n");
  EXPECT_EQ(encode_instance_request(name), (Bytes{0x2A, 0x01, 0x6E}));
  ::zephon::SensorDataMessage empty_entry;
  (*empty_entry.mutable_passwords())[""] = "";
  EXPECT_EQ(encode_instance_request(empty_entry), (Bytes{0x22, 0x00}));
}

TEST(InstanceRequest, DecodesBackToTheSameRecord) {
  ::zephon::SensorDataMessage data;
  // The loop reaches the awkward spots: value lengths from 0 to 190, which cross into two-byte
  // length prefixes at 130, and channel keys from -10 to 9, including the default 0.
  for (int i = 0; i < 20; ++i) {
    (*data.mutable_settings())["key" + std::to_string(i)] = std::string(i * 10, 'v');
    (*data.mutable_channels())[i - 10] = "channel" + std::to_string(i);
  }
  (*data.mutable_persistent())["p"] = "q";
  (*data.mutable_passwords())["secret"] = "plain";
  data.set_name("job");
  const Bytes bytes = encode_instance_request(data);
  EXPECT_EQ(bytes.size(), encoded_len(data));
  EXPECT_EQ(bytes.capacity(), bytes.size());
  auto decoded = decode_sensor_data(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->settings().size(), 20u);
  EXPECT_EQ(decoded->channels().at(-10), "channel0");
  EXPECT_EQ(decoded->passwords().at("secret"), "plain");
  EXPECT_EQ(decoded->name(), "job");
  // Serialized sizes are compared because the two maps may list their twenty entries in different
  // orders; the size does not depend on the order.
  EXPECT_EQ(decoded->SerializeAsString().size(), data.SerializeAsString().size());
}

}  // namespace
}  // namespace korva::protobuf_messages

namespace korva::protobuf_messages {
namespace {

// encode_job_data has encoders of its own for the payload's messages; they must agree with the generic walk.
TEST(JobData, OwnEncodersAgreeWithTheGenericEncoding) {
  // Each case fills another part of the payload, and no map in them gets more than one entry. The
  // byte comparison at the end relies on that, as two entries could come out in either order.
  std::vector<::zephon::JobDataMessage> cases(7);
  cases[0].set_time("2024-05-01T12:00:00+00:00");
  auto* sensor = cases[0].mutable_sensor_result();
  sensor->set_response(-2);
  sensor->set_sensor_id(INT32_MIN);
  sensor->set_message("m");
  sensor->set_error_code(3);
  sensor->set_change_notification(true);
  sensor->set_timestamp(INT64_MIN);
  // The four channels cover the signed, unsigned and floating values and one with just an id.
  // Negative zero matters here because the value belongs to a variant and not to a plain field.
  sensor->add_channel()->set_integersigned(-1);
  sensor->add_channel()->set_integerunsigned(UINT64_MAX);
  sensor->add_channel()->set_floatingpoint(-0.0);
  sensor->add_channel()->set_id(-9);
  auto* meta = cases[1].mutable_meta_result();
  meta->set_response(1);
  meta->set_request_id(UINT32_MAX);
  meta->set_sensor_id(2);
  meta->set_message("x");
  (*meta->add_entries()->mutable_meta_data())["k"] = "v";
  meta->add_entries()->set_meta_sensor_name("n");
  cases[2].mutable_check_result()->set_check_id(-1);
  auto* persistent = cases[3].mutable_persistent_data();
  persistent->set_sensor_id(1);
  persistent->set_key("k");
  persistent->set_value("v");
  auto* progress = cases[4].mutable_meta_progress();
  progress->set_request_id(1);
  progress->set_sensor_id(2);
  progress->set_percent(-3);
  progress->set_message("p");
  // This channel sets many fields to non-default values so that a tag or an order that differs
  // between the two encoders would show up in the comparison.
  auto* channel = cases[5].mutable_new_channels()->add_channels();
  channel->set_sensor_id(1);
  channel->set_channel_id(2);
  channel->set_name("n");
  channel->set_display("d");
  channel->set_value_mode(-5);
  channel->mutable_unit_info()->set_kind(1);
  channel->mutable_unit_info()->set_custom_unit("u");
  channel->mutable_unit_info()->set_speed_size(2);
  channel->mutable_unit_info()->set_speed_time(3);
  channel->mutable_unit_info()->set_volume_size(-4);
  channel->set_addable(true);
  channel->set_show_in_chart(true);
  channel->set_show_in_table(true);
  channel->set_decimal_mode(6);
  channel->set_decimal_digits(7);
  channel->set_alert_limits(true);
  channel->set_limit_min_warning("1");
  channel->set_limit_max_warning("2");
  channel->set_limit_min_error("3");
  channel->set_limit_max_error("4");
  channel->set_limit_error_msg("e");
  channel->set_limit_warning_msg("w");
  channel->set_value_lookup_name("l");
  // NaN works in this test because encoded bytes are compared; comparing the doubles themselves
  // would fail, as NaN is not equal to itself.
  channel->set_factor(std::nan(""));
  channel->set_value_lookup_is_external(true);
  // A blank second channel checks that both encoders keep an empty list element, here after a
  // fully filled one.
  cases[5].mutable_new_channels()->add_channels();
  (*cases[5].mutable_new_channels()->mutable_tables())["t"];
  (*cases[6].mutable_extras())["e"].mutable_status()->mutable_error()->set_message("bad");
  cases[6].mutable_check_result();
  for (const auto& message : cases) {
    // Names the failing message in the test output, since the loop runs the same expectation for
    // every case.
    SCOPED_TRACE(message.ShortDebugString());
    EXPECT_EQ(encode_job_data(message), encode_message(message));
  }
}

}  // namespace
}  // namespace korva::protobuf_messages
