/*
 * Places the two Swagger UI files in the program's read-only data through the assembler and hands
 * each out as a view between its start and end symbols.
 */
#include "korvaprobe/monitoring_endpoint/docs_assets.h"

#include <cstddef>

// KORVA_SWAGGER_DIR is the directory of the swagger-ui-dist package, given by the build as a string literal.
#define KORVA_EMBED(symbol, file)         \
  ".section .rodata\n"                    \
  ".balign 16\n"                          \
  ".hidden " #symbol                      \
  "\n"                                    \
  ".global " #symbol "\n" #symbol         \
  ":\n"                                   \
  ".incbin \"" KORVA_SWAGGER_DIR "/" file \
  "\"\n"                                  \
  ".hidden " #symbol                      \
  "_end\n"                                \
  ".global " #symbol "_end\n" #symbol     \
  "_end:\n"                               \
  ".previous\n"

asm(KORVA_EMBED(korva_swagger_bundle_js, "swagger-ui-bundle.js"));
asm(KORVA_EMBED(korva_swagger_css, "swagger-ui.css"));

extern "C" {
// C linkage keeps these names unmangled, so they match the labels the assembler defines.
extern const char korva_swagger_bundle_js[];
extern const char korva_swagger_bundle_js_end[];
extern const char korva_swagger_css[];
extern const char korva_swagger_css_end[];
}

namespace korva::korvaprobe::monitoring_endpoint {

// The embedded bytes have no terminating NUL, so the length is the distance between the two
// labels. The view stays valid for the whole run, since nothing is allocated.
std::string_view swagger_ui_bundle_js() {
  return {korva_swagger_bundle_js,
          static_cast<std::size_t>(korva_swagger_bundle_js_end - korva_swagger_bundle_js)};
}

std::string_view swagger_ui_css() {
  return {korva_swagger_css, static_cast<std::size_t>(korva_swagger_css_end - korva_swagger_css)};
}

}  // namespace korva::korvaprobe::monitoring_endpoint
