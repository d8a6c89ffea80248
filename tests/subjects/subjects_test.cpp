/*
 * Checks the subject strings built for a probe id and the parsing that takes job ids and module
 * tokens back out of them. The builder test spells the shared prefix literally, while the
 * extraction tests get it from probe_subject_prefix, so a wrong prefix shows up in the builder
 * test. Job ids are covered as text on their own, through parsing, display and a round trip, and
 * then as one token inside a dotted subject.
 */
#include "subjects/subjects.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace korva::subjects {
namespace {

// Byte i holds i * 0x11, from 0x00 up to 15 * 0x11 = 0xff, so all sixteen differ and a swapped or
// dropped byte changes the expected prefix.
Uuid counting_id() {
  Uuid id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  return id;
}

TEST(Subjects, BuildersGiveTheFixedTokensAfterTheSimpleFormPrefix) {
  const Uuid id = counting_id();
  const std::string p = "probe.00112233445566778899aabbccddeeff";
  EXPECT_EQ(probe_subject_prefix(id), p);
  EXPECT_EQ(info_subject(id), p + ".info");
  EXPECT_EQ(modules_subject(id), p + ".info.modules");
  EXPECT_EQ(mim_subject_wildcard(id), p + ".info.modules.>");
  EXPECT_EQ(clear_subject(id), p + ".control.clear");
  EXPECT_EQ(create_job_subject_wildcard(id), p + ".jobs.*.create");
  EXPECT_EQ(delete_job_subject_wildcard(id), p + ".jobs.*.delete");
  EXPECT_EQ(trigger_job_subject_wildcard(id), p + ".jobs.*.trigger");
  EXPECT_EQ(heartbeat_subject(id), p + ".heartbeat");
  EXPECT_EQ(fastlane_subject(id), p + ".fastlane");
  EXPECT_EQ(job_data_subject(id), p + ".jobs.data");
}

TEST(JobId, ReadsValidTexts) {
  struct Case {
    const char* text;
    JobId expected;
  };
  // Leading zeros and a minus before zero are accepted, so "check007" gives 7 and "sensor-0" gives
  // 0. Different texts can therefore name the same job.
  for (const Case& c :
       {Case{"sensor42", {JobCategory::SensorScan, 42}}, Case{"meta-7", {JobCategory::MetaScan, -7}},
        Case{"check007", {JobCategory::Check, 7}}, Case{"sensor-0", {JobCategory::SensorScan, 0}},
        Case{"sensor-2147483648", {JobCategory::SensorScan, INT32_MIN}},
        Case{"sensor2147483647", {JobCategory::SensorScan, INT32_MAX}}}) {
    auto parsed = JobId::from_str(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(JobId, ReportsEachErrorCase) {
  using E = JobIdParseError;
  struct Case {
    const char* text;
    E expected;
  };
  // The category part stays value-initialised when only the number failed.
  const auto number = [](NumberErrorKind k) { return E{E::Kind::Number, {}, k}; };
  // The rejected word is kept exactly as written, including case and trailing space.
  const auto unknown = [](const char* w) {
    return E{E::Kind::Category, {JobCategoryParseError::Kind::Unknown, w}, {}};
  };
  const E missing{E::Kind::MissingNumber, {}, {}};
  const E empty{E::Kind::Category, {JobCategoryParseError::Kind::Empty, ""}, {}};
  // The word ends at the first digit or minus. With neither, as in "banana", the number is missing
  // and the word is not judged. "meta-scan5" splits into "meta" and "-scan5", so its number fails,
  // while "sensor+5" leaves the unknown word "sensor+".
  for (const Case& c : {
           Case{"sensor", missing},
           Case{"banana", missing},
           Case{"", missing},
           Case{"42", empty},
           Case{"-1", empty},
           Case{"Sensor1", unknown("Sensor")},
           Case{"sensor 1", unknown("sensor ")},
           Case{"sensor+5", unknown("sensor+")},
           Case{"meta-scan5", number(NumberErrorKind::InvalidDigit)},
           Case{"sensor-", number(NumberErrorKind::InvalidDigit)},
           Case{"sensor--1", number(NumberErrorKind::InvalidDigit)},
           Case{"sensor1 ", number(NumberErrorKind::InvalidDigit)},
           Case{"sensor2147483648", number(NumberErrorKind::TooLarge)},
           Case{"sensor99999999999999999999", number(NumberErrorKind::TooLarge)},
           Case{"sensor-2147483649", number(NumberErrorKind::TooSmall)},
       }) {
    auto parsed = JobId::from_str(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.expected) << c.text;
  }
}

TEST(JobId, TextAndDebugForms) {
  EXPECT_EQ(job_id_display({JobCategory::SensorScan, 42}), "sensor42");
  EXPECT_EQ(job_id_display({JobCategory::MetaScan, -1}), "meta-1");
  EXPECT_EQ(job_id_display({JobCategory::Check, 0}), "check0");
  EXPECT_EQ(job_id_debug({JobCategory::MetaScan, -3}), "JobId { category: MetaScan, id: -3 }");
  EXPECT_EQ(job_category_word(JobCategory::Check), "check");
}

TEST(JobId, TextFormReadsBackToTheSameValue) {
  std::unordered_set<JobId> seen;
  for (JobCategory c : {JobCategory::SensorScan, JobCategory::MetaScan, JobCategory::Check}) {
    // INT32_MIN matters here because its magnitude, 2147483648, does not fit in an int32_t and so
    // cannot be read as positive and then negated.
    for (std::int32_t id : {INT32_MIN, -1, 0, 1, 12345, INT32_MAX}) {
      const JobId job{c, id};
      auto back = JobId::from_str(job_id_display(job));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, job);
      // Insertion must succeed for each category and id pair, so equality has to take both fields
      // into account.
      EXPECT_TRUE(seen.insert(job).second);
    }
  }
}

TEST(Subjects, JobIdFromSubject) {
  const std::string p = probe_subject_prefix(counting_id());
  // The job id is token 3, counting from zero. The parentheses around the expected value keep the
  // macro from splitting it at the comma.
  EXPECT_EQ(job_id_from_subject(p + ".jobs.sensor1.create"), (JobId{JobCategory::SensorScan, 1}));
  EXPECT_EQ(job_id_from_subject(p + ".jobs"), std::nullopt);
  EXPECT_EQ(job_id_from_subject(p + ".jobs..create"), std::nullopt);
  EXPECT_EQ(job_id_from_subject(p + ".jobs.Sensor1.create"), std::nullopt);
  // The tokens before the job id are not checked, nor is a token after it required.
  EXPECT_EQ(job_id_from_subject("a.b.c.check3"), (JobId{JobCategory::Check, 3}));
}

TEST(Subjects, ModuleTokensFromSubject) {
  const std::string p = probe_subject_prefix(counting_id());
  EXPECT_EQ(mim_vendor_from_subject(p + ".info.modules.acme"), "acme");
  EXPECT_EQ(mim_module_from_subject(p + ".info.modules.acme"), std::nullopt);
  EXPECT_EQ(mim_module_from_subject(p + ".info.modules.acme.ping.extra"), "ping");
  // A trailing dot leaves an empty token 5, which is present and so differs from the nullopt given
  // when the subject ends at the vendor.
  auto trailing = mim_module_from_subject(p + ".info.modules.acme.");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, "");
  EXPECT_EQ(subject_token("", 0), "");
  EXPECT_EQ(subject_token("", 1), std::nullopt);
  EXPECT_EQ(subject_token(".x", 0), "");
}

}  // namespace
}  // namespace korva::subjects
