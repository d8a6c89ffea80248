/*
 * Splits a URL text into the fields of Url and joins those fields back into text. Parsing cuts the
 * input from the front (scheme, then an authority if "//" follows) and hands the rest to
 * split_tail and normalize_path, which yield fragment, query and path. The helpers pass views of
 * the stripped input along and store encoded copies in the Url, so text() can join the fields
 * without escaping anything again. The first helper that fails ends the parse, and its message is
 * returned unchanged.
 */
#include "korvaprobe/url.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

#include "korvaprobe/value.h"

namespace korva::korvaprobe {
namespace {

// Every byte above 0x7E counts, so a UTF-8 character is encoded byte by byte. The larger sets
// below build on this one. None of them contains '%', so escapes already present in the input pass
// through and are not encoded twice.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// User information also encodes the delimiters '/', ':' and '@', so that an encoded name or
// password can't be mistaken for the end of its field when the URL is read again. The range '[' to
// '^' covers '[', '\', ']' and '^'.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

template <class Pred>
std::string percent_encode(std::string_view text, Pred in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      // The high four bits come first: byte 0xC3 gives kHex[12] and kHex[3], written as "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// These characters make a domain fail as a whole; other control and non-ASCII bytes are
// percent-encoded by set_host instead.
bool forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Writes the pieces in lower-case hex without leading zeros. For 2001:db8:0:0:1:0:0:1 both zero
// runs have length two, so the first is taken and the result is "2001:db8::1:0:0:1".
std::string ipv6_text(const std::array<std::uint16_t, 8>& pieces) {
  // The longest run of two or more zero pieces is compressed, the first one on a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison with best_len keeps the earlier run on a tie; a lone zero piece is
    // written as "0".
    if (j - i > best_len && j - i > 1) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written one ':', so a second one completes the "::";
      // only a run at the very start must write both.
      out += i == 0 ? "::" : ":";
      // The loop's own ++i adds the last step past the run.
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

// Resolves dot segments with a stack: "/a/../b" pushes "a", pops it and pushes "b", giving "/b".
// Empty segments are kept, so "/a//b" stays as it is.
Result<std::string, std::string> normalize_path(std::string_view raw) {
  // raw starts with '/' or is empty.
  if (raw.empty()) return std::string();
  std::vector<std::string> segments;
  std::size_t start = 1;
  while (true) {
    std::size_t end = raw.find('/', start);
    std::string seg(raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The lower-cased copy serves only the dot tests, where "%2E" and "%2e" must match alike; the
    // stored segment keeps its case.
    std::string lower;
    for (char c : seg) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool last = end == std::string_view::npos;
    if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      // A ".." at the root has nothing to remove and is dropped.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (lower == "." || lower == "%2e") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, in_path_set));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  return out;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere are removed.
std::string strip_input(std::string_view input) {
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string text;
  for (char c : input.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  return text;
}

// The lower-cased scheme and the text after its ':'.
Result<std::pair<std::string, std::string_view>, std::string> split_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return Err(std::string("relative URL without a base"));
  }
  std::string scheme;
  std::size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return Err(std::string("relative URL without a base"));
  return std::make_pair(std::move(scheme), text.substr(i + 1));
}

// Takes the fragment and the query off the end of `s` into the URL; the rest is the path.
std::string_view split_tail(std::string_view s, Url& url) {
  // The fragment has to go first, because a '?' after '#' belongs to it: "/p#a?b" has the fragment
  // "a?b" and no query.
  const std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(s.substr(hash + 1), in_fragment_set);
    s = s.substr(0, hash);
  }
  const std::size_t q = s.find('?');
  if (q != std::string_view::npos) {
    // A bare '?' sets an empty query rather than none, so text() writes the '?' again; the same
    // holds for a bare '#'.
    url.query = percent_encode(s.substr(q + 1), in_query_set);
    s = s.substr(0, q);
  }
  return s;
}

// Splits at the first ':', so later colons belong to the password: "u:a:b" gives the password
// "a%3Ab".
void set_user_info(std::string_view userinfo, Url& url) {
  const std::size_t colon = userinfo.find(':');
  url.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
  if (colon == std::string_view::npos) return;
  std::string password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
  // "user:" leaves the password unset, and text() then writes no colon after the name.
  if (!password.empty()) url.password = std::move(password);
}

struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
};

// "[::1]:4222" splits into "[::1]" and "4222". The bracket case must come first, since the colons
// inside an IPv6 address would otherwise be taken for the port separator. A colon with nothing
// after it gives a port that is present but empty, which parse_authority tells apart from no port.
Result<HostPort, std::string> split_host_port(std::string_view authority) {
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Err(std::string("invalid IPv6 address"));
    HostPort out{authority.substr(0, close + 1), std::nullopt};
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return Err(std::string("invalid IPv6 address"));
      out.port = tail.substr(1);
    }
    return out;
  }
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return HostPort{authority, std::nullopt};
  return HostPort{authority.substr(0, colon), authority.substr(colon + 1)};
}

// A non-empty host: an IPv6 address in brackets or a domain (kept opaque, as for non-special schemes).
Result<void, std::string> set_host(std::string_view host, Url& url) {
  if (host[0] == '[') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return Err(std::string("invalid IPv6 address"));
    std::array<std::uint16_t, 8> pieces{};
    // The address bytes are in network order, so each pair is joined high byte first: 0x20 and
    // 0x01 make 0x2001.
    for (int k = 0; k < 8; ++k)
      pieces[k] = static_cast<std::uint16_t>(addr.s6_addr[2 * k] << 8 | addr.s6_addr[2 * k + 1]);
    url.host_kind = Url::HostKind::Ipv6;
    url.host = ipv6_text(pieces);
    return {};
  }
  for (char c : host) {
    if (forbidden_host_code_point(c)) return Err(std::string("invalid domain character"));
  }
  url.host_kind = Url::HostKind::Domain;
  url.host = percent_encode(host, in_c0_control_set);
  return {};
}

// Decimal digits of a value up to 65535; leading zeros are allowed.
Result<std::uint16_t, std::string> parse_port(std::string_view digits) {
  std::uint32_t port = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Err(std::string("invalid port number"));
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value at 65535 or less before the next multiplication, so
    // a long digit string can't overflow the 32-bit sum.
    if (port > 65535) return Err(std::string("invalid port number"));
  }
  return static_cast<std::uint16_t>(port);
}

