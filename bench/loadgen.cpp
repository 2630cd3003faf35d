// Load generator and target server for the benchmarks: bulk, short-connection, UDP and idle loads.
//
//   loadgen server  --host 127.0.0.1                  TCP and UDP on one port (printed); runs until killed
//   loadgen bulk    --target H:P [--socks H:P] --dir up|down --seconds T
//   loadgen connrate --target H:P [--socks H:P] --count N --threads C [--max-seconds T]
//   loadgen udp     --target H:P [--socks H:P] --seconds T --threads C [--size B]
//   loadgen idle    --target H:P [--socks H:P] --count N [--threads C]   (held until stdin closes)
//
// Clients print one JSON object on stdout. The server speaks a one-byte preamble on TCP:
// 'E' echo, 'S' sink (read and discard), 'D' source (write until the peer goes away).
// UDP datagrams are echoed. Plain POSIX so that the tool itself stays far cheaper than the proxies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Converts the steady-clock interval since t0 to seconds as a double, so 1500 ms reads as 1.5.
double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Appends strerror(errno), so it must be called right after the failing system call; exits with
// status 2, the same status used for usage and address errors.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// Options from the command line, keyed without their leading dashes; main assigns into the map, so
// a key given twice keeps its last value.
struct Args {
  std::map<std::string, std::string> kv;
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  // def is used only when the key is absent; a present value with no digits parses as 0 through
  // strtol.
  long Int(const std::string& k, long def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::strtol(it->second.c_str(), nullptr, 10);
  }
  // Like Int: a present but non-numeric value becomes 0.0, not def.
  double Num(const std::string& k, double def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::strtod(it->second.c_str(), nullptr);
  }
};

sockaddr_in ParseAddr(const std::string& hp) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "loadgen: bad address %s\n", hp.c_str());
    std::exit(2);
  }
  if (inet_pton(AF_INET, hp.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "loadgen: bad address %s\n", hp.c_str());
    std::exit(2);
  }
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hp.c_str() + colon + 1)));
  return sa;
}

