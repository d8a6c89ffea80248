/*
 * Feeds hand-built wire bytes to the decoders and checks either the decoded message or the error's
 * description and context. Bodies are composed with Wire, where a nested call becomes a
 * length-delimited field of the outer body, so tags and lengths can be wrong on purpose. A decoder
 * returns a result that holds a value or a DecodeError, and error_of takes the error out of it.
 * Error contexts are lists of message and field pairs, innermost first. The last group also calls
 * quick_check_wire directly, to see which repeated elements it counts before the parse, and
 * compares decodes with libprotobuf's own parse.
 */
#include "protobuf_messages/decode.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "protobuf_messages/wire_check.h"
#include "wire_builder.h"

namespace korva::protobuf_messages {
namespace {

using testing::Wire;
using Context = std::vector<std::pair<std::string, std::string>>;

// Takes the error out of a result that is expected to have failed. If it succeeded, the test is
// marked failed but goes on with an empty DecodeError, so error() is not called on a success and
// the caller's comparisons still run.
template <class R>
DecodeError error_of(const R& result) {
  EXPECT_FALSE(result.ok());
  if (result.ok()) return {};
  return result.error();
}

// ------------------------------------------------------------------------------------------------------------
// Job requests

TEST(JobRequests, EmptyPayloadDecodesToDefaults) {
  // Zero bytes are a valid protobuf message in which no field was sent, so this must succeed and
  // not count as cut-short input.
  auto create = decode_create_job_request({});
  ASSERT_TRUE(create);
  EXPECT_EQ(create->sources_size(), 0);
  EXPECT_EQ(create->steps_size(), 0);
  EXPECT_EQ(create->trigger_case(), ::zephon::CreateJobRequest::TRIGGER_NOT_SET);
  auto v5 = decode_create_job_request_v5({});
  ASSERT_TRUE(v5);
  EXPECT_FALSE(v5->has_data());
  EXPECT_EQ(v5->trigger_case(), ::zephon::CreateJobRequestV5::TRIGGER_NOT_SET);
  auto info = decode_probe_info_request({});
  ASSERT_TRUE(info);
  // This decoder hands back a number instead of a message; without the field it is 0.
  EXPECT_EQ(*info, 0u);
  EXPECT_TRUE(decode_empty_job_request({}));
}

TEST(JobRequests, LaterTriggerMemberReplacesEarlierAndSameMemberMerges) {
  // Tags 10 and 11 belong to the same oneof, so the last one on the wire wins. The empty body of
  // tag 11 still selects its member.
  auto replaced = decode_create_job_request(Wire().m(10, Wire().v(1, 60000)).m(11, {}));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->trigger_case(), ::zephon::CreateJobRequest::kSingleShot);

  // When the same member comes twice its bodies are merged field by field, and a scalar present in
  // both takes the later value, here 5000.
  auto merged = decode_create_job_request(Wire().m(10, Wire().v(1, 1000)).m(10, Wire().v(1, 5000)));
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->trigger_case(), ::zephon::CreateJobRequest::kInterval);
  EXPECT_EQ(merged->interval().milliseconds(), 5000u);
}

TEST(JobRequests, TriggerAtOffsetsAccumulatePackedAndUnpacked) {
  Wire packed;
  // Wire type 2 on a numeric field is the packed form: a length of 2, then 10 and 20 in one byte
  // each.
  packed.key(1, 2).varint(2).varint(10).varint(20);
  // The second trigger body carries 30 unpacked. Since both bodies are the same oneof member they
  // merge, and merging appends to a repeated field, which gives 10, 20, 30.
  auto request = decode_create_job_request_v5(Wire().m(12, packed).m(12, Wire().v(1, 30)));
  ASSERT_TRUE(request);
  ASSERT_EQ(request->trigger_case(), ::zephon::CreateJobRequestV5::kAt);
  EXPECT_EQ(std::vector<std::uint32_t>(request->at().offset().begin(), request->at().offset().end()),
            (std::vector<std::uint32_t>{10, 20, 30}));
}

TEST(JobRequests, ThirtyTwoBitFieldsKeepTheLowBitsAndPeriodsTakeAll64) {
  // The varint needs 33 bits. The field keeps the low 32, so 2^32 + 7 becomes 7 and is not
  // refused.
  auto at = decode_create_job_request_v5(Wire().m(12, Wire().v(1, (1ULL << 32) + 7)));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->at().offset(0), 7u);
  auto five = decode_probe_info_request(Wire().v(1, 5));
  // The same truncation holds for the decoder that returns a bare number: 2^32 + 5 and 5 are the
  // same value to it.
  auto wrapped = decode_probe_info_request(Wire().v(1, (1ULL << 32) + 5));
  ASSERT_TRUE(five && wrapped);
  EXPECT_EQ(*five, 5u);
  EXPECT_EQ(*wrapped, 5u);
  // The seconds are a 64-bit field, so here all bits set must come through unchanged.
  auto period = decode_create_job_request_v5(Wire().m(10, Wire().v(1, UINT64_MAX)));
  ASSERT_TRUE(period);
  EXPECT_EQ(period->interval().seconds(), UINT64_MAX);
}

TEST(JobRequests, ChannelKeyFromTenByteVarint) {
  // Protobuf sign-extends a negative 32-bit integer to 64 bits, so -1 is sent as ten varint bytes.
  // The map key must come back as -1 from the low 32 bits.
  Wire entry = Wire().v(1, static_cast<std::uint64_t>(-1)).s(2, "x");
  auto request = decode_create_job_request_v5(Wire().m(1, Wire().m(3, entry)));
  ASSERT_TRUE(request);
  ASSERT_EQ(request->data().channels().count(-1), 1u);
  EXPECT_EQ(request->data().channels().at(-1), "x");
}

TEST(JobRequests, RepeatedDataMergesIntoTheFirst) {
  // The two bodies share the settings key "b" and the name, and each has something the other
  // lacks. After merging, "a" survives from the first, "b" is "3" and the name is "second", both
  // from the later body, and the persistent entry is added.
  Wire first = Wire().m(1, Wire().s(1, "a").s(2, "1")).m(1, Wire().s(1, "b").s(2, "2")).s(5, "first");
  Wire second = Wire().m(1, Wire().s(1, "b").s(2, "3")).m(2, Wire().s(1, "p").s(2, "q")).s(5, "second");
  auto request = decode_create_job_request_v5(Wire().m(1, first).m(1, second));
  ASSERT_TRUE(request);
  const auto& data = request->data();
  EXPECT_EQ(data.settings().size(), 2u);
  EXPECT_EQ(data.settings().at("a"), "1");
  EXPECT_EQ(data.settings().at("b"), "3");
  EXPECT_EQ(data.persistent().at("p"), "q");
  EXPECT_EQ(data.name(), "second");
}

TEST(JobRequests, MapFieldWithAnotherWireTypeIsRefused) {
  // Tag 1 is the settings map, sent here as a varint. libprotobuf's own parser would keep such a
  // field as unknown; this decoder must report it as an error instead.
  DecodeError e = error_of(decode_sensor_data(Wire().v(1, 3)));
  EXPECT_EQ(e.description, "invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(e.context, (Context{{"SensorDataMessage", "settings"}}));
}

TEST(JobRequests, MapEntryWithoutKeyOrValueUsesDefaults) {
  // An entry is itself a small message with the key in tag 1 and the value in tag 2. A missing key
  // takes its type's default: an empty text for settings, 0 for channels.
  auto request =
      decode_create_job_request_v5(Wire().m(1, Wire().m(1, Wire().s(2, "v")).m(3, Wire().s(2, "c"))));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->data().settings().at(""), "v");
  EXPECT_EQ(request->data().channels().at(0), "c");
}

// A chain of `depth` steps below the request; `innermost` is the body of the deepest step.
Wire step_chain(int depth, const Wire& innermost) {
  // The loop wraps the body depth - 1 times and the return adds the last layer, which is the
  // request's own steps field. For depth 3 that is two steps fields inside steps and one inside
  // the request. Tag 2 is the steps field in both messages.
  Wire body = innermost;
  for (int i = 1; i < depth; ++i) body = Wire().m(2, body);
  return Wire().m(2, body);
}

