/*
 * Checks how a list of directives is parsed and which events it then admits. Some tests ask the
 * filter directly with a level, a target and fields, while the span test installs it in a
 * subscriber and logs real events. `may_enable` answers from level and target alone and `enabled`
 * gives the exact decision, so whatever the second admits the first must admit too. The span test
 * changes the process-wide subscriber and removes it before reading the capture.
 */
#include "qel_logger/filter.h"

#include <gtest/gtest.h>

#include <memory>

#include "qel_logger/span.h"
#include "qel_logger/subscriber.h"

namespace korva::qel_logger {
namespace {

// One question to the filter, asked for an event without fields and outside any span.
struct Case {
  const char* directives;
  Level level;
  const char* target;
  bool expected;
};

TEST(Filter, MostSpecificMatchingDirectiveDecides) {
  // The longest matching target decides, wherever it stands in the list. With
  // "probe=debug,probe::job=error" a warning from probe::job is refused, because the error
  // directive is the closer match. Between equal targets the later directive holds. A lone word is
  // read as a level if it is one and otherwise as a target, so "info,info=debug" holds a general
  // level and a target named info. An empty list acts like "error".
  const Case cases[] = {
      {"warn", Level::Warn, "probe::job", true},
      {"warn", Level::Info, "probe::job", false},
      {"warn,probe::job=info", Level::Info, "probe::job", true},
      {"warn,probe::job=info", Level::Info, "probe::info", false},
      {"warn,probe::job=info", Level::Debug, "probe::job", false},
      {"warn,probe=info", Level::Info, "probe::job", true},
      {"warn,probe=info", Level::Info, "probex", true},  // a prefix of the text, not of the path
      {"probe=debug,probe::job=error", Level::Warn, "probe::job", false},
      {"probe::job=error,probe=debug", Level::Debug, "probe::info", true},
      {"info,momo=off", Level::Error, "momo::load", false},
      {"momo", Level::Trace, "momo::load", true},   // a bare target admits everything
      {"momo", Level::Error, "korvaprobe", false},  // and nothing matches elsewhere
      {"DEBUG", Level::Debug, "korvaprobe", true},
      {"3", Level::Info, "korvaprobe", true},
      {"3", Level::Debug, "korvaprobe", false},
      {"trace,h2=error", Level::Trace, "korvaprobe", true},
      {"trace,h2=error", Level::Warn, "h2::codec", false},
      {"info,info=debug", Level::Debug, "info", true},
      {"warn,probe=info,probe=error", Level::Info, "probe", false},  // the later one holds
      {"", Level::Warn, "korvaprobe", false},
      {"", Level::Error, "korvaprobe", true},
  };
  for (const Case& c : cases) {
    auto filter = parse_filter(c.directives);
    ASSERT_TRUE(filter) << filter.error();
    EXPECT_EQ(filter->enabled(c.level, c.target, {}, nullptr), c.expected)
        << "\"" << c.directives << "\" / " << level_name(c.level) << " " << c.target;
    // Checked in one direction only: `may_enable` may say yes to an event that `enabled` then
    // refuses.
    if (c.expected) {
      EXPECT_TRUE(filter->may_enable(c.level, c.target)) << c.directives;
    }
  }
}

TEST(Filter, DefaultDirectivesAdmitEverythingButTheHttp2StackBelowError) {
  const Filter filter = Filter::default_filter();
  EXPECT_TRUE(filter.enabled(Level::Trace, "korvaprobe::nats", {}, nullptr));
  // The h2 directive also covers targets below it, such as h2::proto.
  EXPECT_FALSE(filter.enabled(Level::Warn, "h2::proto", {}, nullptr));
  EXPECT_TRUE(filter.enabled(Level::Error, "h2", {}, nullptr));
}

TEST(Filter, RejectsMalformedDirectives) {
  // The faults are an unknown level word, an unclosed bracket, two levels, a blank inside a
  // target, a field without a name and an unclosed field list.
  for (const char* text : {"probe=verbose", "probe[on_tick", "probe=info=debug", "probe job", "[{=5}]=info",
                           "probe[x{a=1]=info"}) {
    auto filter = parse_filter(text);
    ASSERT_FALSE(filter) << text;
    // The message has to quote the rejected directive in full, so that a user can find it in a
    // longer list.
    EXPECT_NE(filter.error().find(text), std::string::npos) << filter.error();
  }
}

TEST(Filter, ParsesSpanNamesAndFieldValues) {
  // The comma inside the braces separates fields, not directives, so this is two directives and
  // not three. Blanks around directives and fields are dropped.
  auto filter = parse_filter(" warn , probe::job[on_create_job_request{job_id=5, note=x}]=trace ");
  ASSERT_TRUE(filter) << filter.error();
  ASSERT_EQ(filter->directives().size(), 2u);
  const Directive& d = filter->directives()[0];  // the most specific comes first
  EXPECT_EQ(d.target, "probe::job");
  EXPECT_EQ(d.span, "on_create_job_request");
  ASSERT_EQ(d.fields.size(), 2u);
  EXPECT_EQ(d.fields[0].name, "job_id");
  // Values are kept as text, even when they look like numbers.
  EXPECT_EQ(d.fields[0].value, "5");
  EXPECT_EQ(d.fields[1].value, "x");
  EXPECT_EQ(d.level, LevelFilter::Trace);
}

// Span directives decide for the events inside a matching span, whatever the events' targets.
TEST(Filter, SpanDirectivesAdmitEventsInsideMatchingSpans) {
  auto filter = parse_filter("warn,[on_tick{job_id=7}]=debug");
  ASSERT_TRUE(filter) << filter.error();
  auto capture = std::make_shared<CaptureOutput>();
  auto sub = std::make_shared<Subscriber>();
  // The parsed filter is moved into the subscriber, so `filter` must not be used after this. The
  // test keeps its own pointer to the capture, which can therefore still be read after uninstall.
  sub->filter = std::move(*filter);
  sub->outputs.push_back(capture);
  install(sub);
  {
    // This is a trace span, yet the debug directive admits it: name and field value select the
    // span, and the level limits the events inside it. The second span differs only in its value,
    // 8 instead of 7.
    auto matching = KORVA_TRACE_SPAN("scheduler", "on_tick", {"job_id", 7});
    auto other = KORVA_TRACE_SPAN("scheduler", "on_tick", {"job_id", 8});
    EXPECT_TRUE(matching);
    EXPECT_FALSE(other) << "a span that no directive admits is not recorded";
    {
      // The span applies only while this guard lives. After the inner block `matching` still
      // exists but is no longer entered, so the next debug event falls back to "warn".
      auto entered = matching.enter();
      KORVA_DEBUG("momo_source::effect", "inside");
      KORVA_TRACE("momo_source::effect", "too verbose inside");
    }
    KORVA_DEBUG("momo_source::effect", "outside");
    KORVA_WARN("momo_source::effect", "warning outside");
  }
  uninstall();
  EXPECT_TRUE(capture->contains("inside"));
  EXPECT_FALSE(capture->contains("too verbose inside"));
  EXPECT_FALSE(capture->contains("outside"));
  EXPECT_TRUE(capture->contains("warning outside"));
}

}  // namespace
}  // namespace korva::qel_logger

