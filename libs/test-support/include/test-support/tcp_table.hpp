// The TCP sockets the system holds for a local port, as the kernel lists them for the calling
// thread's network namespace (/proc/thread-self/net/tcp): what a server still keeps for its
// connections, including the ones it has already closed (FIN-WAIT, TIME-WAIT; no descriptor holds
// them any more), and how many bytes each has queued for its peer.
//
// The kernel lists its table a bucket at a time while connections come and go: a listing is not
// taken at one instant, and a count of sockets across it (one that goes and one that comes, both
// listed) can exceed what the server ever held at once. What is exact is each socket's own line:
// whether a descriptor still holds it, and what it has queued.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kz::testing {

struct KernelTcpSocket {
  // The kernel's state numbers (include/net/tcp_states.h).
  enum State : int {
    kEstablished = 1,
    kFinWait1 = 4,
    kFinWait2 = 5,
    kTimeWait = 6,
    kClose = 7,
    kCloseWait = 8,
    kLastAck = 9,
    kListen = 10,
    kClosing = 11,
  };
  std::string local_address;
  uint16_t local_port = 0;
  std::string remote_address;
  uint16_t remote_port = 0;
  int state = 0;
  uint64_t queued = 0;  // bytes written and not yet acknowledged by the peer (tx_queue), its end included
  bool held = true;     // a descriptor still holds it (the server has not closed it)

  // Still open on the server's side: not listening, not closed by it (FIN-WAIT, CLOSING,
  // LAST-ACK) and not in TIME-WAIT.
  bool served() const { return state == kEstablished || state == kCloseWait; }
  // The bytes of the answer still queued: the end of the stream, once queued, counts as one in
  // `queued` (FIN-WAIT-1, CLOSING, LAST-ACK) and is no byte of the answer.
  uint64_t data() const {
    const bool end_queued = state == kFinWait1 || state == kClosing || state == kLastAck;
    return end_queued && queued > 0 ? queued - 1 : queued;
  }
};

// The IPv4 sockets bound to `local_port` other than the listening one. The kernel lists its table
// a page at a time, resuming where it stopped: a socket that comes or goes meanwhile can make an
// entry appear twice, so each connection (its pair of addresses) is taken once.
inline std::vector<KernelTcpSocket> kernel_tcp_sockets(uint16_t local_port) {
  std::vector<KernelTcpSocket> out;
  std::set<std::string> seen;
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  const auto address = [](const std::string& field, std::string& ip, uint16_t& port) {
    const auto colon = field.find(':');
    if (colon == std::string::npos) return false;
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(std::stoul(field.substr(0, colon), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    ip = text;
    port = static_cast<uint16_t>(std::stoul(field.substr(colon + 1), nullptr, 16));
    return true;
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    KernelTcpSocket s;
    if (!address(local, s.local_address, s.local_port) || !address(remote, s.remote_address, s.remote_port)) continue;
    if (s.local_port != local_port || !seen.insert(local + " " + remote).second) continue;
    s.state = static_cast<int>(std::stoul(state, nullptr, 16));
    if (s.state == KernelTcpSocket::kListen) continue;
    s.queued = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    s.held = inode != "0";
    out.push_back(std::move(s));
  }
  return out;
}

// Sockets of a server's port and the bytes they have queued for their peers. The listing is not
// taken at one instant: a connection that comes or goes meanwhile may be missed.
struct SocketsOnPort {
  size_t sockets = 0;
  uint64_t queued = 0;

  // The larger of each figure.
  void keep_largest(const SocketsOnPort& other) {
    sockets = std::max(sockets, other.sockets);
    queued = std::max(queued, other.queued);
  }
};

// What the system keeps sending for the connections the server has ended: sockets it closed that
// still have something queued for their peers (bytes of an answer, or its end not yet
// acknowledged; a socket that only waits for its peer's end, or in TIME-WAIT, holds nothing), and
// the bytes of answers among it. Exact at each socket: a socket the server closed is no longer
// held by a descriptor.
inline SocketsOnPort ended_on_port(uint16_t local_port) {
  SocketsOnPort e;
  for (const auto& s : kernel_tcp_sockets(local_port)) {
    if (s.held || s.queued == 0) continue;
    ++e.sockets;
    e.queued += s.data();
  }
  return e;
}

// Of the sockets the server has closed, the ones that still hold bytes of an answer for their
// peers: the system sends them on for as long as the peer takes to read them, though the server
// no longer counts them.
inline SocketsOnPort left_to_the_system(uint16_t local_port) {
  SocketsOnPort e;
  for (const auto& s : kernel_tcp_sockets(local_port)) {
    if (s.held || s.data() == 0) continue;
    ++e.sockets;
    e.queued += s.data();
  }
  return e;
}

// Answers the server has finished and still holds: sockets a descriptor holds, shut for writing,
// with bytes of the answer still queued for their peers.
inline size_t finished_on_port(uint16_t local_port) {
  size_t n = 0;
  for (const auto& s : kernel_tcp_sockets(local_port)) {
    n += s.held && s.state == KernelTcpSocket::kFinWait1 && s.data() > 0 ? 1 : 0;
  }
  return n;
}

// The sockets holding bytes not yet taken by their peers, whether the server still serves them,
// has shut them for writing or has closed them: what the system holds for the port's answers. A
// connection that goes while another comes may be listed beside its successor, as the listing is
// not taken at one instant; so the table is listed twice in a row and the smaller figures taken:
// what the system really holds stays in both.
inline SocketsOnPort queued_on_port(uint16_t local_port) {
  const auto list = [&] {
    SocketsOnPort q;
    for (const auto& s : kernel_tcp_sockets(local_port)) {
      if (s.queued == 0) continue;
      ++q.sockets;
      q.queued += s.queued;
    }
    return q;
  };
  const SocketsOnPort first = list();
  const SocketsOnPort second = list();
  return {std::min(first.sockets, second.sockets), std::min(first.queued, second.queued)};
}

}  // namespace kz::testing