TEST(JobRequests, StepsNestHundredLevelsButNotMore) {
  // The hundredth step may exist as long as nothing is nested in it.
  EXPECT_TRUE(decode_create_job_request(step_chain(100, {})));

  // An empty component inside the hundredth step is level 101, so the limit counts every nested
  // message and not just steps.
  auto with_component = decode_create_job_request(step_chain(100, Wire().m(1, {})));
  DecodeError e = error_of(with_component);
  EXPECT_EQ(e.description, "recursion limit reached");
  // The path has one pair per level: Step.component, 99 times Step.steps, and
  // CreateJobRequest.steps at the outer end, 101 in all.
  ASSERT_EQ(e.context.size(), 101u);
  EXPECT_EQ(e.context.front(), (std::pair<std::string, std::string>{"Step", "component"}));
  EXPECT_EQ(e.context[1], (std::pair<std::string, std::string>{"Step", "steps"}));
  EXPECT_EQ(e.context.back(), (std::pair<std::string, std::string>{"CreateJobRequest", "steps"}));

  EXPECT_EQ(error_of(decode_create_job_request(step_chain(101, {}))).description, "recursion limit reached");
}

TEST(JobRequests, UnknownFieldsAreSkippedAndDropped) {
  Wire body = Wire().v(99, 5).s(98, "zz").f64(97, 1).raw({0xED, 0x07, 1, 2, 3, 4});  // tag 125, 32-bit
  // An unknown tag 50 inside a known message has to vanish as well, without disturbing the
  // interval's own value.
  body.m(10, Wire().v(1, 7).v(50, 1));
  // Wire types 3 and 4 open and close a group. It has no length, so skipping it means reading its
  // fields until the matching end tag.
  body.key(60, 3).v(1, 1).key(60, 4);  // a group
  auto request = decode_create_job_request(body);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->interval().milliseconds(), 7u);
  // libprotobuf normally keeps unknown fields and would write them out again; here they must be
  // gone from the root and from the nested interval.
  EXPECT_TRUE(request->GetReflection()->GetUnknownFields(*request).empty());
  EXPECT_TRUE(request->interval().GetReflection()->GetUnknownFields(request->interval()).empty());
  // The four bytes are the key of tag 10, the length 2, the key of tag 1 and the value 7.
  EXPECT_EQ(request->ByteSizeLong(), 4u);  // only the interval is left
  EXPECT_TRUE(decode_empty_job_request(body));
}

