#include "qel_logger/start_up.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "qel_logger/subscriber.h"

namespace korva::qel_logger {
namespace {

TEST(StartUp, BannerLinesInOrderWithLevelsAndTargets) {
  ScopedCapture capture;
  log_start_up(StartUpInfo{{"/usr/bin/korvaprobe", "--slim"}, "Config { access_key: \"<redacted>\" }", true});
  const auto events = capture->events();
  ASSERT_GE(events.size(), 7u);
  EXPECT_EQ(events.front().message, std::string(71, '-'));
  EXPECT_EQ(events.front().target, "qel_logger::start_up");
  EXPECT_EQ(events.front().level, Level::Info);
  EXPECT_EQ(events[1].message, "Starting up korvaprobe v3.6.1");
  EXPECT_EQ(events[2].message.rfind("OS: \"", 0), 0u);
  EXPECT_EQ(events[2].target, "qel_logger::system_info");
  const auto& tail = std::vector<CapturedEvent>(events.end() - 4, events.end());
  EXPECT_EQ(tail[0].message, "With cli args: [\"/usr/bin/korvaprobe\", \"--slim\"]");
  EXPECT_EQ(tail[0].level, Level::Debug);
  EXPECT_EQ(tail[1].message, "With settings: Config { access_key: \"<redacted>\" }");
  EXPECT_EQ(tail[1].level, Level::Debug);
  EXPECT_EQ(tail[2].target, "korvaprobe");
  const std::string revision = tail[2].message.substr(std::string("Revision info: ").size());
  EXPECT_TRUE(revision.size() == 40 || (revision.size() == 46 && revision.ends_with("-dirty"))) << revision;
  EXPECT_TRUE(std::all_of(revision.begin(), revision.begin() + 40, [](char c) {
    return std::isxdigit(c) && !std::isupper(c);
  })) << revision;
  EXPECT_EQ(tail[3].message, "Slim mode activated");
}

TEST(StartUp, AtInfoOnlyTheInfoLinesAndNoSlimLineWithoutSlim) {
  ScopedCapture capture(Level::Info);
  log_start_up(StartUpInfo{{"korvaprobe"}, "Config", false});
  std::vector<std::string> messages;
  for (const auto& e : capture->events()) messages.push_back(e.message.substr(0, 14));
  EXPECT_EQ(messages, (std::vector<std::string>{std::string(14, '-'), "Starting up ko", "Revision info:"}));
}

TEST(StartUp, SecretsInTheArgumentsAreRedacted) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"korvaprobe", "--access-key=abc", "--name", "n"},
       R"(["korvaprobe", "--access-key=<redacted>", "--name", "n"])"},
      {{"korvaprobe", "--access-key", "abc"}, R"(["korvaprobe", "--access-key", "<redacted>"])"},
      {{"korvaprobe", "--nats-password", "pw", "--nats-nkey-seed=SUAB", "--nats-user", "me"},
       R"(["korvaprobe", "--nats-password", "<redacted>", "--nats-nkey-seed=<redacted>", "--nats-user", "<redacted>"])"},
      {{"korvaprobe", "--nats-url", "tls://me:secret@core:23561/x", "--nats-url=nats://host:1"},
       R"(["korvaprobe", "--nats-url", "tls://<redacted>@core:23561/x", "--nats-url=nats://host:1"])"},
      {{"korvaprobe", "--nats-url=me:secret@core"}, R"(["korvaprobe", "--nats-url=<redacted>@core"])"},
      {{"korva\"probe", "a\\b", "tab\there"}, R"(["korva\"probe", "a\\b", "tab\there"])"},
      {{"korvaprobe", "--access-key"}, R"(["korvaprobe", "--access-key"])"},
      // Every spelling of the short option that the parser takes as the access key.
      {{"korvaprobe", "-k", "abc", "-kabc", "-k=abc"},
       R"(["korvaprobe", "-k", "<redacted>", "-k<redacted>", "-k=<redacted>"])"},
      {{"korvaprobe", "--nats-url", "user:pw@h:99999", "-V", "-h"},
       R"(["korvaprobe", "--nats-url", "<redacted>@h:99999", "-V", "-h"])"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(redacted_args_text(args), expected);
  EXPECT_EQ(redact_url_user_info("tls://user:PW@h:99999/p@x"), "tls://<redacted>@h:99999/p@x");
  EXPECT_EQ(redact_url_user_info("h:4222"), "h:4222");
}

