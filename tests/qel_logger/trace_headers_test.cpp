#include "qel_logger/trace_headers.h"

#include <gtest/gtest.h>

#include "qel_logger/subscriber.h"

namespace korva::qel_logger {
namespace {

TEST(TraceHeaders, CarryTheContextOfAValidSpanOnly) {
  EXPECT_TRUE(trace_headers(Span{}).empty());
  EXPECT_TRUE(trace_headers().empty()) << "no current span";

  auto sub = std::make_shared<Subscriber>();
  sub->outputs.push_back(std::make_shared<CaptureOutput>());
  install(sub);
  auto span = KORVA_TRACE_SPAN("publisher::publisher", "publish");
  ASSERT_TRUE(span);
  span.set_parent(*parse_traceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "k=v"));
  {
    auto entered = span.enter();
    const TraceHeaders headers = trace_headers();
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].first, "traceparent");
    EXPECT_EQ(headers[0].second, format_traceparent(*span.context()));
    EXPECT_EQ(headers[0].second.substr(0, 36), "00-0af7651916cd43dd8448eb211c80319c-");
    EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"tracestate", "k=v"}));
  }
  uninstall();
}

}  // namespace
}  // namespace korva::qel_logger