TEST(JobRequests, ContextNamesTheFirstSourcesConfig) {
  // The byte 0xFF can't occur in UTF-8. The type before it is valid, so the error belongs to the
  // config alone.
  Wire request = Wire().m(1, Wire().s(1, "t").s(2, "\xff"));
  DecodeError e = error_of(decode_create_job_request(request));
  EXPECT_EQ(e.description, "invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(e.context, (Context{{"Component", "config"}, {"CreateJobRequest", "sources"}}));
  // The printed form lists the pairs in the order of the context, innermost first, and puts the
  // description last.
  EXPECT_EQ(
      e.to_string(),
      "failed to decode Protobuf message: Component.config: CreateJobRequest.sources: invalid string value: "
      "data is not UTF-8 encoded");
}

TEST(JobRequests, BadTriggerCarriesTheTriggerContext) {
  // The eight bytes form a complete 64-bit value, so the wire type is the only thing wrong. The
  // outer pair names the oneof, "trigger", and not the member that was sent.
  DecodeError e =
      error_of(decode_create_job_request_v5(Wire().m(12, Wire().key(1, 1).raw({0, 0, 0, 0, 0, 0, 0, 0}))));
  EXPECT_EQ(e.description, "invalid wire type: SixtyFourBit (expected Varint)");
  EXPECT_EQ(e.context, (Context{{"TriggerAt", "offset"}, {"CreateJobRequestV5", "trigger"}}));

  // Here the member itself has the wrong wire type. Its body is never entered, so the oneof's pair
  // stands alone.
  DecodeError member = error_of(decode_create_job_request(Wire().v(11, 0)));
  EXPECT_EQ(member.description, "invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(member.context, (Context{{"CreateJobRequest", "trigger"}}));
}

TEST(JobRequests, InvalidUtf8InMapKeysAndValuesIsRefused) {
  // The first entry has an overlong encoding in its key, the second an encoded surrogate in its
  // value. Both errors name only the map field and don't tell key from value.
  for (const Wire& entry : {Wire().s(1, "k\xc0\xaf").s(2, "v"), Wire().s(1, "k").s(2, "\xed\xa0\x80")}) {
    DecodeError e = error_of(decode_sensor_data(Wire().m(4, entry)));
    EXPECT_EQ(e.description, "invalid string value: data is not UTF-8 encoded");
    EXPECT_EQ(e.context, (Context{{"SensorDataMessage", "passwords"}}));
  }
  // Two-byte and four-byte characters in a key and an empty value are well formed and must pass.
  EXPECT_TRUE(decode_sensor_data(Wire().m(1, Wire().s(1, "grüße \xf0\x9f\x98\x80").s(2, ""))));
}

TEST(JobRequests, MapEntryFieldsWithAnotherWireTypeAreRefused) {
  struct Case {
    const char* name;
    Wire body;
    const char* description;
    const char* map;
  };
  // Every value here is complete for the wire type it claims, so that only the type can be
  // refused. In the second case 0x15 is the key of tag 2 with wire type 5, followed by its four
  // bytes.
  const std::vector<Case> cases = {
      {"text key as varint", Wire().m(1, Wire().v(1, 5).s(2, "v")),
       "invalid wire type: Varint (expected LengthDelimited)", "settings"},
      {"text value as 32-bit", Wire().m(2, Wire().s(1, "k").raw({0x15, 1, 2, 3, 4})),
       "invalid wire type: ThirtyTwoBit (expected LengthDelimited)", "persistent"},
      {"number key as text", Wire().m(3, Wire().s(1, "x").s(2, "c")),
       "invalid wire type: LengthDelimited (expected Varint)", "channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeError e = error_of(decode_sensor_data(c.body));
    EXPECT_EQ(e.description, c.description);
    EXPECT_EQ(e.context, (Context{{"SensorDataMessage", c.map}}));
  }
}

// Every class of malformed UTF-8, alone and after well-formed text, in a singular text, a map key, a map
// value and a repeated text.
TEST(WireFormat, EveryClassOfMalformedUtf8IsRefusedInEveryKindOfText) {
  // In order: a byte that is never valid, a lone continuation byte, two overlong two-byte forms,
  // an overlong three-byte form, a surrogate, an overlong four-byte form, a code point above
  // U+10FFFF, a lead byte beyond the range, and two sequences cut short.
  const std::vector<std::string> malformed = {
      "\xff",
      "\x80",
      "\xc0\xaf",
      "\xc1\x81",
      "\xe0\x80\x80",
      "\xed\xa0\x80",
      "\xf0\x80\x80\x80",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xe2\x82",
      "\xf0\x9f\x98",
  };
  for (const std::string& bad : malformed) {
    // The bad bytes are tried alone, after valid text and before an ordinary letter. For a
    // sequence cut short, the last form puts "x" where a continuation byte is due, instead of
    // ending the text there.
    for (const std::string& text : {bad, "grüße " + bad, bad + "x"}) {
      SCOPED_TRACE(::testing::PrintToString(text));
      // Each row decodes into a temporary message that lives until the list is built; only the
      // result and the context expected for it are kept. The rows are a singular text, a map key,
      // a map value and the second element of a repeated text whose first element is valid.
      const std::vector<std::pair<Result<void, DecodeError>, Context>> results = {
          {decode_into(*std::make_unique<::zephon::SensorDataMessage>(), Wire().s(5, text)),
           {{"SensorDataMessage", "name"}}},
          {decode_into(*std::make_unique<::zephon::SensorDataMessage>(),
                       Wire().m(1, Wire().s(1, text).s(2, "v"))),
           {{"SensorDataMessage", "settings"}}},
          {decode_into(*std::make_unique<::zephon::SensorDataMessage>(),
                       Wire().m(1, Wire().s(1, "k").s(2, text))),
           {{"SensorDataMessage", "settings"}}},
          {decode_into(*std::make_unique<::momo::SensorSettings>(), Wire().s(1, "ok").s(1, text)),
           {{"SensorSettings", "sections"}}},
      };
      for (const auto& [result, context] : results) {
        DecodeError e = error_of(result);
        EXPECT_EQ(e.description, "invalid string value: data is not UTF-8 encoded");
        EXPECT_EQ(e.context, context);
      }
    }
  }
  // These sit on the valid side of the limits tested above: U+0080, U+0800, U+D7FF, U+10000 and
  // U+10FFFF, so a check that is too strict by one code point fails here.
  for (const char* good :
       {"\xc2\x80", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(decode_sensor_data(Wire().s(5, good).m(1, Wire().s(1, good).s(2, good))));
  }
}

// ------------------------------------------------------------------------------------------------------------
// Failure classes of the wire format, on every entry point

struct MalformedCase {
  const char* name;
  Wire body;
  // The complete expected text. It has to be the same from each decoder the body is given to.
  const char* description;
};

// Bodies that are broken at the level of the wire format itself. Most use tag 99, which the
// decoders under test don't know, so the fault has to be found while skipping a field. The
// counting tests further down use the same list.
std::vector<MalformedCase> malformed_cases() {
  // A field key is limited to 32 bits, and 1 << 32 is the first value past that. Wire types 6 and
  // 7 are not defined. A group that is never closed reports "invalid varint" because the input
  // ends where its next key should start.
  return {
      {"key above 32 bits", Wire().varint(1ULL << 32), "invalid key value: 4294967296"},
      {"wire type 6", Wire().key(1, 6), "invalid wire type value: 6"},
      {"wire type 7", Wire().key(3, 7), "invalid wire type value: 7"},
      {"tag 0", Wire().key(0, 0).varint(1), "invalid tag value: 0"},
      {"varint of eleven bytes",
       Wire().key(99, 0).raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "invalid varint"},
      {"varint cut short", Wire().key(99, 0).raw({0x80}), "invalid varint"},
      {"key cut short", Wire({0x80}), "invalid varint"},
      {"length beyond the input", Wire().key(99, 2).varint(5).raw({1, 2}), "buffer underflow"},
      {"64-bit value cut short", Wire().key(99, 1).raw({1, 2, 3}), "buffer underflow"},
      {"32-bit value cut short", Wire().key(99, 5).raw({1}), "buffer underflow"},
      {"lone end group", Wire().key(99, 4), "unexpected end group tag"},
      {"group closed by another tag", Wire().key(99, 3).key(98, 4), "unexpected end group tag"},
      {"group never closed", Wire().key(99, 3).v(1, 1), "invalid varint"},
  };
}

TEST(WireFormat, EveryDecoderRefusesMalformedBodies) {
  for (const MalformedCase& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    // The decoder that returns a bare number and the one for requests without fields must check
    // the body as strictly as those that build a message.
    EXPECT_EQ(error_of(decode_create_job_request(c.body)).description, c.description);
    EXPECT_EQ(error_of(decode_create_job_request_v5(c.body)).description, c.description);
    EXPECT_EQ(error_of(decode_empty_job_request(c.body)).description, c.description);
    EXPECT_EQ(error_of(decode_probe_info_request(c.body)).description, c.description);
    EXPECT_EQ(error_of(decode_momo_message(c.body)).description, c.description);
  }
}

TEST(WireFormat, NestedBodyRunningPastItsLength) {
  // The interval's body claims 2 bytes, but its field needs 3.
  Wire body = Wire().key(10, 2).varint(2).raw({0x08, 0x80, 0x01});
  // The varint 0x80 asks for another byte. That byte is there in the input but lies outside the
  // two bytes of the body, so the fault is the exceeded length and not a short read.
  DecodeError e = error_of(decode_create_job_request(body));
  EXPECT_EQ(e.description, "delimited length exceeded");
  // The pair names the field that holds the overrun body; the interval's own field gets no pair.
  EXPECT_EQ(e.context, (Context{{"CreateJobRequest", "trigger"}}));
}

TEST(WireFormat, FieldsRunningPastTheirBodyAreNamedByTheEnclosingFieldAndReadNothingAfterIt) {
  // Each sensor result body claims fewer bytes than its last field needs; the bytes after the body would
  // fail that field differently (bad UTF-8, a wrong wire type) if they were read as part of it.
  const Wire text_past_body = Wire().key(5, 2).varint(3).raw({0x1A, 0x04, 'a'}).raw({0xFF, 0xFF, 0xFF});
  // The inner message claims 4 bytes while only 0x08 is left in the result's body. Read past the
  // end it would become id 1 followed by 0x28, which is tag 5 as a varint and so a wrong wire type
  // for that field.
  const Wire message_past_body =
      Wire().key(5, 2).varint(3).raw({0x2A, 0x04, 0x08}).raw({0x01, 0x28, 0x01}).v(99, 0);
  // The value starts with 0x80 and finds its last byte just after the two-byte body.
  const Wire varint_past_body = Wire().key(5, 2).varint(2).raw({0x08, 0x80}).raw({0x01});
  // Here the body is the single byte 0x80, so already the key of its first field runs over the
  // end.
  const Wire key_past_body = Wire().key(5, 2).varint(1).raw({0x80}).raw({0x01, 0x00});
  for (const auto& [name, body] : {std::pair{"text", text_past_body}, std::pair{"message", message_past_body},
                                   std::pair{"varint", varint_past_body}, std::pair{"key", key_past_body}}) {
    SCOPED_TRACE(name);
    const DecodeError e = error_of(decode_momo_message(body));
    EXPECT_EQ(e.description, "delimited length exceeded");
    EXPECT_EQ(e.context, (Context{{"MomoMessage", "kind"}}));
  }
}

TEST(WireFormat, KeysAndLengthsPaddedPastFiveBytesAreRefused) {
  // Zero-padded varints: the same values in six bytes.
  const Wire padded_key = Wire().raw({0xA8, 0x80, 0x80, 0x80, 0x80, 0x00}).varint(1);
  // The length is 0, spread over six bytes. Its value is harmless; the number of bytes is what
  // gets it refused.
  const Wire padded_length = Wire().key(3, 2).raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  // 0xA8 followed by zero-payload bytes is still 0x28, the key of tag 5 as a varint. Five bytes
  // carry 35 bits, enough for any 32-bit key or length, so this is the longest form accepted.
  const Wire five_byte_key = Wire().raw({0xA8, 0x80, 0x80, 0x80, 0x00}).varint(1);
  // 0x81 and its padding give the length 1, which covers the single "x".
  const Wire five_byte_length = Wire().key(3, 2).raw({0x81, 0x80, 0x80, 0x80, 0x00}).raw({'x'});
  EXPECT_EQ(error_of(decode_probe_info_request(padded_key)).description, "invalid varint");
  EXPECT_EQ(error_of(decode_momo_message(Wire().m(5, padded_length))).description, "invalid varint");
  EXPECT_TRUE(decode_probe_info_request(five_byte_key)) << "five bytes are still a key";
  auto five = decode_momo_message(Wire().m(5, five_byte_length));
  ASSERT_TRUE(five) << "five bytes are still a length";
  EXPECT_EQ(five->sensorresult().message(), "x");
}

TEST(WireFormat, GroupsNestHundredLevelsButNotMore) {
  // Opens `depth` groups inside each other and closes them all. Since they share tag 99, each end
  // tag matches the innermost group still open.
  const auto groups = [](int depth) {
    Wire w;
    for (int i = 0; i < depth; ++i) w.key(99, 3);
    for (int i = 0; i < depth; ++i) w.key(99, 4);
    return w;
  };
  // The groups are unknown and would be dropped, yet skipping them obeys the same limit of 100
  // levels as known messages.
  EXPECT_TRUE(decode_empty_job_request(groups(100)));
  EXPECT_TRUE(decode_momo_message(groups(100)));
  EXPECT_EQ(error_of(decode_empty_job_request(groups(101))).description, "recursion limit reached");
  EXPECT_EQ(error_of(decode_momo_message(groups(101))).description, "recursion limit reached");
}

TEST(WireFormat, FailureLeavesNothingBehind) {
  ::momo::MomoMessage message;
  // The message already holds another member, so old content that survived the failed decode would
  // show up in kind_case().
  message.mutable_checkresult()->set_check_id(3);
  // A valid first member, then a broken second one.
  Wire body = Wire().m(5, Wire().v(2, 9)).m(5, Wire().s(3, "\xff"));
  // The first member alone would decode. The failure comes after it, and neither it nor the
  // earlier check result may remain.
  EXPECT_FALSE(decode_into(message, body));
  EXPECT_EQ(message.kind_case(), ::momo::MomoMessage::KIND_NOT_SET);
}

// ------------------------------------------------------------------------------------------------------------
// Module envelope and results

TEST(MomoMessage, EmptyOrUnassignedTagsGiveNoMember) {
  // None of the tags 4, 1, 2 and 12 selects a member, whatever their wire type, so the envelope
  // decodes successfully but holds nothing. A caller has to test kind_case() as well as the
  // result.
  for (const Wire& body :
       {Wire(), Wire().v(4, 1), Wire().s(1, "x"), Wire().v(2, 3), Wire().m(12, Wire().v(1, 1))}) {
    auto message = decode_momo_message(body);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind_case(), ::momo::MomoMessage::KIND_NOT_SET);
  }
}

TEST(MomoMessage, LaterMemberOfAnotherKindReplaces) {
  // Tag 5 is the sensor result and tag 11 the check result. They share a oneof, so the second
  // drops the first completely.
  auto message = decode_momo_message(Wire().m(5, Wire().v(2, 1)).m(11, Wire().v(2, 4)));
  ASSERT_TRUE(message);
  ASSERT_EQ(message->kind_case(), ::momo::MomoMessage::kCheckResult);
  EXPECT_EQ(message->checkresult().check_id(), 4);
}

TEST(MomoMessage, SameMemberMerges) {
  // The second body has one channel and no message. Merging appends that channel, giving ids 1, 2,
  // 3 in wire order, and leaves the text "a" alone because nothing replaces it.
  Wire first = Wire().m(5, Wire().v(1, 1)).m(5, Wire().v(1, 2)).s(3, "a");
  Wire second = Wire().m(5, Wire().v(1, 3));
  auto message = decode_momo_message(Wire().m(5, first).m(5, second));
  ASSERT_TRUE(message);
  const auto& result = message->sensorresult();
  ASSERT_EQ(result.channel_size(), 3);
  EXPECT_EQ(result.channel(0).id(), 1);
  EXPECT_EQ(result.channel(2).id(), 3);
  EXPECT_EQ(result.message(), "a");
}

TEST(MomoMessage, LastChannelValueMemberStays) {
  // 0x3FF8000000000000 is the bit pattern of the double 1.5. Tags 3 and 5 are two members of the
  // channel's value, and the same pair is decoded in both orders so that position, not type or tag
  // number, decides.
  auto as_double = decode_momo_message(Wire().m(5, Wire().m(5, Wire().v(3, 5).f64(5, 0x3FF8000000000000))));
  ASSERT_TRUE(as_double);
  EXPECT_EQ(as_double->sensorresult().channel(0).kind_case(), ::momo::ChannelInfo::kFloatingpoint);
  EXPECT_EQ(as_double->sensorresult().channel(0).floatingpoint(), 1.5);
  auto as_int = decode_momo_message(Wire().m(5, Wire().m(5, Wire().f64(5, 0x3FF8000000000000).v(3, 5))));
  ASSERT_TRUE(as_int);
  EXPECT_EQ(as_int->sensorresult().channel(0).kind_case(), ::momo::ChannelInfo::kIntegerSigned);
  EXPECT_EQ(as_int->sensorresult().channel(0).integersigned(), 5);
}

TEST(MomoMessage, SignedAndUnsignedValuesKeepTheirRange) {
  // Ten varint bytes of a negative number must end as -1 in a signed 32-bit field.
  auto persistent = decode_momo_message(Wire().m(6, Wire().v(1, static_cast<std::uint64_t>(-1))));
  ASSERT_TRUE(persistent);
  EXPECT_EQ(persistent->persistentdata().sensor_id(), -1);
  // An unsigned field must keep the top bit as part of the value and not turn 4294967295 into -1.
  auto progress = decode_momo_message(Wire().m(3, Wire().v(1, 4294967295u)));
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->metaprogress().request_id(), 4294967295u);
  auto stamp = decode_momo_message(Wire().m(5, Wire().v(7, static_cast<std::uint64_t>(-1))));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->sensorresult().timestamp(), -1);
}

TEST(MomoMessage, MetaDataKeepsLastValuePerKey) {
  // Key "k" comes twice and the later "b" replaces "a". The third entry has no key and is stored
  // under the empty text, so two entries remain out of three.
  Wire entry =
      Wire().m(1, Wire().s(1, "k").s(2, "a")).m(1, Wire().s(1, "k").s(2, "b")).m(1, Wire().s(2, "e"));
  auto message = decode_momo_message(Wire().m(10, Wire().m(5, entry)));
  ASSERT_TRUE(message);
  const auto& meta = message->metaresult().entries(0).meta_data();
  EXPECT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta.at("k"), "b");
  EXPECT_EQ(meta.at(""), "e");
}