// Splits the limit into whole seconds and microseconds, so 0.25 becomes 0 s and 250000 us. Once
// set, a stalled blocking recv or send returns -1 with EAGAIN instead of waiting forever, which
// the clients use to recheck their clocks.
void SetTimeouts(int fd, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(seconds);
  tv.tv_usec = static_cast<long>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Retries on EINTR and continues after partial sends. Any other error, a send timeout or a zero
// return gives false, with an unknown part already sent. MSG_NOSIGNAL stops a closed peer from
// raising SIGPIPE.
bool WriteAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A zero return means the peer closed before n bytes arrived, and it fails like an error or a
// receive timeout does.
bool ReadAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads the rest of a SOCKS5 reply after its first four bytes; returns the bound address.
bool ReadSocksAddr(int fd, uint8_t atyp, sockaddr_in* bound) {
  uint8_t buf[300];
  size_t len = 0;
  // The SOCKS5 address type sets the length: 1 is IPv4 (4 bytes), 4 is IPv6 (16 bytes), 3 is a
  // domain name whose length byte comes first. At most 255 plus 2 port bytes fit in buf.
  if (atyp == 1) {
    len = 4;
  } else if (atyp == 4) {
    len = 16;
  } else if (atyp == 3) {
    if (!ReadAll(fd, buf, 1)) return false;
    len = buf[0];
  } else {
    return false;
  }
  // Reads the address and the two port bytes, which are in network order.
  if (!ReadAll(fd, buf, len + 2)) return false;
  // Only an IPv4 address is copied. For the other types the address stays zero and only the port
  // is filled; Udp later swaps a zero address for the proxy's own.
  if (bound != nullptr) {
    *bound = sockaddr_in{};
    bound->sin_family = AF_INET;
    if (atyp == 1) std::memcpy(&bound->sin_addr, buf, 4);
    std::memcpy(&bound->sin_port, buf + len, 2);
  }
  return true;
}

// SOCKS5 greeting (no authentication) and one request; the reply's bound address goes to *bound.
bool SocksRequest(int fd, uint8_t cmd, const sockaddr_in& dst, sockaddr_in* bound) {
  // The greeting offers a single method, 0 (no authentication), and the server must answer version
  // 5 with that method.
  const uint8_t hello[3] = {5, 1, 0};
  uint8_t ans[4];
  if (!WriteAll(fd, hello, 3) || !ReadAll(fd, ans, 2) || ans[0] != 5 || ans[1] != 0) return false;
  // Request layout: version 5, command, reserved 0, address type 1 (IPv4), 4 address bytes and 2
  // port bytes, 10 bytes in all. The address and port are copied straight from sockaddr_in and are
  // already in network order.
  uint8_t req[10] = {5, cmd, 0, 1};
  std::memcpy(req + 4, &dst.sin_addr, 4);
  std::memcpy(req + 8, &dst.sin_port, 2);
  // A reply code of 0 is success; ans[3] gives the type of the bound address that follows.
  if (!WriteAll(fd, req, sizeof req) || !ReadAll(fd, ans, 4) || ans[0] != 5 || ans[1] != 0) {
    return false;
  }
  return ReadSocksAddr(fd, ans[3], bound);
}

// target is the final destination; socks is read only when via_socks is set.
struct Route {
  sockaddr_in target{};
  sockaddr_in socks{};
  bool via_socks = false;
};

// An empty or missing --target fails in ParseAddr and exits with status 2, so every client needs
// one.
Route ParseRoute(const Args& a) {
  Route r;
  r.target = ParseAddr(a.Get("target"));
  if (!a.Get("socks").empty()) {
    r.socks = ParseAddr(a.Get("socks"));
    r.via_socks = true;
  }
  return r;
}

// A connected TCP socket to the target (through the SOCKS5 proxy when given), or -1.
int Open(const Route& r, double timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Nodelay keeps the small request and echo exchanges of connrate and idle from being held back
  // by Nagle's algorithm.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetTimeouts(fd, timeout);
  const sockaddr_in& first = r.via_socks ? r.socks : r.target;
  // With a proxy, connects to it and asks for command 1 (CONNECT) to the target, throwing away the
  // reply's bound address. Any failure closes the socket and returns -1, leaving errno from the
  // last failing call.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&first), sizeof first) != 0 ||
      (r.via_socks && !SocksRequest(fd, 1, r.target, nullptr))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---------------------------------------------------------------- server

struct ServerConn {
  // Stays 0 until the first byte arrives, then holds the preamble for the connection's life. 'S'
  // has no branch of its own: its data, like data after any byte other than 'E' or 'D', is read
  // into buf and dropped.
  char mode = 0;
  // While this is non-empty the socket also waits for EPOLLOUT. New echo data is appended behind
  // it so the reply order matches the input.
  std::string pending;  // echo bytes not yet written back
};

// The server must not block on any one socket, since all connections share one thread.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int Server(const Args& a) {
  std::string host = a.Get("host", "127.0.0.1");
  int lfd = -1;
  int ufd = -1;
  uint16_t port = 0;
  // TCP and UDP share the port number so that a tunnel or relay with one destination reaches both.
  for (int attempt = 0; attempt < 50 && ufd < 0; ++attempt) {
    if (lfd >= 0) ::close(lfd);
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose; getsockname below reads back the chosen port into sa, and sa
    // is then reused for the UDP bind.
    sockaddr_in sa = ParseAddr(host + ":0");
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("bind tcp");
    if (::listen(lfd, 4096) != 0) Die("listen");
    socklen_t sl = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &sl);
    port = ntohs(sa.sin_port);
    ufd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(ufd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(ufd);
      ufd = -1;
    }
  }
  if (ufd < 0) Die("bind udp");
  SetNonBlocking(lfd);
  SetNonBlocking(ufd);
  // Prints the port alone on one line and flushes it, because output to a pipe is fully buffered
  // and this function never returns.
  std::printf("%u\n", port);
  std::fflush(stdout);

  // Uses level-triggered epoll, the default here, so input left unread is reported again on the
  // next wait. data.fd identifies the socket.
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  ev.data.fd = ufd;
  epoll_ctl(ep, EPOLL_CTL_ADD, ufd, &ev);

  std::unordered_map<int, ServerConn> conns;
  // One receive buffer is shared by UDP and all TCP connections. Its contents are used only within
  // the event that filled them, and the fill byte has no effect.
  std::vector<char> buf(256 * 1024, 'x');
  // The payload each 'D' connection sends; it never changes, so partial sends need no bookkeeping.
  std::vector<char> source(256 * 1024, 'd');
  std::vector<epoll_event> events(512);

  // Removes the socket from epoll before closing it and erases its entry, so any ServerConn
  // reference to it is invalid afterwards.
  auto drop = [&](int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  };
  // Replaces the whole event mask: EPOLLIN alone when nothing is waiting to be written,
  // EPOLLIN|EPOLLOUT while an echo backlog exists or the mode is 'D'.
  auto want = [&](int fd, uint32_t what) {
    epoll_event e{};
    e.events = what;
    e.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
  };

  for (;;) {
    // A timeout of -1 waits without limit. The loop has no exit, so the process ends only by a
    // signal or by Die.
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      uint32_t what = events[i].events;
      if (fd == lfd) {
        // Accepts until accept4 fails, whether with EAGAIN on the empty non-blocking listener or
        // any other error. This drains the whole backlog in one event.
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // New connections start in mode 0 and are watched for input only, until their preamble
          // arrives.
          conns[c] = ServerConn{};
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      if (fd == ufd) {
        // Handles at most 64 datagrams per event so a UDP stream cannot starve the TCP sockets;
        // level triggering reports the rest next round. Each datagram goes back to its sender, and
        // a failed sendto is ignored, so that datagram is simply lost.
        for (int k = 0; k < 64; ++k) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          ssize_t r = ::recvfrom(ufd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &fl);
          if (r < 0) break;
          ::sendto(ufd, buf.data(), static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from),
                   fl);
        }
        continue;
      }
      // Skips events for descriptors that are not in the table.
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      ServerConn& sc = it->second;
      bool dead = false;
      if (what & EPOLLOUT) {
        if (sc.mode == 'D') {
          // Sends as much of source as the socket accepts each time it is writable; EAGAIN just
          // waits for the next EPOLLOUT.
          ssize_t w = ::send(fd, source.data(), source.size(), MSG_NOSIGNAL);
          if (w < 0 && errno != EAGAIN) dead = true;
        } else if (!sc.pending.empty()) {
          ssize_t w = ::send(fd, sc.pending.data(), sc.pending.size(), MSG_NOSIGNAL);
          if (w < 0 && errno != EAGAIN) {
            dead = true;
          } else if (w > 0) {
            // Drops the part already sent from the backlog. Once it is empty, the mask goes back
            // to input only, so a writable idle socket stops waking the loop.
            sc.pending.erase(0, static_cast<size_t>(w));
            if (sc.pending.empty()) want(fd, EPOLLIN);
          }
        }
      }
      // EPOLLHUP and EPOLLERR also lead to recv, so the end of file or the error shows up there
      // and the connection is dropped.
      if (!dead && (what & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        // 0 is an orderly close by the peer; EAGAIN means nothing is available right now.
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          dead = true;
        } else if (r > 0) {
          size_t off = 0;
          // The first byte of the first read is the preamble, and the rest of that read is already
          // data. For example, connrate's 32-byte request sets mode 'E' and echoes 31 bytes.
          if (sc.mode == 0) {
            sc.mode = buf[0];
            off = 1;
            // A 'D' connection starts writing at once; its input stays watched so a close by the
            // peer is noticed.
            if (sc.mode == 'D') want(fd, EPOLLIN | EPOLLOUT);
          }
          if (sc.mode == 'E' && static_cast<size_t>(r) > off) {
            bool was_empty = sc.pending.empty();
            const char* data = buf.data() + off;
            size_t len = static_cast<size_t>(r) - off;
            // With no backlog, the server writes straight back and queues only the unsent tail,
            // then asks for EPOLLOUT. With a backlog, it appends instead, so bytes never overtake
            // older ones.
            if (was_empty) {
              ssize_t w = ::send(fd, data, len, MSG_NOSIGNAL);
              if (w < 0 && errno != EAGAIN) {
                dead = true;
              } else {
                size_t done = w > 0 ? static_cast<size_t>(w) : 0;
                if (done < len) {
                  sc.pending.assign(data + done, len - done);
                  want(fd, EPOLLIN | EPOLLOUT);
                }
              }
            } else {
              sc.pending.append(data, len);
            }
          }
        }
      }
      if (dead) drop(fd);
    }
  }
}

