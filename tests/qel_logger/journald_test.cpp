/*
 * Checks the journal output by binding a datagram socket in a temporary directory and reading what
 * the logger sends to it. The socket must exist before the output connects, since a missing one
 * gives no output. Entries wait in the socket's queue, so a test can log, remove the subscriber
 * and only then receive. Small entries arrive as a datagram, large ones as a passed file
 * descriptor, and both go through the same parser.
 */
#include "qel_logger/journald.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>

#include "logger_fixture.h"
#include "qel_logger/logger.h"
#include "qel_logger/span.h"
#include "support/temp_dir.h"

namespace korva::qel_logger {
namespace {

// A datagram socket in a temporary directory standing in for the journal.
class FakeJournal {
 public:
  explicit FakeJournal(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the path always stays terminated.
    // A path that does not fit is cut, so the directory's path must be short.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // After five seconds without an entry a receive call fails, so a test reports the missing
    // entry and does not hang.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeJournal() { close(); }
  // Closing makes a sender that waits for room fail, so that a test can end even when the output blocks.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed, so the destructor does nothing after an explicit close.
    fd_ = -1;
  }

  // One entry as its fields (repeated names keep every value, in order).
  std::multimap<std::string, std::string> receive() {
    std::string buf(65536, '\0');
    // One call takes exactly one datagram and therefore one entry. On a timeout the result is -1,
    // and the buffer is emptied before it is parsed.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    EXPECT_GT(n, 0) << "no journal entry arrived";
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return parse(buf);
  }