TEST(MomoMessage, CheckResultSkipsTagOne) {
  // The 9 in tag 1 must not end up as the check id, which is tag 2. A bool is true for any varint
  // other than 0, hence success from the value 2.
  auto message = decode_momo_message(Wire().m(11, Wire().v(1, 9).v(2, 7).v(3, 2)));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->checkresult().check_id(), 7);
  EXPECT_TRUE(message->checkresult().success());
}

struct ContextCase {
  const char* name;
  Wire body;
  const char* description;
  // The whole path that is expected, innermost pair first, compared for equality, so a missing or
  // an extra pair fails the case.
  Context context;
};

TEST(MomoMessage, ErrorsCarryTheirContextInnermostFirst) {
  const char* kUtf8 = "invalid string value: data is not UTF-8 encoded";
  const Wire bad_text = Wire().s(2, "\xff");
  // Each body has one fault at some depth. A oneof member is named by its oneof ("kind",
  // "context", "mode") and a map by its field only. The two cut doubles differ just in what
  // follows: a channel body of 3 bytes holds the key and 2 of the 8 value bytes. With nothing
  // after it the input runs out, which is an underflow blamed on the channel's own field; with 6
  // more bytes the value could be completed outside the body, so the length is exceeded and the
  // pair of the field holding that body comes first.
  std::vector<ContextCase> cases = {
      {"member as varint",
       Wire().v(5, 1),
       "invalid wire type: Varint (expected LengthDelimited)",
       {{"MomoMessage", "kind"}}},
      {"result message",
       Wire().m(5, Wire().s(3, "\xff")),
       kUtf8,
       {{"SensorResultMessage", "message"}, {"MomoMessage", "kind"}}},
      {"double as varint",
       Wire().m(5, Wire().m(5, Wire().v(5, 1))),
       "invalid wire type: Varint (expected SixtyFourBit)",
       {{"ChannelInfo", "kind"}, {"SensorResultMessage", "channel"}, {"MomoMessage", "kind"}}},
      {"double cut short by the input",
       Wire().m(5, Wire().key(5, 2).varint(3).key(5, 1).raw({0, 0})),
       "buffer underflow",
       {{"ChannelInfo", "kind"}, {"SensorResultMessage", "channel"}, {"MomoMessage", "kind"}}},
      {"double running past its body",
       Wire().m(5, Wire().key(5, 2).varint(3).key(5, 1).raw({0, 0})).raw({0, 0, 0, 0, 0, 0}),
       "delimited length exceeded",
       {{"SensorResultMessage", "channel"}, {"MomoMessage", "kind"}}},
      {"meta data value",
       Wire().m(10, Wire().m(5, Wire().m(1, Wire().s(1, "k").s(2, "\xff")))),
       kUtf8,
       {{"MetaResultEntry", "meta_data"}, {"MetaResultMessage", "entries"}, {"MomoMessage", "kind"}}},
      {"unit text",
       Wire().m(7, Wire().m(6, Wire().s(2, "\xff"))),
       kUtf8,
       {{"Unit", "custom_unit"}, {"NewChannelMessage", "unit_info"}, {"MomoMessage", "kind"}}},
      {"factor as varint",
       Wire().m(7, Wire().v(20, 1)),
       "invalid wire type: Varint (expected SixtyFourBit)",
       {{"NewChannelMessage", "factor"}, {"MomoMessage", "kind"}}},
      {"display",
       Wire().m(7, Wire().s(4, "\xff")),
       kUtf8,
       {{"NewChannelMessage", "display"}, {"MomoMessage", "kind"}}},
      {"sensor log text",
       Wire().m(8, Wire().m(2, Wire().m(1, bad_text))),
       kUtf8,
       {{"LogEntry", "message"},
        {"SensorLogMessage", "log"},
        {"LogMessage", "context"},
        {"MomoMessage", "kind"}}},
      {"sensor name",
       Wire().m(9, Wire().m(6, Wire().s(1, "k").m(2, Wire().s(1, "\xff")))),
       kUtf8,
       {{"SensorInformation", "name"}, {"ModuleInformationMessage", "sensors"}, {"MomoMessage", "kind"}}},
      {"required check",
       Wire().m(9, Wire().m(6, Wire().s(1, "k").m(2, Wire().s(14, "\xff")))),
       kUtf8,
       {{"SensorInformation", "required_checks"},
        {"ModuleInformationMessage", "sensors"},
        {"MomoMessage", "kind"}}},
      {"map key",
       Wire().m(9, Wire().m(6, Wire().s(1, "\xff"))),
       kUtf8,
       {{"ModuleInformationMessage", "sensors"}, {"MomoMessage", "kind"}}},
      {"selection option",
       Wire().m(
           9, Wire().m(
                  4, Wire().m(2, Wire().m(2, Wire().m(1, Wire().m(106, Wire().m(1, Wire().s(1, "\xff")))))))),
       kUtf8,
       {{"SettingSelectionOption", "display"},
        {"SettingKindSelection", "options"},
        {"Setting", "kind"},
        {"SettingGroupItem", "setting"},
        {"SettingGroup", "items"},
        {"ModuleInformationMessage", "groups"},
        {"MomoMessage", "kind"}}},
      {"oauth scope",
       Wire().m(
           9, Wire().m(
                  4, Wire().m(2, Wire().m(2, Wire().m(1, Wire().m(107, Wire().m(1, Wire().s(1, "\xff")))))))),
       kUtf8,
       {{"SettingOAuthModeMicrosoft365", "scope"},
        {"SettingKindOAuth", "mode"},
        {"Setting", "kind"},
        {"SettingGroupItem", "setting"},
        {"SettingGroup", "items"},
        {"ModuleInformationMessage", "groups"},
        {"MomoMessage", "kind"}}},
      {"setting kind as varint",
       Wire().m(9, Wire().m(4, Wire().m(2, Wire().m(2, Wire().m(1, Wire().v(100, 0)))))),
       "invalid wire type: Varint (expected LengthDelimited)",
       {{"Setting", "kind"},
        {"SettingGroupItem", "setting"},
        {"SettingGroup", "items"},
        {"ModuleInformationMessage", "groups"},
        {"MomoMessage", "kind"}}},
      {"floating bound as varint",
       Wire().m(9, Wire().m(4, Wire().m(2, Wire().m(2, Wire().m(1, Wire().m(104, Wire().v(1, 0))))))),
       "invalid wire type: Varint (expected SixtyFourBit)",
       {{"SettingKindFloatingpoint", "minimum"},
        {"Setting", "kind"},
        {"SettingGroupItem", "setting"},
        {"SettingGroup", "items"},
        {"ModuleInformationMessage", "groups"},
        {"MomoMessage", "kind"}}},
      {"section",
       Wire().m(9, Wire().m(5, Wire().s(1, "k").m(2, Wire().s(2, "\xff")))),
       kUtf8,
       {{"SettingSection", "display"}, {"ModuleInformationMessage", "sections"}, {"MomoMessage", "kind"}}},
      {"lookup value",
       Wire().m(9, Wire().m(10, Wire().m(2, Wire().m(3, Wire().s(2, "\xff"))))),
       kUtf8,
       {{"LookupValue", "display"},
        {"Lookup", "lookup_values"},
        {"ModuleInformationMessage", "lookups"},
        {"MomoMessage", "kind"}}},
      {"lookup values as varint",
       Wire().m(9, Wire().m(10, Wire().m(2, Wire().v(3, 1)))),
       "invalid wire type: Varint (expected LengthDelimited)",
       {{"Lookup", "lookup_values"}, {"ModuleInformationMessage", "lookups"}, {"MomoMessage", "kind"}}},
      {"translation comment",
       Wire().m(9, Wire().m(9, Wire().m(2, Wire().m(1, Wire().m(2, Wire().s(2, "\xff")))))),
       kUtf8,
       {{"TranslationValue", "comment"},
        {"Language", "translation"},
        {"ModuleInformationMessage", "text"},
        {"MomoMessage", "kind"}}},
      {"translation key",
       Wire().m(9, Wire().m(9, Wire().m(2, Wire().m(1, Wire().s(1, "\xff"))))),
       kUtf8,
       {{"Language", "translation"}, {"ModuleInformationMessage", "text"}, {"MomoMessage", "kind"}}},
  };
  for (const ContextCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeError e = error_of(decode_momo_message(c.body));
    EXPECT_EQ(e.description, c.description);
    EXPECT_EQ(e.context, c.context);
  }
}

