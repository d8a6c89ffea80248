/*
 * Writes each event as one journal entry and sends it over a Unix datagram socket. connect opens
 * the socket and hands it to the output object, which closes it on destruction. on_event
 * serialises the enclosing spans, the event's fields and its metadata into one buffer, and send
 * delivers that buffer, passing a memory file instead when it is too large for a datagram.
 * Delivery failures are silent and lose the entry.
 */
#include "qel_logger/journald.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "qel_logger/span.h"

namespace korva::qel_logger {
namespace {

// syslog priorities: 3 error, 4 warning, 5 notice, 6 informational, 7 debug.
char priority(Level level) {
  // Info is sent as notice and Debug as informational, which leaves 7 to Trace and keeps the five
  // levels distinct in the journal.
  switch (level) {
    case Level::Error:
      return '3';
    case Level::Warn:
      return '4';
    case Level::Info:
      return '5';
    case Level::Debug:
      return '6';
    case Level::Trace:
      return '7';
  }
  return '7';
}

void put_field(std::string& out, std::string_view name, std::string_view value) {
  if (value.find('\n') == std::string_view::npos) {
    out += name;
    out += '=';
    out += value;
    out += '\n';
    return;
  }
  // A newline would end the "name=value" form early, so such values carry an explicit length:
  // name, newline, 8 length bytes, value, newline.
  out += name;
  out += '\n';
  std::uint64_t size = value.size();
  // Shifting emits the lowest byte first on any host, as the journal expects. "a\nb" has size 3
  // and gives 03 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
  out += value;
  out += '\n';
}

std::string program_name() { return program_invocation_short_name; }

}  // namespace

// Leading underscores go because the journal reserves such names for fields it adds itself.
// "_job.id" becomes "JOB_ID"; other characters are dropped, so "user-id" becomes "USERID".
std::string journal_field_name(std::string_view name) {
  std::size_t start = 0;
  while (start < name.size() && (name[start] == '_' || name[start] == '.')) ++start;
  std::string out;
  for (char c : name.substr(start)) {
    if (c == '.') {
      out += '_';
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

std::shared_ptr<JournaldOutput> JournaldOutput::connect(LevelFilter level,
                                                        std::optional<std::string> field_prefix,
                                                        std::string socket_path,
                                                        std::string syslog_identifier) {
  sockaddr_un addr{};
  // The path needs room for its terminating zero, which the copy below includes; a path that
  // exactly fills sun_path is refused.
  if (socket_path.size() >= sizeof addr.sun_path) return nullptr;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Connecting fixes the destination, so later sends need no address. A missing socket shows up
  // here as a null result.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  if (syslog_identifier.empty()) syslog_identifier = program_name();
  return std::shared_ptr<JournaldOutput>(
      new JournaldOutput(fd, level, std::move(field_prefix), std::move(syslog_identifier)));
}

JournaldOutput::JournaldOutput(int fd, LevelFilter level, std::optional<std::string> field_prefix,
                               std::string identifier)
    : fd_(fd), level_(level), field_prefix_(std::move(field_prefix)), identifier_(std::move(identifier)) {}

JournaldOutput::~JournaldOutput() { ::close(fd_); }

void JournaldOutput::on_event(const Event& event) {
  std::string out;
  out.reserve(256);
  // Enclosing spans, outermost first.
  std::vector<const SpanData*> spans;
  // Parent links lead outwards, so the chain is collected first and then written in reverse. The
  // journal accepts repeated names, so nested spans each add their own SPAN_NAME.
  for (const SpanData* s = event.scope; s != nullptr; s = s->parent.get()) spans.push_back(s);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    put_field(out, "SPAN_NAME", (*it)->name);
    for (const auto& f : (*it)->fields)
      put_field(out, "SPAN_" + journal_field_name(f.name), field_text(f.value));
  }
  for (const Field& f : event.fields) {
    const std::string name = journal_field_name(f.name);
    // The prefix applies to event fields only and is used as given: with "QEL", "job.id" is
    // written as QEL_JOB_ID.
    put_field(out, field_prefix_ ? *field_prefix_ + "_" + name : name, field_text(f.value));
  }
  const char prio = priority(event.level);
  put_field(out, "PRIORITY", std::string_view(&prio, 1));
  put_field(out, "TARGET", event.target);
  if (event.file) put_field(out, "CODE_FILE", event.file);
  put_field(out, "CODE_LINE", std::to_string(event.line));
  put_field(out, "SYSLOG_IDENTIFIER", identifier_);
  put_field(out, "MESSAGE", event.message);
  send(out);
}

// Never waits: a journal that does not read would otherwise stop every thread that logs (nats.c's and the
// modules' callback threads among them). A full socket drops the entry.
void JournaldOutput::send(const std::string& datagram) {
  if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
  // Only size-related failures go on to the memory file; others, including a full queue (EAGAIN),
  // drop the entry.
  if (errno != EMSGSIZE && errno != ENOBUFS) return;
  // Too large for one datagram: hand the journal a sealed memory file holding the entry.
  const int mem = ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mem < 0) return;
  // A short write abandons the entry. The seals fix size and content, so the journal can read the
  // file without it changing underneath.
  if (::write(mem, datagram.data(), datagram.size()) == static_cast<ssize_t>(datagram.size()) &&
      ::fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The message has no payload, only the descriptor as SCM_RIGHTS data. The kernel gives the
    // receiver its own reference, so the local descriptor can be closed straight after sending.
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &mem, sizeof(int));
    (void)::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(mem);
}

}  // namespace korva::qel_logger