// ---------------------------------------------------------------- clients

int Bulk(const Args& a) {
  Route r = ParseRoute(a);
  // Any --dir other than "up" measures download.
  bool up = a.Get("dir", "up") == "up";
  double seconds = a.Num("seconds", 3);
  // Allows 5 seconds for the connect and the SOCKS5 handshake together.
  int fd = Open(r, 5);
  if (fd < 0) {
    // Errors go to stdout as JSON, like results, but with exit status 1.
    std::printf("{\"error\": \"connect: %s\"}\n", std::strerror(errno));
    return 1;
  }
  // For upload the server discards ('S'); for download it streams to us ('D').
  char mode = up ? 'S' : 'D';
  if (!WriteAll(fd, &mode, 1)) {
    std::printf("{\"error\": \"preamble\"}\n");
    return 1;
  }
  std::vector<char> buf(256 * 1024, 'u');
  uint64_t bytes = 0;
  auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  SetTimeouts(fd, 0.25);  // short slices so the clock is checked even when the chain stalls
  bool failed = false;
  // Each call moves up to 256 KiB, and bytes adds what the call reported. A timeout or EINTR only
  // rechecks the clock. A peer close (recv 0) or any other error ends the run early as broken,
  // still reporting the bytes moved so far.
  while (Clock::now() < end) {
    ssize_t n = up ? ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL)
                   : ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      bytes += static_cast<uint64_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    } else {
      failed = true;
      break;
    }
  }
  // The real elapsed time is used, not the requested seconds, so bytes/seconds gives the rate even
  // when the run ended early.
  double elapsed = Since(t0);
  ::close(fd);
  // Prints a result even when the run was broken, with exit status 0.
  std::printf("{\"bytes\": %llu, \"seconds\": %.6f, \"broken\": %s}\n",
              static_cast<unsigned long long>(bytes), elapsed, failed ? "true" : "false");
  return 0;
}