// ------------------------------------------------------------------------------------------------------------
// Channel definitions, log lines, module information

TEST(NewChannel, UnitPresenceAndMerging) {
  // A nested message has presence: not sent and sent with an empty body are different states, and
  // callers can tell them apart.
  auto none = decode_momo_message(Wire().m(7, Wire().v(1, 3)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->newchannel().has_unit_info());
  auto empty = decode_momo_message(Wire().m(7, Wire().m(6, {})));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->newchannel().has_unit_info());
  // The second unit has only the text, so the kind 3 from the first one stays while "x" becomes
  // "y".
  auto merged =
      decode_momo_message(Wire().m(7, Wire().m(6, Wire().v(1, 3).s(2, "x")).m(6, Wire().s(2, "y"))));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->newchannel().unit_info().kind(), 3);
  EXPECT_EQ(merged->newchannel().unit_info().custom_unit(), "y");
}

TEST(NewChannel, TagTwentyOneIsSkippedAndNegativeIdsSurvive) {
  // Tag 21 comes first, so skipping it has to leave the reader exactly at the next key for the id
  // and the name to be right.
  auto message =
      decode_momo_message(Wire().m(7, Wire().v(21, 5).v(1, static_cast<std::uint64_t>(-1)).s(3, "load")));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->newchannel().sensor_id(), -1);
  EXPECT_EQ(message->newchannel().name(), "load");
}

