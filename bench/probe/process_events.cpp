// The kernel's process events connector (see process_events.h).
#include "process_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hestrovane::bench {
namespace {

// Builds one netlink datagram with three nested parts: the netlink header, the connector message
// and the operation. The result only says that the send was accepted; no acknowledgement is read.
bool Subscribe(int fd, proc_cn_mcast_op op) {
  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  // The length leaves out the padding that NLMSG_SPACE reserves at the end: 16 bytes of netlink
  // header, 20 of cn_msg and 4 of operation make 40.
  header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = static_cast<uint32_t>(getpid());
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  std::memcpy(message->data, &op, sizeof op);
  return send(fd, request, header->nlmsg_len, 0) >= 0;
}

// Threads are left out: only processes (thread group leaders) count.
void Append(const proc_event& event, std::vector<Event>& events) {
  const auto ns = static_cast<int64_t>(event.timestamp_ns);
  // A new thread also arrives as a fork event, but with a child_pid that differs from its
  // child_tgid: pid 120 in group 100 is dropped, pid 120 in group 120 is kept.
  if (event.what == proc_event::PROC_EVENT_FORK &&
      event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
    events.push_back(
        {Event::kFork, ns, event.event_data.fork.child_tgid, event.event_data.fork.parent_tgid});
  } else if (event.what == proc_event::PROC_EVENT_EXEC) {
    events.push_back({Event::kExec, ns, event.event_data.exec.process_tgid, 0});
  } else if (event.what == proc_event::PROC_EVENT_EXIT &&
             event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
    events.push_back({Event::kExit, ns, event.event_data.exit.process_tgid, 0});
  }
}

}  // namespace

ProcessEvents::ProcessEvents() {
  // Drain relies on the non-blocking mode: recv then fails on an empty queue instead of waiting,
  // and that ends its loop. Close-on-exec keeps the socket out of programs that this process
  // starts.
  fd_ = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (fd_ < 0) return;
  // A start of 14 workers is a burst of events from every process on the machine.
  const int size = 16 << 20;
  // The forced size may exceed the system's limit for receive buffers but needs a privilege; the
  // plain option is the fallback and is capped by that limit.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  // Joining the group comes before the request to listen, so events that follow the request
  // already have a socket to arrive at.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !Subscribe(fd_, PROC_CN_MCAST_LISTEN)) {
    close(fd_);
    // Back to -1, so that Connected() reports false and the destructor does not close the
    // descriptor a second time.
    fd_ = -1;
  }
}

ProcessEvents::~ProcessEvents() {
  if (fd_ >= 0) close(fd_);
}

// Adds to `events` without clearing it. Without a connection it returns true and adds nothing, so
// the result alone does not tell whether events are being received.
bool ProcessEvents::Drain(std::vector<Event>& events) {
  bool complete = true;
  if (fd_ < 0) return complete;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The queue overflowed and events were dropped. The messages still queued can be read, so
      // the loop goes on and only the result records the gap.
      if (errno == ENOBUFS) {
        complete = false;
        continue;
      }
      return complete;  // EAGAIN: nothing more for now
    }
    size_t left = static_cast<size_t>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type != NLMSG_DONE) continue;
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
      if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
      proc_event event;
      // The payload follows 16 and 20 bytes of headers, an offset of 36 that does not suit the
      // 8-byte time stamp, hence a copy instead of a cast. The smaller of the two sizes keeps a
      // longer event from overrunning the local one.
      std::memcpy(&event, message->data, std::min<size_t>(sizeof event, message->len));
      Append(event, events);
    }
  }
}

}  // namespace hestrovane::bench