// The authority (user information, host and port) of a URL written with "//".
Result<void, std::string> parse_authority(std::string_view authority, Url& url) {
  // The last '@' ends the user information; earlier ones are part of it and get encoded, so
  // "u@x@h" has the user name "u%40x" and the host "h".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    set_user_info(authority.substr(0, at), url);
    authority = authority.substr(at + 1);
  }
  auto parts = split_host_port(authority);
  if (!parts) return Err(parts.error());
  if (parts->host.empty()) {
    if (at != std::string_view::npos || parts->port) return Err(std::string("empty host"));
    url.host_kind = Url::HostKind::Domain;
  } else if (auto host = set_host(parts->host, url); !host) {
    return Err(host.error());
  }
  // "h:" is accepted and leaves the port unset, so the colon is gone from the serialized form.
  if (parts->port && !parts->port->empty()) {
    auto port = parse_port(*parts->port);
    if (!port) return Err(port.error());
    url.port = *port;
  }
  return {};
}

}  // namespace

Result<Url, std::string> Url::parse(std::string_view input) {
  // This string owns the characters that all the views below point into, so it must live until the
  // return.
  const std::string text = strip_input(input);
  auto scheme = split_scheme(text);
  if (!scheme) return Err(scheme.error());
  Url url;
  url.scheme = std::move(scheme->first);
  std::string_view rest = scheme->second;

  if (rest.rfind("//", 0) != 0) {
    const std::string_view path = split_tail(rest, url);
    // Without "//" and without a leading '/', as in "mailto:x", the path is opaque: no dot
    // segments are resolved and only the control set is encoded.
    if (path.empty() || path[0] != '/') {
      url.cannot_be_a_base = true;
      url.path = percent_encode(path, in_c0_control_set);
      return url;
    }
    auto p = normalize_path(path);
    if (!p) return Err(p.error());
    url.path = *p;
    return url;
  }
  rest.remove_prefix(2);
  // The authority ends at the first of these delimiters, so what follows is empty or starts with
  // one of them. After split_tail the path is therefore empty or starts with '/', as
  // normalize_path requires.
  const std::size_t auth_end = rest.find_first_of("/?#");
  if (auto done = parse_authority(rest.substr(0, auth_end), url); !done) return Err(done.error());
  const std::string_view after =
      auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  auto p = normalize_path(split_tail(after, url));
  if (!p) return Err(p.error());
  url.path = *p;
  return url;
}

std::string Url::text() const {
  std::string out = scheme + ":";
  if (host_kind) {
    out += "//";
    // A password without a user name still needs the '@' part, written as ":password@".
    if (!username.empty() || password) {
      out += username;
      if (password) out += ":" + *password;
      out += "@";
    }
    out += *host_kind == HostKind::Ipv6 ? "[" + host + "]" : host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Masks a copy after parsing, so the angle brackets appear as they are and not percent-encoded.
// Absent parts stay absent, which shows whether a name or password was given.
std::string Url::redacted_text() const {
  Url copy = *this;
  if (!copy.username.empty()) copy.username = "<redacted>";
  if (copy.password) copy.password = "<redacted>";
  return copy.text();
}

std::string Url::debug() const {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? "Some(" + config::debug_quoted(*v) + ")" : "None";
  };
  std::string host_text = "None";
  if (host_kind) {
    host_text = *host_kind == HostKind::Ipv6 ? "Some(Ipv6(" + host + "))"
                                             : "Some(Domain(" + config::debug_quoted(host) + "))";
  }
  std::string out = "Url { scheme: " + config::debug_quoted(scheme) +
                    ", cannot_be_a_base: " + (cannot_be_a_base ? "true" : "false") +
                    ", username: " + config::debug_quoted(username.empty() ? "" : "<redacted>") +
                    ", password: " + (password ? std::string("Some(\"<redacted>\")") : std::string("None")) +
                    ", host: " + host_text +
                    ", port: " + (port ? "Some(" + std::to_string(*port) + ")" : std::string("None")) +
                    ", path: " + config::debug_quoted(path) + ", query: " + opt(query) +
                    ", fragment: " + opt(fragment) + " }";
  return out;
}

}  // namespace korva::korvaprobe