TEST(LogMessage, ContextMembersReplaceOrMerge) {
  // An empty body is enough to choose the runtime member, but it doesn't create the log entry
  // inside it.
  auto empty_runtime = decode_momo_message(Wire().m(8, Wire().m(1, {})));
  ASSERT_TRUE(empty_runtime);
  ASSERT_EQ(empty_runtime->log().context_case(), ::momo::LogMessage::kRuntime);
  EXPECT_FALSE(empty_runtime->log().runtime().has_log());

  // The runtime member had a log entry already; choosing the sensor member afterwards discards it
  // together with its parent.
  auto replaced = decode_momo_message(Wire().m(8, Wire().m(1, Wire().m(1, {})).m(2, Wire().v(2, 1))));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->log().context_case(), ::momo::LogMessage::kSensor);

  // The second sensor body only changes the id to 5, so the log entry of the first is kept. Tag 3
  // after them is skipped and doesn't unset the member.
  auto merged = decode_momo_message(
      Wire().m(8, Wire().m(2, Wire().v(2, 4).m(1, Wire().v(1, 3).s(2, "m"))).m(2, Wire().v(2, 5)).v(3, 1)));
  ASSERT_TRUE(merged);
  const auto& sensor = merged->log().sensor();
  EXPECT_EQ(sensor.sensor_id(), 5u);
  EXPECT_EQ(sensor.log().message(), "m");
  EXPECT_EQ(sensor.log().severity(), 3);
}

TEST(LogMessage, SeverityAndSensorIdTakeAnyValue) {
  // The same 64 one-bits mean different things by field type: 4294967295 in the unsigned sensor id
  // and -1 in the severity, which is an enum that keeps values without a name.
  auto message = decode_momo_message(Wire().m(
      8,
      Wire().m(
          2, Wire().v(2, static_cast<std::uint64_t>(-1)).m(1, Wire().v(1, static_cast<std::uint64_t>(-1))))));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->log().sensor().sensor_id(), 4294967295u);
  EXPECT_EQ(message->log().sensor().log().severity(), -1);
}

TEST(ModuleInformation, MetaDataPresenceAndMerging) {
  auto absent = decode_momo_message(Wire().m(9, Wire().v(2, 1)));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->moduleinformation().has_meta_data());
  // The revision field and the meta data are separate: sending only a revision leaves the meta
  // data absent. When it is sent twice, the vendor of the first and the name of the second both
  // hold.
  auto merged = decode_momo_message(
      Wire().m(9, Wire().m(3, Wire().s(1, "acme").s(2, "a")).m(3, Wire().s(2, "b")).v(1, 7)));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->moduleinformation().meta_data().vendor(), "acme");
  EXPECT_EQ(merged->moduleinformation().meta_data().name(), "b");
}

TEST(ModuleInformation, LastMapEntryWinsWhole) {
  // Unlike a repeated singular message, a repeated map key doesn't merge. The later entry replaces
  // the whole value, so "shown" from the first is gone and display is empty again.
  Wire first = Wire().s(1, "k").m(2, Wire().s(1, "first").s(2, "shown"));
  Wire second = Wire().s(1, "k").m(2, Wire().s(1, "second"));
  auto message = decode_momo_message(Wire().m(9, Wire().m(6, first).m(6, second).m(6, Wire().s(1, "bare"))));
  ASSERT_TRUE(message);
  // An entry with a key but no value is still inserted, with a default sensor in which no nested
  // settings are present.
  const auto& sensors = message->moduleinformation().sensors();
  EXPECT_EQ(sensors.at("k").name(), "second");
  EXPECT_EQ(sensors.at("k").display(), "");
  EXPECT_FALSE(sensors.at("bare").has_settings());
}

TEST(ModuleInformation, SensorFieldsAndRanges) {
  Wire family;
  // Tag 8 is sent packed with 1 and 2, then once more unpacked with 3; both forms fill the same
  // list in wire order.
  family.key(8, 2).varint(2).varint(1).varint(2);
  Wire sensor =
      Wire().raw(family).v(8, 3).v(7, static_cast<std::uint64_t>(-1)).s(100, "pre").s(50, "skipped");
  auto message =
      decode_momo_message(Wire().m(9, Wire().v(2, UINT64_MAX).m(6, Wire().s(1, "s").m(2, sensor))));
  ASSERT_TRUE(message);
  const auto& s = message->moduleinformation().sensors().at("s");
  EXPECT_EQ(std::vector<int>(s.family().begin(), s.family().end()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.minimum_interval(), -1);
  EXPECT_EQ(s.pre_meta_section(), "pre");
  EXPECT_EQ(message->moduleinformation().revision(), UINT64_MAX);
}

// A setting inside a group item of the module information; `trailing` follows the whole envelope body.
Result<::momo::Setting, DecodeError> decode_setting(const Wire& setting, const Wire& trailing = {}) {
  // The layers from outside in are the module information (9), an entry of the groups map (4) with
  // key "g", its value (2), an item (2) and the setting (1). The trailing bytes come after all of
  // them, so they are part of the input but of none of these bodies.
  Wire body =
      Wire().m(9, Wire().m(4, Wire().s(1, "g").m(2, Wire().m(2, Wire().m(1, setting))))).raw(trailing);
  auto message = decode_momo_message(body);
  // The error is passed on, so that tests can check failures through this helper too. On success
  // the setting is copied into the result, since the decoded message ends with this function.
  if (!message) return Err(message.error());
  return message->moduleinformation().groups().at("g").items(0).setting();
}

TEST(Settings, KindMembers) {
  // Tag 1000 is the only member here. The tags 109, 999 and 1001 after it are unknown and must not
  // clear or replace the member already chosen.
  auto internal = decode_setting(Wire().m(1000, Wire().s(1, "f")).m(109, {}).m(999, {}).m(1001, {}));
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->kind_case(), ::momo::Setting::kInternal);
  EXPECT_EQ(internal->internal().field(), "f");

  // An empty body in tag 104 still displaces the earlier member with its value.
  auto replaced = decode_setting(Wire().m(101, Wire().v(2, 5)).m(104, {}));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->kind_case(), ::momo::Setting::kFloatingpoint);

  // The two bodies of tag 102 add up: minimum -5 with its flag from the first, maximum 10 from the
  // second. The flags are fields of their own, so is_maximum_set stays false although a maximum
  // was sent.
  auto merged = decode_setting(
      Wire().m(102, Wire().v(1, static_cast<std::uint64_t>(-5)).v(3, 1)).m(102, Wire().v(2, 10)));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->integersigned().minimum(), -5);
  EXPECT_EQ(merged->integersigned().maximum(), 10);
  EXPECT_TRUE(merged->integersigned().is_minimum_set());
  EXPECT_FALSE(merged->integersigned().is_maximum_set());

  // 0xA2 0x06 is 34 + 6 * 128 = 802, which is tag 100 with wire type 2, and the length after it is
  // 0.
  auto information = decode_setting(Wire({0xA2, 0x06, 0x00}));
  ASSERT_TRUE(information);
  EXPECT_EQ(information->kind_case(), ::momo::Setting::kInformation);

  auto oauth = decode_setting(Wire().m(107, Wire().m(1, {})));
  ASSERT_TRUE(oauth);
  EXPECT_TRUE(oauth->oauth().has_microsoft365());
  // The body has a field other than the mode, so the member is chosen while its mode stays unset.
  auto no_mode = decode_setting(Wire().m(107, Wire().v(2, 1)));
  ASSERT_TRUE(no_mode);
  EXPECT_FALSE(no_mode->oauth().has_microsoft365());
}

TEST(Settings, BoundCutShort) {
  // The bound is a double of eight bytes and gets four. Every enclosing length agrees with that,
  // so the value ends where the input ends.
  const Wire four_bytes_of_double = Wire().m(104, Wire().key(1, 1).raw({0, 0, 0, 0}));
  EXPECT_EQ(error_of(decode_setting(four_bytes_of_double)).description, "buffer underflow");
  // Each trailing field takes three bytes, two of them for the key of tag 99, so six bytes follow.
  // The four missing ones could be read from there, which turns the underflow into an exceeded
  // length.
  DecodeError past_body = error_of(decode_setting(four_bytes_of_double, Wire().v(99, 0).v(99, 0)));
  EXPECT_EQ(past_body.description, "delimited length exceeded");
  // The bound's own field isn't named here; the first pair is the field whose body was overrun.
  EXPECT_EQ(past_body.context.front(), (std::pair<std::string, std::string>{"Setting", "kind"}));
}