int ConnRate(const Args& a) {
  Route r = ParseRoute(a);
  long count = a.Int("count", 1000);
  int threads = static_cast<int>(a.Int("threads", 4));
  // A slow chain stops early rather than stretching the suite; the rate stays ok / elapsed.
  auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(a.Num("max-seconds", 60)));
  // next hands out attempt tickets across threads; ok and fail count the outcomes.
  std::atomic<long> next{0}, ok{0}, fail{0};
  auto worker = [&] {
    // The preamble 'E' is followed by 31 'q' bytes. The server echoes only what follows the
    // preamble, so the 31-byte answer is compared with req+1.
    char req[32];
    std::memset(req, 'q', sizeof req);
    req[0] = 'E';
    char resp[31];
    // Each attempt takes a unique ticket, so with count 1000 at most 1000 connections are made in
    // total, however many threads run. A ticket taken after stop has passed makes no attempt.
    while (next.fetch_add(1) < count && Clock::now() < stop) {
      int fd = Open(r, 5);
      // An attempt is good only if connect, handshake, write and a full matching echo all succeed
      // within the 5-second socket timeouts.
      bool good = fd >= 0 && WriteAll(fd, req, sizeof req) && ReadAll(fd, resp, sizeof resp) &&
                  std::memcmp(resp, req + 1, sizeof resp) == 0;
      if (fd >= 0) ::close(fd);
      (good ? ok : fail).fetch_add(1);
    }
  };
  // t0 is taken before the threads start, so thread start-up counts toward the elapsed time.
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  std::printf("{\"ok\": %ld, \"fail\": %ld, \"seconds\": %.6f}\n", ok.load(), fail.load(),
              Since(t0));
  return 0;
}