TEST(SystemInfo, ParsesTheKernelAndReleaseTexts) {
  EXPECT_EQ(
      parse_os_release(
          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
          ""),
      std::make_pair(std::string("Debian GNU/Linux"), std::string("12")));
  EXPECT_EQ(parse_os_release("", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n"),
            std::make_pair(std::string("Ubuntu"), std::string("22.04")));
  EXPECT_EQ(parse_os_release("", ""), std::make_pair(std::string(), std::string()));

  const CpuInfo cpu = parse_cpuinfo(
      "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nphysical id\t: 0\ncore id\t: 0\n\n"
      "processor\t: 1\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nphysical id\t: 0\ncore id\t: 0\n\n"
      "processor\t: 2\nmodel name\t: other\nphysical id\t: 0\ncore id\t: 1\n");
  EXPECT_EQ(cpu.logical, 3u);
  EXPECT_EQ(cpu.physical_cores, 2u);
  EXPECT_EQ(cpu.brand, "ARMv7 Processor rev 4 (v7l)");
  EXPECT_EQ(parse_cpuinfo("").brand, "<unnamed>");
  EXPECT_EQ(parse_cpuinfo("processor : 0\n").physical_cores, 0u);

  const MemoryInfo memory =
      parse_meminfo("MemTotal:        2048 kB\nMemFree:          512 kB\nMemAvailable:    1024 kB\n");
  EXPECT_EQ(memory.total, 2048u * 1024);
  EXPECT_EQ(memory.free, 512u * 1024);
  EXPECT_EQ(memory.used, 1024u * 1024);

  const auto disks = parse_mounts(
      "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /mnt/my\\040disk xfs rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "overlay /dev/x overlay rw 0 0\n");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].device, "/dev/sda1");
  EXPECT_EQ(disks[0].mount_point, "/");
  EXPECT_EQ(disks[1].mount_point, "/mnt/my disk");
}

TEST(SystemInfo, BlockLinesAtTheirLevels) {
  SystemInfo info;
  info.cpu = CpuInfo{4, 8, "Cortex"};
  info.memory = MemoryInfo{4096 * 1024 + 1000, 1024 * 1024, 2048 * 1024};
  info.disks = {DiskInfo{"/dev/sda1", "/", 100, 200}};
  info.host_name = "probe-7";
  info.interfaces =
      std::vector<InterfaceAddress>{{"eth0", "V4(addr: 10.0.0.2)"}, {"eth0", "V6(addr: fe80::1)"}};
  ScopedCapture capture;
  log_system_info(info);
  std::vector<std::pair<Level, std::string>> lines;
  for (const auto& e : capture->events()) lines.emplace_back(e.level, e.message);
  EXPECT_EQ(lines, (std::vector<std::pair<Level, std::string>>{
                       {Level::Debug, "OS: \" \""},
                       {Level::Debug, "Processor: 4 (8) -> Cortex"},
                       {Level::Debug, "Memory: 2048 KB / 4096 KB (Free: 1024 KB)"},
                       {Level::Trace, "Disk: \"/dev/sda1\" -> / (Space: 100 B / 200 B)"},
                       {Level::Debug, "Host name: \"probe-7\""},
                       {Level::Trace, "Interface: \"eth0\" (V4(addr: 10.0.0.2))"},
                       {Level::Trace, "Interface: \"eth0\" (V6(addr: fe80::1))"},
                   }));
}

TEST(SystemInfo, ReadsThisMachine) {
  const SystemInfo info = read_system_info();
  EXPECT_GT(info.cpu.logical, 0u);
  EXPECT_GT(info.memory.total, 0u);
  EXPECT_FALSE(info.host_name.empty());
  ASSERT_TRUE(info.interfaces);
  EXPECT_TRUE(std::any_of(info.interfaces->begin(), info.interfaces->end(), [](const InterfaceAddress& a) {
    return a.address.find("127.0.0.1") != std::string::npos;
  }));
}

}  // namespace
}  // namespace korva::qel_logger
