#include "qel_logger/system_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "base/utf8.h"

namespace korva::qel_logger {
namespace {

std::string read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// KEY=value or KEY="value"
std::string shell_value(std::string_view text, std::string_view key) {
  std::string found;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') return;
    std::string_view value = trim(line.substr(key.size() + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = std::string(value);
  });
  return found;
}

std::uint64_t to_u64(std::string_view s) {
  std::uint64_t v = 0;
  s = trim(s);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// /proc/mounts writes spaces and a few other characters as octal escapes.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ip_text(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

int prefix_length(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}

std::optional<std::vector<InterfaceAddress>> list_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    std::string text = family == AF_INET ? "V4(" : "V6(";
    text += "addr: " + ip_text(it->ifa_addr) + ", netmask: " + ip_text(it->ifa_netmask) +
            ", prefix: " + std::to_string(prefix_length(it->ifa_netmask));
    if (family == AF_INET && (it->ifa_flags & IFF_BROADCAST) && it->ifa_broadaddr != nullptr) {
      text += ", broadcast: " + ip_text(it->ifa_broadaddr);
    }
    text += ")";
    out.push_back(InterfaceAddress{it->ifa_name ? it->ifa_name : "", std::move(text)});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::pair<std::string, std::string> parse_os_release(std::string_view os_release,
                                                     std::string_view lsb_release) {
  if (!os_release.empty()) return {shell_value(os_release, "NAME"), shell_value(os_release, "VERSION_ID")};
  return {shell_value(lsb_release, "DISTRIB_ID"), shell_value(lsb_release, "DISTRIB_RELEASE")};
}

CpuInfo parse_cpuinfo(std::string_view text) {
  CpuInfo info;
  bool have_brand = false;
  std::string physical_id = "0";
  std::set<std::pair<std::string, std::string>> cores;
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor") {
      ++info.logical;
      physical_id = "0";
    } else if (key == "model name" && !have_brand) {
      info.brand = std::string(value);
      have_brand = true;
    } else if (key == "physical id") {
      physical_id = std::string(value);
    } else if (key == "core id") {
      cores.emplace(physical_id, std::string(value));
    }
  });
  info.physical_cores = static_cast<std::uint32_t>(cores.size());
  return info;
}

MemoryInfo parse_meminfo(std::string_view text) {
  std::uint64_t total = 0, free = 0, available = 0;
  bool have_available = false;
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (value.ends_with(" kB")) value.remove_suffix(3);
    const std::uint64_t bytes = to_u64(value) * 1024;
    if (key == "MemTotal") total = bytes;
    if (key == "MemFree") free = bytes;
    if (key == "MemAvailable") {
      available = bytes;
      have_available = true;
    }
  });
  if (!have_available) available = free;
  return MemoryInfo{total, free, total > available ? total - available : 0};
}

std::vector<DiskInfo> parse_mounts(std::string_view text) {
  static const std::set<std::string, std::less<>> kPseudo = {
      "autofs",   "binfmt_misc", "bpf",        "cgroup",     "cgroup2", "configfs", "debugfs", "devpts",
      "devtmpfs", "efivarfs",    "fusectl",    "hugetlbfs",  "mqueue",  "nsfs",     "proc",    "pstore",
      "ramfs",    "rootfs",      "rpc_pipefs", "securityfs", "sysfs",   "tmpfs",    "tracefs", "squashfs"};
  std::vector<DiskInfo> disks;
  for_each_line(text, [&](std::string_view line) {
    std::istringstream fields{std::string(line)};
    std::string device, mount_point, type;
    if (!(fields >> device >> mount_point >> type)) return;
    if (kPseudo.count(type)) return;
    mount_point = unescape_mount(mount_point);
    for (const char* under : {"/proc", "/sys", "/dev"}) {
      const std::string_view u(under);
      if (mount_point == u || (mount_point.starts_with(u) && mount_point[u.size()] == '/')) return;
    }
    device = unescape_mount(device);
    disks.push_back(DiskInfo{is_utf8(device) ? device : std::string(), mount_point, 0, 0});
  });
  return disks;
}

SystemInfo read_system_info() {
  SystemInfo info;
  std::tie(info.os_name, info.os_version) =
      parse_os_release(read_text("/etc/os-release"), read_text("/etc/lsb-release"));
  info.cpu = parse_cpuinfo(read_text("/proc/cpuinfo"));
  info.memory = parse_meminfo(read_text("/proc/meminfo"));
  info.disks = parse_mounts(read_text("/proc/mounts"));
  for (DiskInfo& disk : info.disks) {
    struct statvfs st {};
    if (statvfs(disk.mount_point.c_str(), &st) == 0) {
      disk.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
      disk.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    }
  }
  utsname uts{};
  if (uname(&uts) == 0) info.host_name = uts.nodename;
  info.interfaces = list_interfaces();
  return info;
}

}  // namespace korva::qel_logger