int Udp(const Args& a) {
  Route r = ParseRoute(a);
  double seconds = a.Num("seconds", 3);
  int threads = static_cast<int>(a.Int("threads", 2));
  size_t size = static_cast<size_t>(a.Int("size", 64));
  // setup_fail counts workers whose association or warm-up failed; those workers take no part in
  // the measured window.
  std::atomic<long> ok{0}, lost{0}, setup_fail{0};
  // ready and go form a start barrier, so every worker has finished setup and warm-up before t0
  // and the window measures exchanges only.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // The main thread writes t0 and end before go.store(true), and workers read end only after
  // seeing go, so the atomic flag orders those plain writes before the reads.
  Clock::time_point t0, end;
  auto worker = [&](int id) {
    int ctl = -1;
    // Each worker gets its own UDP socket bound to a loopback ephemeral port; that address is what
    // a UDP ASSOCIATE names as the client.
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = ParseAddr("127.0.0.1:0");
    ::bind(u, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t ll = sizeof local;
    getsockname(u, reinterpret_cast<sockaddr*>(&local), &ll);
    sockaddr_in dest = r.target;
    size_t hdr = 0;
    bool usable = true;
    // Through a proxy, a TCP control connection asks for command 3 (UDP ASSOCIATE), and the relay
    // address in the reply becomes the datagram destination. The control socket stays open until
    // the worker ends, because the association lasts as long as it does.
    if (r.via_socks) {
      ctl = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      SetTimeouts(ctl, 5);
      sockaddr_in relay{};
      if (::connect(ctl, reinterpret_cast<const sockaddr*>(&r.socks), sizeof r.socks) != 0 ||
          !SocksRequest(ctl, 3, local, &relay)) {
        usable = false;
      }
      if (relay.sin_addr.s_addr == 0) relay.sin_addr = r.socks.sin_addr;
      dest = relay;
      // Every datagram to the relay starts with a 10-byte SOCKS5 UDP header: two reserved zero
      // bytes, fragment 0, address type 1, then the target's IPv4 address and port.
      hdr = 10;
    }
    std::vector<uint8_t> out(hdr + size, 'p');
    std::vector<uint8_t> in(65536);
    if (hdr != 0) {
      out[0] = out[1] = out[2] = 0;
      out[3] = 1;
      std::memcpy(&out[4], &r.target.sin_addr, 4);
      std::memcpy(&out[8], &r.target.sin_port, 2);
    }
    ::connect(u, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
    // The worker id fills the top 16 bits, so numbers from different workers never collide; worker
    // 2 sends 0x0002000000000001 first.
    uint64_t seq = static_cast<uint64_t>(id) << 48;
    // One exchange: true when the answer to this sequence number came back in time.
    auto exchange = [&] {
      ++seq;
      std::memcpy(&out[hdr], &seq, sizeof seq);
      // A failed send, such as an earlier refusal reported on the connected socket, waits 10 ms so
      // a broken path does not spin. It counts as lost.
      if (::send(u, out.data(), out.size(), 0) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      }
      // Skips replies to earlier sequence numbers that arrive late, so each reply is counted at
      // most once. Only the receive timeout ends the wait with a loss.
      for (;;) {
        ssize_t n = ::recv(u, in.data(), in.size(), 0);
        if (n < 0) return false;
        // Replies through SOCKS5 carry an address header of their own; the sequence number follows.
        size_t off = 0;
        if (hdr != 0) {
          if (n < 5) continue;
          // Reply header length by address type: 1 gives 4+4+2 = 10, 4 gives 4+16+2 = 22, and 3
          // gives 4 + length byte + name + 2 = 7 + in[4]. Unknown types read from offset 0.
          off = in[3] == 1 ? 10 : in[3] == 4 ? 22 : in[3] == 3 ? 7u + in[4] : 0;
        }
        uint64_t got = 0;
        // A datagram too short to hold the sequence number after its header is ignored.
        if (static_cast<size_t>(n) < off + sizeof got) continue;
        std::memcpy(&got, &in[off], sizeof got);
        if (got == seq) return true;
      }
    };
    // Warm-up outside the clock: a peer may set its relay up lazily on the first datagram.
    if (usable) {
      // Warm-up tries for up to 3 s with a 0.2 s wait per attempt and 20 ms pauses, and the first
      // answered exchange ends it.
      SetTimeouts(u, 0.2);
      usable = false;
      auto give_up = Clock::now() + std::chrono::seconds(3);
      while (!usable && Clock::now() < give_up) {
        usable = exchange();
        if (!usable) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // A failed worker still signals ready so the main thread's barrier does not wait forever.
    if (!usable) setup_fail.fetch_add(1);
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // In the measured window, a reply slower than 0.5 s counts as lost, and throughput is ok /
    // seconds.
    SetTimeouts(u, 0.5);
    while (usable && Clock::now() < end) (exchange() ? ok : lost).fetch_add(1);
    ::close(u);
    if (ctl >= 0) ::close(ctl);
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker, i);
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::microseconds(200));
  t0 = Clock::now();
  // The window starts only now, after every worker has finished its warm-up.
  end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go.store(true);
  for (auto& t : pool) t.join();
  std::printf("{\"ok\": %ld, \"lost\": %ld, \"setup_fail\": %ld, \"seconds\": %.6f}\n", ok.load(),
              lost.load(), setup_fail.load(), Since(t0));
  return 0;
}

int Idle(const Args& a) {
  Route r = ParseRoute(a);
  // Defaults are 1000 connections opened by 8 threads; the connections are held, not closed.
  long count = a.Int("count", 1000);
  int threads = static_cast<int>(a.Int("threads", 8));
  // Worker threads push successful sockets into fds under mu. The vector is read again only after
  // join.
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  std::mutex mu;
  std::atomic<long> next{0}, failed{0};
  auto t0 = Clock::now();
  auto worker = [&] {
    while (next.fetch_add(1) < count) {
      int fd = Open(r, 5);
      // A byte through and back proves that every hop of the chain holds this connection.
      char ping[2] = {'E', 'x'};
      char pong = 0;
      if (fd >= 0 && WriteAll(fd, ping, 2) && ReadAll(fd, &pong, 1) && pong == 'x') {
        std::lock_guard lock(mu);
        fds.push_back(fd);
      } else {
        if (fd >= 0) ::close(fd);
        failed.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  long fail = failed.load();
  // ok is the number of held connections. The output is flushed before the hold, so the harness
  // can read the result and then measure the processes under that load.
  std::printf("{\"ok\": %zu, \"fail\": %ld, \"seconds\": %.6f}\n", fds.size(), fail, Since(t0));
  std::fflush(stdout);
  // Held until the harness has measured and closes our stdin (or a safety limit passes).
  pollfd p{0, POLLIN, 0};
  // The limit is --hold seconds (120 by default). A poll timeout returns 0 and ends the hold;
  // closed stdin makes read return 0 and ends it too. Any bytes sent on stdin are read and
  // ignored.
  long limit_ms = a.Int("hold", 120) * 1000;
  while (poll(&p, 1, static_cast<int>(limit_ms)) > 0) {
    char c;
    if (::read(0, &c, 1) <= 0) break;
  }
  // The connections are closed only after the hold ends.
  for (int fd : fds) ::close(fd);
  return 0;
}

// Raises the soft descriptor limit to the hard one so the server and idle can keep thousands of
// sockets. A failure is ignored, leaving the old limit.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE also covers writes that do not pass MSG_NOSIGNAL, such as the server's UDP
  // sendto.
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  if (argc < 2) {
    std::fprintf(stderr, "usage: loadgen server|bulk|connrate|udp|idle [--key value]...\n");
    return 2;
  }
  Args a;
  // Options are read in pairs after the command, and every key must start with "--". A trailing
  // key with no value is silently dropped, so "--dir" at the end leaves the default.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) {
      std::fprintf(stderr, "loadgen: unexpected %s\n", k.c_str());
      return 2;
    }
    a.kv[k.substr(2)] = argv[i + 1];
  }
  std::string cmd = argv[1];
  if (cmd == "server") return Server(a);
  if (cmd == "bulk") return Bulk(a);
  if (cmd == "connrate") return ConnRate(a);
  if (cmd == "udp") return Udp(a);
  if (cmd == "idle") return Idle(a);
  std::fprintf(stderr, "loadgen: unknown command %s\n", cmd.c_str());
  return 2;
}
