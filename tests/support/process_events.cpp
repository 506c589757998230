// The kernel's process-events connector over a netlink socket.

#include "support/process_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