  // An entry too large for a datagram: an empty datagram carrying a memory file with the entry.
  std::multimap<std::string, std::string> receive_passed_file() {
    char byte;
    iovec iov{&byte, 1};
    // CMSG_SPACE counts the header and alignment padding as well as the descriptor itself.
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Zero is a good result here, because the datagram has no bytes of its own and the descriptor
    // travels in the control data.
    EXPECT_GE(::recvmsg(fd_, &msg, 0), 0) << std::strerror(errno);
    const cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) {
      ADD_FAILURE() << "no file passed";
      return {};
    }
    int mem = -1;
    // Copied byte by byte because the control data need not be aligned for an int. The received
    // descriptor belongs to this process and is closed once it has been read.
    std::memcpy(&mem, CMSG_DATA(cmsg), sizeof mem);
    std::string data;
    // A passed descriptor shares its file position with the sender's, so the rewind comes first;
    // without it, reading could start behind the data already written.
    char buf[65536];
    ::lseek(mem, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(mem, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    ::close(mem);
    return parse(data);
  }

  // Splits an entry into fields, each in one of two forms: NAME=value on one line, or the name
  // alone followed by a counted value that may contain newlines. It expects complete entries, with
  // a newline after each field.
  static std::multimap<std::string, std::string> parse(std::string_view data) {
    std::multimap<std::string, std::string> fields;
    while (!data.empty()) {
      const auto nl = data.find('\n');
      const std::string_view head = data.substr(0, nl);
      const auto eq = head.find('=');
      // An equals sign before the first newline marks the one-line form. Only the first one
      // separates, so a value may contain more of them.
      if (eq != std::string_view::npos) {
        fields.emplace(std::string(head.substr(0, eq)), std::string(head.substr(eq + 1)));
        data.remove_prefix(nl + 1);
        continue;
      }
      // NAME\n, 64-bit little-endian size, value, \n
      data.remove_prefix(nl + 1);
      // The lowest byte comes first, so 17 is sent as 0x11 and seven zero bytes. The cast to
      // unsigned char keeps bytes from 0x80 up from being sign-extended.
      std::uint64_t size = 0;
      for (int i = 0; i < 8; ++i)
        size |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
      fields.emplace(std::string(head), std::string(data.substr(8, size)));
      // Skips the size, the value and the closing newline: for the 17 bytes of "line one\nline
      // two" that is 8 + 17 + 1 = 26.
      data.remove_prefix(8 + size + 1);
    }
    return fields;
  }

 private:
  std::string path_;
  int fd_;
};

// Returns a visible marker for a missing name, so a failed comparison shows what was wrong. For
// repeated names use equal_range instead, as the nested span test does.
std::string one(const std::multimap<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? "<missing>" : it->second;
}

// Installs a subscriber whose only output is the journal output on `socket`, at trace, without prefix.
void install_journal_output(const std::string& socket) {
  // Yields no output if nothing is bound at `socket`, so the FakeJournal has to be created first.
  auto output = JournaldOutput::connect(LevelFilter::Trace, std::nullopt, socket, "korvaprobe");
  ASSERT_TRUE(output);
  auto sub = std::make_shared<Subscriber>();
  sub->outputs.push_back(output);
  install(sub);
}

TEST(Journald, FieldNamesTakeTheJournalForm) {
  // Dots become underscores, other characters that are not ASCII letters, digits or underscores
  // are dropped, leading underscores are removed and the rest is put in capitals. "._x.y" first
  // becomes "__x_y" and then "X_Y".
  const std::pair<const char*, const char*> cases[] = {
      {"job_id", "JOB_ID"}, {"momo.sensor-id", "MOMO_SENSORID"}, {"__hidden", "HIDDEN"}, {"._x.y", "X_Y"},
      {"Grüße", "GRE"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(journal_field_name(in), out) << in;
}

TEST(Journald, EntriesCarryPrefixedFieldsSpansAndMetadata) {
  korva::testing::TempDir dir;
  const std::string socket = (dir.path() / "journal.sock").string();
  FakeJournal journal(socket);
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Off;
  settings.journald = {LevelFilter::Info, "KORVAPROBE"};
  LoggerEnvironment environment;
  environment.journal_socket = socket;
  environment.program_name = "korvaprobe";
  Layers layers = build_layers(settings, environment);
  // The console is off, so the journal must be the single output.
  ASSERT_EQ(layers.outputs.size(), 1u);
  {
    // The layers are installed for this block only, and the two entries are read from the queue
    // afterwards.
    testing::InstalledLayers installed(layers);
    auto span = KORVA_TRACE_SPAN("probe::job", "on_trigger", {"job_id", 12});
    auto entered = span.enter();
    KORVA_WARN("probe::job", "Job failed", {"job_id", 12}, {"error", "line one\nline two"});
    KORVA_DEBUG("probe::job", "below the journal level");
    KORVA_INFO("probe::job", "Done");
  }
  auto first = journal.receive();
  EXPECT_EQ(one(first, "MESSAGE"), "Job failed");
  // A warning is sent as 4 and, further down, an info event as 5, which syslog calls notice.
  EXPECT_EQ(one(first, "PRIORITY"), "4");
  EXPECT_EQ(one(first, "TARGET"), "probe::job");
  // The configured prefix applies to the event's own fields. Span fields get SPAN_ instead, so the
  // same job_id arrives under two names, and MESSAGE, TARGET and the other metadata stay without a
  // prefix.
  EXPECT_EQ(one(first, "KORVAPROBE_JOB_ID"), "12");
  // The newline forces the counted form, and the value must come back unbroken.
  EXPECT_EQ(one(first, "KORVAPROBE_ERROR"), "line one\nline two");
  EXPECT_EQ(one(first, "SYSLOG_IDENTIFIER"), "korvaprobe");
  EXPECT_EQ(one(first, "SPAN_NAME"), "on_trigger");
  EXPECT_EQ(one(first, "SPAN_JOB_ID"), "12");
  EXPECT_NE(one(first, "CODE_FILE").find("journald_test.cpp"), std::string::npos);
  EXPECT_NE(one(first, "CODE_LINE"), "<missing>");
  auto second = journal.receive();
  EXPECT_EQ(one(second, "MESSAGE"), "Done") << "the debug event is below the journal's level";
  EXPECT_EQ(one(second, "PRIORITY"), "5");
}

TEST(Journald, WithoutPrefixTheConvertedNameAlone) {
  korva::testing::TempDir dir;
  const std::string socket = (dir.path() / "journal.sock").string();
  FakeJournal journal(socket);
  install_journal_output(socket);
  KORVA_INFO("korvaprobe", "Hello", {"nats_server", "nats://localhost"});
  uninstall();
  // No prefix means no leading underscore either: the name is just the converted field name.
  EXPECT_EQ(one(journal.receive(), "NATS_SERVER"), "nats://localhost");
}

TEST(Journald, EntriesTooLargeForADatagramGoThroughAMemoryFile) {
  korva::testing::TempDir dir;
  const std::string socket = (dir.path() / "journal.sock").string();
  FakeJournal journal(socket);
  auto output = JournaldOutput::connect(LevelFilter::Trace, std::string("KORVAPROBE"), socket, "korvaprobe");
  ASSERT_TRUE(output);
  auto sub = std::make_shared<Subscriber>();
  sub->outputs.push_back(output);
  install(sub);
  // 4 MiB is far more than a Unix datagram socket takes by default, so the entry cannot be sent
  // directly.
  const std::string big(4 * 1024 * 1024, 'x');
  KORVA_INFO("korvaprobe", "Large", {"payload", big});
  uninstall();
  auto entry = journal.receive_passed_file();
  EXPECT_EQ(one(entry, "MESSAGE"), "Large");
  // Comparing sizes keeps a failure from printing megabytes of text.
  EXPECT_EQ(one(entry, "KORVAPROBE_PAYLOAD").size(), big.size());
}

TEST(Journald, EveryEnclosingSpanIsSentOutermostFirst) {
  korva::testing::TempDir dir;
  const std::string socket = (dir.path() / "journal.sock").string();
  FakeJournal journal(socket);
  install_journal_output(socket);
  {
    // Locals are destroyed in reverse order, so the inner span is left before the outer one.
    auto outer = KORVA_INFO_SPAN("probe", "outer", {"job_id", 1});
    auto outer_entered = outer.enter();
    auto inner = KORVA_INFO_SPAN("probe", "inner", {"sensor_id", 2});
    auto inner_entered = inner.enter();
    KORVA_INFO("probe", "nested");
  }
  uninstall();
  const auto entry = journal.receive();
  std::vector<std::string> names;
  // A multimap keeps equal keys in the order of insertion, so this reads the names in the order
  // the entry lists them.
  for (auto [it, end] = entry.equal_range("SPAN_NAME"); it != end; ++it) names.push_back(it->second);
  EXPECT_EQ(names, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(one(entry, "SPAN_JOB_ID"), "1");
  EXPECT_EQ(one(entry, "SPAN_SENSOR_ID"), "2");
}

TEST(Journald, AJournalThatNeverReadsDropsEntriesInsteadOfBlocking) {
  korva::testing::TempDir dir;
  const std::string socket = (dir.path() / "journal.sock").string();
  FakeJournal journal(socket);
  install_journal_output(socket);
  // Far more entries than the socket's queue holds; nothing ever reads them.
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < 5000; ++i) KORVA_INFO("korvaprobe", "entry", {"i", i});
  });
  const bool finished = logging.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!finished) journal.close();  // lets a blocked sender fail so that the test can end
  // The thread must be done before the subscriber is removed. How many entries were dropped is not
  // checked, just that the logging thread finished.
  logging.wait();
  uninstall();
  EXPECT_TRUE(finished) << "the logging thread blocked on the journal's socket";
}

TEST(Journald, MissingSocketOrLevelOffGivesNoOutputSilently) {
  korva::testing::TempDir dir;
  // Captures the error stream, where a complaint about the missing socket would show up.
  testing::CapturedFd err(dir.path() / "stderr");
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Off;
  settings.journald.level = LevelFilter::Info;
  LoggerEnvironment environment;
  environment.stderr_fd = err.fd();
  environment.journal_socket = (dir.path() / "missing.sock").string();
  EXPECT_TRUE(build_layers(settings, environment).outputs.empty());
  EXPECT_EQ(err.text(), "");

  // Level off: the socket is never reached, so a socket that receives nothing is left alone.
  const std::string socket = (dir.path() / "journal.sock").string();
  // A live socket is needed here. Without one the outputs would be empty for the reason tested
  // above, and the check would say nothing about the level.
  FakeJournal journal(socket);
  settings.journald.level = LevelFilter::Off;
  environment.journal_socket = socket;
  EXPECT_TRUE(build_layers(settings, environment).outputs.empty());
}

}  // namespace
}  // namespace korva::qel_logger