namespace korva::qel_logger {
namespace {

// A directive on field names alone decides for the events that carry those fields.
TEST(Filter, FieldNameDirectivesDecideForEventsCarryingThem) {
  auto filter = parse_filter("warn,[{momo_sensor_id}]=debug");
  ASSERT_TRUE(filter) << filter.error();
  const Field with[] = {{"momo_sensor_id", 7}};
  const Field without[] = {{"job_id", 7}};
  // No fields are passed here, so the answer must be yes as long as some event at this level could
  // carry the named field. Otherwise such events would be dropped before their fields are looked
  // at.
  EXPECT_TRUE(filter->may_enable(Level::Debug, "korvaprobe::callback"));
  EXPECT_TRUE(filter->enabled(Level::Debug, "korvaprobe::callback", with, nullptr));
  EXPECT_FALSE(filter->enabled(Level::Debug, "korvaprobe::callback", without, nullptr));
  // Carrying the field raises the limit to debug and no further; without it the general "warn"
  // applies, as the next check shows.
  EXPECT_FALSE(filter->enabled(Level::Trace, "korvaprobe::callback", with, nullptr));
  EXPECT_TRUE(filter->enabled(Level::Warn, "korvaprobe::callback", without, nullptr));
}

}  // namespace
}  // namespace korva::qel_logger
