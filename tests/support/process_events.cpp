// The kernel's process-events connector over a netlink socket.

#include "support/process_events.h"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace hestrovane::support {
namespace {

bool Subscribe(int fd, proc_cn_mcast_op op) {
  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = static_cast<__u32>(getpid());
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  std::memcpy(message->data, &op, sizeof op);
  return send(fd, request, header->nlmsg_len, 0) >= 0;
}

// The kind of event, named through the member's own type: older kernel
// headers nest the enumeration in struct proc_event (6.1 among them), newer
// ones declare it outside as enum proc_cn_event (6.12 among them), and
// either type names its own enumerators.
using EventKind = decltype(proc_event::what);

// The event of one connector message, if it is about a whole process.
bool Decode(const cn_msg& message, ProcessEvent& out) {
  if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC) return false;
  proc_event event;
  std::memset(&event, 0, sizeof event);
  std::memcpy(&event, message.data, std::min<size_t>(sizeof event, message.len));
  const auto ns = static_cast<int64_t>(event.timestamp_ns);
  switch (event.what) {
    case EventKind::PROC_EVENT_FORK: {
      const auto& fork = event.event_data.fork;
      if (fork.child_pid != fork.child_tgid) return false;  // a new thread
      out = {ProcessEvent::Kind::kFork, ns, fork.child_tgid, fork.parent_tgid, 0};
      return true;
    }
    case EventKind::PROC_EVENT_EXEC:
      out = {ProcessEvent::Kind::kExec, ns, event.event_data.exec.process_tgid, 0, 0};
      return true;
    case EventKind::PROC_EVENT_EXIT: {
      const auto& exit = event.event_data.exit;
      if (exit.process_pid != exit.process_tgid) return false;  // a thread ended
      out = {ProcessEvent::Kind::kExit, ns, exit.process_tgid, 0, static_cast<int>(exit.exit_code)};
      return true;
    }
    default:
      return false;
  }
}

// Where a field of the event lies in a connector message.
constexpr uint32_t kEventAt = NLMSG_LENGTH(0) + offsetof(cn_msg, data);
constexpr uint32_t At(size_t field) { return kEventAt + static_cast<uint32_t>(field); }

// A socket filter that lets only the events of whole processes through
// (forks of processes, execs, ends of processes), so that the threads and
// other events of a busy machine do not fill the queue and drop the ones
// that a case waits for. The filter loads words in network order; the
// connector writes them in the host's, so constants are swapped alike and
// two fields compare equal either way.
bool KeepOnlyProcessEvents(int fd) {
  const auto kind = [](EventKind what) { return htonl(static_cast<uint32_t>(what)); };
  sock_filter code[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(offsetof(proc_event, what))),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kind(EventKind::PROC_EVENT_EXEC), 10, 0),
      /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kind(EventKind::PROC_EVENT_FORK), 1, 0),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kind(EventKind::PROC_EVENT_EXIT), 4, 9),
      // A fork is kept when the child is a process, not a thread,
      /* 4 */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(offsetof(proc_event, event_data.fork.child_tgid))),
      /* 5 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
      /* 6 */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(offsetof(proc_event, event_data.fork.child_pid))),
      /* 7 */ BPF_JUMP(BPF_JMP | BPF_JA, 3, 0, 0),
      // and an end when a process ended, not a thread.
      /* 8 */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(offsetof(proc_event, event_data.exit.process_tgid))),
      /* 9 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
      /* 10 */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(offsetof(proc_event, event_data.exit.process_pid))),
      /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
      /* 12 */ BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
      /* 13 */ BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

}  // namespace

std::unique_ptr<ProcessEvents> ProcessEvents::Open(std::string* why_not) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (fd < 0) {
    *why_not = std::string("no process-event connector: ") + std::strerror(errno);
    return nullptr;
  }
  // Room for a burst of events from the rest of the machine; the forced size
  // needs privilege, the plain one is the fallback.
  const int size = 16 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Without the filter every event still comes, only more of them.
  KeepOnlyProcessEvents(fd);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *why_not = std::string("cannot bind the process-event connector: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  if (!Subscribe(fd, PROC_CN_MCAST_LISTEN)) {
    *why_not = std::string("cannot listen to process events: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<ProcessEvents>(new ProcessEvents(fd));
}

ProcessEvents::~ProcessEvents() { close(fd_); }

bool ProcessEvents::Drain(std::vector<ProcessEvent>& events, Millis bound) {
  if (bound > 0ms) {
    pollfd ready{fd_, POLLIN, 0};
    poll(&ready, 1, static_cast<int>(bound.count()));
  }
  bool complete = true;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // the queue overflowed; later events still come
        complete = false;
        continue;
      }
      return complete;  // EAGAIN: nothing more for now
    }
    auto left = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type != NLMSG_DONE) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) continue;
      ProcessEvent event{};
      if (Decode(*static_cast<const cn_msg*>(NLMSG_DATA(header)), event)) events.push_back(event);
    }
  }
}

}  // namespace hestrovane::support
