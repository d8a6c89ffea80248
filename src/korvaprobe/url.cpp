#include "korvaprobe/url.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <vector>

#include "korvaprobe/value.h"

namespace korva::korvaprobe {
namespace {

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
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
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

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
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

Result<std::string, std::string> normalize_path(std::string_view raw) {
  // raw starts with '/' or is empty.
  if (raw.empty()) return std::string();
  std::vector<std::string> segments;
  std::size_t start = 1;
  while (true) {
    std::size_t end = raw.find('/', start);
    std::string seg(raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    std::string lower;
    for (char c : seg) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool last = end == std::string_view::npos;
    if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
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

}  // namespace

Result<Url, std::string> Url::parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere are removed.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string text;
  for (char c : input.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  Url url;
  std::size_t i = 0;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return Err(std::string("relative URL without a base"));
  }
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return Err(std::string("relative URL without a base"));
  ++i;
  std::string_view rest = std::string_view(text).substr(i);

  auto split_tail = [&](std::string_view s) {
    std::size_t hash = s.find('#');
    if (hash != std::string_view::npos) {
      url.fragment = percent_encode(s.substr(hash + 1), in_fragment_set);
      s = s.substr(0, hash);
    }
    std::size_t q = s.find('?');
    if (q != std::string_view::npos) {
      url.query = percent_encode(s.substr(q + 1), in_query_set);
      s = s.substr(0, q);
    }
    return s;
  };

  if (rest.rfind("//", 0) != 0) {
    std::string_view path = split_tail(rest);
    if (path.empty() || path[0] != '/') {
      url.cannot_be_a_base = true;
      url.path = percent_encode(path, in_c0_control_set);
    } else {
      auto p = normalize_path(path);
      if (!p) return Err(p.error());
      url.path = *p;
    }
    return url;
  }
  rest.remove_prefix(2);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) {
      std::string password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
      if (!password.empty()) url.password = password;
    }
    authority = authority.substr(at + 1);
  }

  std::string_view host_part = authority;
  std::optional<std::string_view> port_part;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Err(std::string("invalid IPv6 address"));
    host_part = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return Err(std::string("invalid IPv6 address"));
      port_part = tail.substr(1);
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host_part = authority.substr(0, colon);
    port_part = authority.substr(colon + 1);
  }

  if (host_part.empty()) {
    if (at != std::string_view::npos || port_part) return Err(std::string("empty host"));
    url.host_kind = HostKind::Domain;
  } else if (host_part[0] == '[') {
    std::string inner(host_part.substr(1, host_part.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return Err(std::string("invalid IPv6 address"));
    std::array<std::uint16_t, 8> pieces{};
    for (int k = 0; k < 8; ++k)
      pieces[k] = static_cast<std::uint16_t>(addr.s6_addr[2 * k] << 8 | addr.s6_addr[2 * k + 1]);
    url.host_kind = HostKind::Ipv6;
    url.host = ipv6_text(pieces);
  } else {
    for (char c : host_part) {
      if (forbidden_host_code_point(c)) return Err(std::string("invalid domain character"));
    }
    url.host_kind = HostKind::Domain;
    url.host = percent_encode(host_part, in_c0_control_set);
  }

  if (port_part && !port_part->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return Err(std::string("invalid port number"));
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return Err(std::string("invalid port number"));
    }
    url.port = static_cast<std::uint16_t>(port);
  }

  std::string_view path = split_tail(after);
  auto p = normalize_path(path);
  if (!p) return Err(p.error());
  url.path = *p;
  return url;
}

std::string Url::text() const {
  std::string out = scheme + ":";
  if (host_kind) {
    out += "//";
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
