// A TCP proxy on 127.0.0.1 that makes a local server look distant: every chunk it reads from
// either side is handed to the other side a fixed delay later, in the order it came, so a
// client waiting for an answer waits two delays more per exchange. It also counts the client's
// flights, the exchanges a client waits on:
//
//   A flight starts with the first bytes the proxy reads from a client after it has handed that
//   client bytes from the server (and with a connection's first client bytes). Whatever the
//   client sends before the next answer reaches it belongs to the same flight, however many
//   statements or writes that is.
//
// So a client that sends a statement and waits for its answer before the next one makes one
// flight per statement; one that sends several before reading any answer (a pipeline or a batch)
// makes one flight for all of them. For a client that sends only once it has the answers it
// waits for, as korvane does, each flight after the first follows one wait of a round trip
// (2 x delay), and the first follows the connect; a client that also sends while answers arrive
// would be counted once per answer it received before sending again, more than it waited.
// Flights of every connection the proxy carried are added up.
//
// One thread serves every connection with ppoll(); nothing is dropped or reordered.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace bench {

class LatencyProxy {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens on 127.0.0.1 (a free port) for clients of the server at 127.0.0.1:`upstream_port`,
  // delaying each direction by `one_way`.
  LatencyProxy(int upstream_port, Clock::duration one_way)
      : upstream_port_(upstream_port), delay_(one_way) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::runtime_error(std::string("latency proxy: ") + std::strerror(errno));
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LatencyProxy() {
    stop_ = true;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    for (Link& l : links_) l.close_both();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;

  int port() const { return port_; }
  // The client flights so far, over every connection (see the header comment).
  long long flights() const { return flights_; }
  // Waits (at most `limit`) until every connection has ended on both sides, so that what a
  // client sent as it closed (PostgreSQL's Terminate) is counted before the next reading of
  // flights(); false when one is still open.
  bool wait_closed(Clock::duration limit = std::chrono::seconds(5)) const {
    const Clock::time_point until = Clock::now() + limit;
    while (open_ != 0) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  // Bytes read from one side, to be written to the other at `due`; an empty chunk is the end
  // of that side's stream.
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
    std::size_t sent = 0;
  };
  // One direction of a link.
  struct Pipe {
    int from = -1, to = -1;
    std::deque<Chunk> queue;
    bool read_done = false;   // the source ended its stream (or failed)
    bool write_done = false;  // the end was passed on (or the destination failed)
  };
  struct Link {
    Pipe up, down;         // client -> server, server -> client
    bool answered = true;  // the client was handed server bytes since its last flight
    bool finished() const { return up.write_done && down.write_done; }
    void close_both() {
      ::close(up.from);
      ::close(up.to);
    }
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void accept_clients() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) return;
      // A blocking connect to a local server is quick; the client's own handshake with the
      // proxy is not delayed.
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = loopback(upstream_port_);
      if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++open_;
      Link& l = links_.emplace_back();
      l.up.from = l.down.to = client;
      l.up.to = l.down.from = server;
    }
  }

  // Reads what `p`'s source has, to be passed on one delay from now.
  void read_from(Link& l, Pipe& p, bool from_client) {
    char buf[64 * 1024];
    const ssize_t n = ::read(p.from, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    const Clock::time_point due = Clock::now() + delay_;
    if (n <= 0) {
      p.read_done = true;
      p.queue.push_back({due, {}});
      return;
    }
    if (from_client && l.answered) {
      ++flights_;
      l.answered = false;
    }
    p.queue.push_back({due, std::string(buf, static_cast<std::size_t>(n))});
  }

  // Writes what is due of `p`; false when the destination cannot take more now.
  bool write_due(Link& l, Pipe& p, bool to_client, Clock::time_point now) {
    while (!p.queue.empty() && p.queue.front().due <= now && !p.write_done) {
      Chunk& c = p.queue.front();
      if (c.bytes.empty()) {
        ::shutdown(p.to, SHUT_WR);
        p.write_done = true;
        break;
      }
      const ssize_t n =
          ::send(p.to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      if (n < 0) {  // the destination is gone: so is this direction
        p.read_done = p.write_done = true;
        p.queue.clear();
        break;
      }
      if (to_client) l.answered = true;
      c.sent += static_cast<std::size_t>(n);
      if (c.sent == c.bytes.size()) p.queue.pop_front();
    }
    return true;
  }

  void serve() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Link*, bool>> readers;  // per pollfd past the first two: whose, up?
    while (!stop_) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next_due = Clock::time_point::max();
      fds.assign({{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
      readers.clear();
      for (auto it = links_.begin(); it != links_.end();) {
        Link& l = *it;
        const bool up_ready = write_due(l, l.up, false, now);
        const bool down_ready = write_due(l, l.down, true, now);
        if (l.finished()) {
          l.close_both();
          it = links_.erase(it);
          --open_;
          continue;
        }
        for (const auto& [p, ready, up] :
             {std::tuple{&l.up, up_ready, true}, std::tuple{&l.down, down_ready, false}}) {
          if (!p->read_done) {
            fds.push_back({p->from, POLLIN, 0});
            readers.emplace_back(&l, up);
          }
          if (!ready) {
            fds.push_back({p->to, POLLOUT, 0});  // woken when it takes more
            readers.emplace_back(nullptr, up);
          } else if (!p->queue.empty() && !p->write_done) {
            next_due = std::min(next_due, p->queue.front().due);
          }
        }
        ++it;
      }
      // To the microsecond: poll()'s whole milliseconds would add up to one to every hop.
      timespec wait{};
      const timespec* timeout = nullptr;
      if (next_due != Clock::time_point::max()) {
        const auto left = std::max(Clock::duration::zero(), next_due - Clock::now());
        const auto secs = std::chrono::floor<std::chrono::seconds>(left);
        wait.tv_sec = static_cast<time_t>(secs.count());
        wait.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - secs).count());
        timeout = &wait;
      }
      if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) accept_clients();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        const auto [link, up] = readers[i - 2];
        if (link != nullptr && fds[i].revents != 0)
          read_from(*link, up ? link->up : link->down, up);
      }
    }
  }

  int upstream_port_;
  Clock::duration delay_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::list<Link> links_;
  std::atomic<bool> stop_ = false;
  std::atomic<long long> flights_ = 0;
  std::atomic<int> open_ = 0;
  std::thread thread_;
};

}  // namespace bench
