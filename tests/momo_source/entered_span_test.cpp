/*
 * Checks that an EnteredSpan makes its span the current one for as long as the object lives and
 * gives the previous span back when it is destroyed, and that a span refused by the filter changes
 * nothing. The tests read Span::current() inside and after nested blocks, so what they measure is
 * the effect of each destructor.
 */
#include "momo_source/entered_span.h"

#include <gtest/gtest.h>

#include <memory>

#include "qel_logger/filter.h"
#include "qel_logger/subscriber.h"

namespace korva::momo_source {
namespace {

using qel_logger::Level;
using qel_logger::Span;

TEST(EnteredSpan, AnAdmittedSpanIsCurrentForTheScope) {
  qel_logger::ScopedCapture capture(Level::Trace);
  {
    const EnteredSpan outer(KORVA_TRACE_SPAN("momo_source", "outer"));
    {
      const EnteredSpan inner(KORVA_TRACE_SPAN("momo_source", "inner"));
      ASSERT_TRUE(Span::current());
      EXPECT_EQ(Span::current().data()->name, "inner");
      ASSERT_TRUE(Span::current().data()->parent);
      EXPECT_EQ(Span::current().data()->parent->name, "outer");
    }
    ASSERT_TRUE(Span::current());
    EXPECT_EQ(Span::current().data()->name, "outer");
  }
  EXPECT_FALSE(Span::current());
}

TEST(EnteredSpan, ASpanNoFilterAdmitsLeavesTheCurrentSpanAsItIs) {
  auto filter = qel_logger::parse_filter("debug");
  ASSERT_TRUE(filter.ok());
  auto subscriber = std::make_shared<qel_logger::Subscriber>();
  subscriber->filter.emplace(std::move(*filter));
  subscriber->outputs.push_back(std::make_shared<qel_logger::CaptureOutput>());
  qel_logger::install(subscriber);
  const EnteredSpan outer(KORVA_DEBUG_SPAN("momo_source", "outer"));
  {
    // With the filter at debug a trace span is refused, so the debug span around it must stay
    // current.
    const EnteredSpan inner(KORVA_TRACE_SPAN("momo_source", "inner"));
    ASSERT_TRUE(Span::current());
    EXPECT_EQ(Span::current().data()->name, "outer");
  }
  EXPECT_EQ(Span::current().data()->name, "outer");
  qel_logger::uninstall();
}

}  // namespace
}  // namespace korva::momo_source
