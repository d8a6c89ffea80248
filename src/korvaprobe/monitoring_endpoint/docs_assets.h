#pragma once

// The Swagger UI files of the documentation page, embedded at build time from the pinned npm package.

#include <string_view>

namespace korva::korvaprobe::monitoring_endpoint {

std::string_view swagger_ui_bundle_js();
std::string_view swagger_ui_css();

}  // namespace korva::korvaprobe::monitoring_endpoint
