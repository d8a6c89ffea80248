#pragma once

// The machine as the start-up banner describes it, read at the moment of logging from /proc, uname,
// statvfs and getifaddrs. Missing pieces read as empty texts, 0 or "<unnamed>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva::qel_logger {

struct CpuInfo {
  std::uint32_t physical_cores = 0;
  std::uint32_t logical = 0;
  std::string brand = "<unnamed>";
};

struct MemoryInfo {
  std::uint64_t total = 0;  // bytes
  std::uint64_t free = 0;
  std::uint64_t used = 0;  // total minus available
};

struct DiskInfo {
  std::string device;
  std::string mount_point;
  std::uint64_t available = 0;  // bytes
  std::uint64_t total = 0;
};

struct InterfaceAddress {
  std::string name;
  // "V4(addr: 10.0.0.2, netmask: 255.255.255.0, prefix: 24, broadcast: 10.0.0.255)"
  std::string address;
};

struct SystemInfo {
  std::string os_name;
  std::string os_version;
  CpuInfo cpu;
  MemoryInfo memory;
  std::vector<DiskInfo> disks;
  std::string host_name;
  // Nothing when the interfaces cannot be listed.
  std::optional<std::vector<InterfaceAddress>> interfaces;
};

// NAME and VERSION_ID of os-release text, or DISTRIB_ID and DISTRIB_RELEASE of lsb-release text.
std::pair<std::string, std::string> parse_os_release(std::string_view os_release,
                                                     std::string_view lsb_release);
CpuInfo parse_cpuinfo(std::string_view text);
MemoryInfo parse_meminfo(std::string_view text);
// The mounted disks of /proc/mounts text, pseudo file systems left out (sizes not yet filled).
std::vector<DiskInfo> parse_mounts(std::string_view text);

SystemInfo read_system_info();

}  // namespace korva::qel_logger