TEST(Settings, KindMemberOfLargeTagWithAnotherWireTypeIsRefused) {
  // The key of tag 1000 takes two bytes, and the wire type check must hold for such tags as it
  // does for small ones.
  DecodeError e = error_of(decode_setting(Wire().v(1000, 1)));
  EXPECT_EQ(e.description, "invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(e.context.front(), (std::pair<std::string, std::string>{"Setting", "kind"}));
  // The neighbours 1001 and 999 are unknown, so they are skipped whatever their wire type.
  EXPECT_TRUE(decode_setting(Wire().v(1001, 1).s(999, "x")));
}

TEST(Settings, RangesAndFlags) {
  Wire flags;
  // Packed flags 1 and 2, followed below by an unpacked 3, must give one list.
  flags.key(5, 2).varint(2).varint(1).varint(2);
  auto setting = decode_setting(Wire().raw(flags).v(5, 3).v(6, 4294967295u).m(103, Wire().v(2, UINT64_MAX)));
  ASSERT_TRUE(setting);
  EXPECT_EQ(std::vector<int>(setting->flags().begin(), setting->flags().end()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(setting->max_length_in_metascan_table(), 4294967295u);
  EXPECT_EQ(setting->integerunsigned().maximum(), UINT64_MAX);
}

TEST(Settings, ItemSettingPresenceAndMerge) {
  // Three items: one with just a group text, one with an empty setting, and one whose setting is
  // sent twice. The first has no setting, the second has one without a kind, and the third merges
  // the name "n" and the help "h" into one setting.
  Wire group = Wire().s(1, "g").m(2, Wire()
                                         .m(2, Wire().s(2, "grp").v(5, 1))
                                         .m(2, Wire().m(1, {}))
                                         .m(2, Wire().m(1, Wire().s(1, "n")).m(1, Wire().s(3, "h"))));
  auto message = decode_momo_message(Wire().m(9, Wire().m(4, group)));
  ASSERT_TRUE(message);
  const auto& items = message->moduleinformation().groups().at("g").items();
  ASSERT_EQ(items.size(), 3);
  EXPECT_FALSE(items[0].has_setting());
  EXPECT_EQ(items[0].group(), "grp");
  EXPECT_TRUE(items[1].has_setting());
  EXPECT_EQ(items[1].setting().kind_case(), ::momo::Setting::KIND_NOT_SET);
  EXPECT_EQ(items[2].setting().name(), "n");
  EXPECT_EQ(items[2].setting().help(), "h");
}

TEST(Lookups, ValuesAndTranslations) {
  // Lookup values are a list and not a map, so the two with value 1 both stay, in order. The third
  // is empty but still takes a place, which puts INT64_MIN at index 3.
  Wire lookup = Wire()
                    .m(3, Wire().v(1, 1).s(2, "a"))
                    .m(3, Wire().v(1, 1).s(2, "b"))
                    .m(3, {})
                    .m(3, Wire().v(1, static_cast<std::uint64_t>(INT64_MIN)));
  // Translations are a map, so the second "t" replaces the first and the comment "only first"
  // disappears. Its translate flag comes from the varint 2, which counts as true.
  Wire language = Wire()
                      .m(1, Wire().s(1, "t").m(2, Wire().s(1, "x").s(2, "only first")))
                      .m(1, Wire().s(1, "t").m(2, Wire().s(1, "y").v(3, 2)))
                      .m(1, Wire().s(1, "bare"));
  auto message = decode_momo_message(
      Wire().m(9, Wire().m(10, Wire().s(1, "l").m(2, lookup)).m(9, Wire().s(1, "en").m(2, language))));
  ASSERT_TRUE(message);
  const auto& values = message->moduleinformation().lookups().at("l").lookup_values();
  ASSERT_EQ(values.size(), 4);
  EXPECT_EQ(values[0].display(), "a");
  EXPECT_EQ(values[1].display(), "b");
  EXPECT_EQ(values[3].value(), INT64_MIN);
  const auto& translation = message->moduleinformation().text().at("en").translation();
  EXPECT_EQ(translation.at("t").display(), "y");
  EXPECT_EQ(translation.at("t").comment(), "");
  EXPECT_TRUE(translation.at("t").translate());
  EXPECT_EQ(translation.at("bare").display(), "");
  EXPECT_FALSE(translation.at("bare").translate());
}

// ------------------------------------------------------------------------------------------------------------
// Room for the elements of repeated fields, made before the parse

Wire channels(int count, std::uint32_t first_id = 1) {
  // Each channel has an id counting up from first_id and its index as the signed value, so lost,
  // doubled or reordered elements change the serialized bytes. channels(3, 5) has the ids 5, 6, 7
  // with the values 0, 1, 2.
  Wire body;
  for (int i = 0; i < count; ++i) body.m(5, Wire().v(1, first_id + i).v(3, i));
  return body;
}

// The decode gives what libprotobuf's own parse of the same bytes gives (these bodies have no unknown
// fields), however the room for elements was made.
TEST(ElementRoom, DecodeEqualsLibprotobufsParse) {
  const Wire many = channels(600);  // a body too large to count
  // The cases vary how the elements are spread: in one body, over two bodies that merge, split by
  // another field, or dropped when the member changes. In "result, check result, result" only the
  // last two channels may be left, not five.
  const struct {
    const char* name;
    Wire body;
  } cases[] = {
      {"channels of one result", Wire().m(5, Wire().v(2, 7).raw(channels(12)).s(3, "done"))},
      {"one channel", Wire().m(5, channels(1))},
      {"two bodies of one result merge", Wire().m(5, channels(3)).m(5, channels(4, 10))},
      {"channels, another field, channels", Wire().m(5, Wire().raw(channels(2)).v(2, 1).raw(channels(3, 5)))},
      {"a check result replaces the result", Wire().m(5, channels(5)).m(11, Wire().v(2, 4))},
      {"the result replaces a check result", Wire().m(11, Wire().v(2, 4)).m(5, channels(5))},
      {"result, check result, result", Wire().m(5, channels(3)).m(11, Wire().v(2, 4)).m(5, channels(2, 20))},
      {"meta result entries",
       Wire().m(10, Wire().m(5, Wire().s(2, "a")).m(5, Wire()).m(5, Wire().s(2, "c")))},
      {"too large to count", Wire().m(5, many)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::momo::MomoMessage expected;
    // libprotobuf's parse of the same bytes is the reference, so no expected message has to be
    // written by hand.
    ASSERT_TRUE(expected.ParseFromArray(c.body.bytes().data(), static_cast<int>(c.body.bytes().size())));
    auto decoded = decode_momo_message(c.body);
    ASSERT_TRUE(decoded);
    // Equal serialized bytes cover every field. The channel count below is 0 on both sides for
    // cases that end without a sensor result.
    EXPECT_EQ(decoded->SerializeAsString(), expected.SerializeAsString());
    EXPECT_EQ(decoded->sensorresult().channel_size(), expected.sensorresult().channel_size());
  }
  // Elements of the root itself, beside elements nested deeper (which go uncounted).
  const Wire request = Wire()
                           .m(1, Wire().s(1, "ping").s(2, "host: a"))
                           .m(1, Wire().s(1, "ping"))
                           .m(2, Wire().m(2, Wire().m(1, Wire().s(1, "a"))).m(2, Wire()))
                           .m(2, Wire())
                           .m(2, Wire().m(1, Wire().s(3, "x")));
  ::zephon::CreateJobRequest expected;
  ASSERT_TRUE(expected.ParseFromArray(request.bytes().data(), static_cast<int>(request.bytes().size())));
  auto decoded = decode_create_job_request(request);
  ASSERT_TRUE(decoded);
  // The request's two sources and three steps must match the reference in number, order and
  // content, and so must the steps nested in one of them.
  EXPECT_EQ(decoded->SerializeAsString(), expected.SerializeAsString());
}

TEST(ElementRoom, CountsOfTwoElementsOrMoreInCountedBodies) {
  // The rules are looked up by message type, and the pointer is checked before it is dereferenced
  // below.
  const WireRules* rules = wire_rules(::momo::MomoMessage::descriptor());
  ASSERT_NE(rules, nullptr);
  ElementCounts counts;
  // Two bodies of the same member are merged by the parse, so their channels are counted together:
  // 12 + 2 = 14 in a single entry.
  ASSERT_EQ(quick_check_wire(*rules, Wire().m(5, channels(12)).m(5, channels(2)), &counts),
            QuickVerdict::Passed);
  ASSERT_EQ(counts.size, 1);
  EXPECT_EQ(counts.fields[0].owner->name(), "SensorResult");
  EXPECT_EQ(counts.fields[0].count, 14u);
  // One element is below the threshold of two, and 600 channels make a body of 4545 bytes, too
  // large to be counted. Both still pass the check. `counts` still holds the entry from above, so
  // a size of 0 also shows that each call starts afresh.
  for (const Wire& body : {Wire().m(5, channels(1)), Wire().m(5, channels(600))}) {
    ASSERT_EQ(quick_check_wire(*rules, body, &counts), QuickVerdict::Passed);
    EXPECT_EQ(counts.size, 0);
  }
}

// The root's own elements count too, however their runs interleave.
TEST(ElementRoom, RootElementsCountAcrossInterleavedRuns) {
  const WireRules* rules = wire_rules(::zephon::CreateJobRequest::descriptor());
  ASSERT_NE(rules, nullptr);
  const Wire request =
      Wire().m(1, Wire()).m(2, Wire()).m(1, Wire().s(1, "ping")).m(11, Wire()).m(2, Wire()).m(1, Wire());
  ElementCounts counts;
  // Tag 1 comes three times and tag 2 twice, with other fields between. Each keeps one running
  // total instead of one entry per run, and the trigger in tag 11 isn't counted.
  ASSERT_EQ(quick_check_wire(*rules, request, &counts), QuickVerdict::Passed);
  ASSERT_EQ(counts.size, 2);
  // A null owner marks fields of the root message itself, as opposed to fields of a nested member.
  EXPECT_EQ(counts.fields[0].owner, nullptr);
  EXPECT_EQ(counts.fields[0].count, 3u);  // sources
  EXPECT_EQ(counts.fields[1].owner, nullptr);
  EXPECT_EQ(counts.fields[1].count, 2u);  // steps
}

// A counted field in a wire type it does not take is refused, counting or not.
TEST(ElementRoom, CountedFieldsInAWrongWireTypeAreRefused) {
  // Gives one field with the given tag for each form other than length-delimited: two varints, a
  // 64-bit value, a 32-bit value and an empty group. All are complete, so the wire type is the
  // only reason to refuse them.
  const auto wrong = [](std::uint32_t tag) {
    // A varint 0 read as a length would be an empty element.
    return std::vector<Wire>{Wire().v(tag, 0), Wire().v(tag, 1), Wire().f64(tag, 0),
                             Wire().key(tag, 5).raw({0, 0, 0, 0}), Wire().key(tag, 3).key(tag, 4)};
  };
  const WireRules* momo = wire_rules(::momo::MomoMessage::descriptor());
  const WireRules* request = wire_rules(::zephon::CreateJobRequest::descriptor());
  ASSERT_NE(momo, nullptr);
  ASSERT_NE(request, nullptr);
  for (const Wire& field : wrong(5)) {
    const Wire entries = Wire().m(5, Wire()).m(5, Wire());
    // The wrong field is placed after valid channels, before them, and after valid entries of the
    // meta result, whose entries use tag 5 too. Refusal must not depend on whether counting has
    // already begun.
    for (const Wire& body :
         {Wire().m(5, Wire().raw(channels(2)).raw(field)), Wire().m(5, Wire().raw(field).raw(channels(2))),
          Wire().m(10, Wire().raw(entries).raw(field))}) {
      ElementCounts counts;
      // The quick check and the full decode are both asked, as they have to agree that the body is
      // bad.
      EXPECT_EQ(quick_check_wire(*momo, body, &counts), QuickVerdict::Refused);
      EXPECT_FALSE(decode_momo_message(body));
    }
  }
  for (const std::uint32_t tag : {1u, 2u}) {
    for (const Wire& field : wrong(tag)) {
      // The same for the root's own counted fields, sources and steps, after two valid empty
      // elements.
      const Wire body = Wire().m(tag, Wire()).m(tag, Wire()).raw(field);
      ElementCounts counts;
      EXPECT_EQ(quick_check_wire(*request, body, &counts), QuickVerdict::Refused);
      EXPECT_FALSE(decode_create_job_request(body));
    }
  }
}

// decode_into replaces whatever the message held, whether the decode makes room for elements or not.
TEST(ElementRoom, DecodeIntoAUsedMessageHoldsOnlyTheBody) {
  // Declared outside the loop because it owns the messages created on it, which are used through
  // plain pointers and not deleted.
  google::protobuf::Arena arena;
  // The first body has three channels and is counted; the second has none, so no room is made for
  // elements.
  for (const Wire& body : {Wire().m(5, Wire().v(2, 7).raw(channels(3))), Wire().m(5, Wire().v(2, 7))}) {
    ::momo::MomoMessage expected;
    ASSERT_TRUE(expected.ParseFromArray(body.bytes().data(), static_cast<int>(body.bytes().size())));
    ::momo::MomoMessage other_kind;
    other_kind.mutable_checkresult()->set_check_id(3);
    ::momo::MomoMessage same_kind;
    // The old text and channel 99 belong to the same member as the new body. If the decode merged
    // into the message instead of replacing it, they would show in the result.
    same_kind.mutable_sensorresult()->set_message("old");
    same_kind.mutable_sensorresult()->add_channel()->set_id(99);
    auto* on_arena = google::protobuf::Arena::CreateMessage<::momo::MomoMessage>(&arena);
    *on_arena = same_kind;
    // Three starting states: another member set, the same member set, and a copy of the latter
    // whose memory belongs to an arena.
    for (::momo::MomoMessage* message : {&other_kind, &same_kind, on_arena}) {
      ASSERT_TRUE(decode_into(*message, body));
      EXPECT_EQ(message->SerializeAsString(), expected.SerializeAsString());
    }
  }
}

// Counting rules take the same bodies as the plain ones, nested elements or not.
TEST(ElementRoom, CountingChangesNoVerdict) {
  const WireRules* rules = wire_rules(::momo::MomoMessage::descriptor());
  ASSERT_NE(rules, nullptr);
  for (const MalformedCase& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    // Each bad body is tried as the envelope itself, after three channels inside a result, and
    // inside a fourth channel with another result following, so the fault is met before, during
    // and below the counting.
    for (const Wire& body : {c.body, Wire().m(5, Wire().raw(channels(3)).raw(c.body)),
                             Wire().m(5, Wire().raw(channels(3)).m(5, c.body)).raw(channels(2))}) {
      ElementCounts counts;
      // Without the third argument nothing is counted. Only equality is asked for, whichever
      // verdict the check gives.
      EXPECT_EQ(quick_check_wire(*rules, body, &counts), quick_check_wire(*rules, body));
    }
  }
}

TEST(ElementRoom, ARefusedBodyLeavesNothingBehind) {
  ::momo::MomoMessage message;
  message.mutable_checkresult()->set_check_id(3);
  // The channels are counted, then the text after them fails the parse.
  const Wire body = Wire().m(5, Wire().raw(channels(4)).s(3, "\xff"));
  // The failure comes from the parse, after room for four channels may already have been made in
  // the message.
  const DecodeError e = error_of(decode_into(message, body));
  EXPECT_EQ(e.description, "invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(e.context, (Context{{"SensorResultMessage", "message"}, {"MomoMessage", "kind"}}));
  // Neither the old check result nor the new result with its channels is left.
  EXPECT_EQ(message.kind_case(), ::momo::MomoMessage::KIND_NOT_SET);
}

}  // namespace
}  // namespace korva::protobuf_messages
