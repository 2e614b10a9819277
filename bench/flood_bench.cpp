// flood_bench: a client that sends its requests whole, against the web server while
// twenty hosts hold its places with requests that never end, beside the same client on
// the idle server.
//
// The listener and its connections run on one thread as the HTTP engine thread runs
// them, with the settings of a fresh install (MaxConnections 1024, MaxConnectionsPerHost
// 256, HeadTimeout 10 s). Twenty loopback addresses (127.0.1.1 ... 127.0.1.20) open
// MaxConnectionsPerHost connections each and open one again as soon as one is cut or
// answered: first each sends a head a byte a second, then each sends a whole head and its
// body a byte every two seconds. Meanwhile the client (127.0.2.1) fetches a small static
// file, one connection per request. Prints the client's success rate and its 50th and
// 99th percentiles idle and during each flood.
//
//   flood_bench [seconds per phase]   (default 20)
//
// Measure in a Release build without sanitizers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/profile.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/rodi_app.h"
#include "http/listener.h"
#include "http/request_socket.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int g_port = 0;

int ConnectFrom(const std::string& source, bool nonBlocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(g_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Figures {
  size_t requests = 0, served = 0;
  double p50 = 0, p99 = 0;  // milliseconds, of every request
};

Figures Client(std::chrono::seconds length) {
  std::vector<double> times;
  Figures f;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    std::string raw;
    int fd = ConnectFrom("127.0.2.1", false);
    if (fd >= 0) {
      const std::string request = "GET /static.txt HTTP/1.0\r\n\r\n";
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[8192];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, static_cast<size_t>(n));
      }
      close(fd);
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++f.requests;
    if (raw.rfind("HTTP/1.0 200", 0) == 0) ++f.served;
    // A person's pace, not a load test: the flood is what loads the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    f.p50 = times[times.size() / 2];
    f.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  }
  return f;
}

// One flooding host: perHost connections, each opened again as soon as it is cut or
// answered; every tick each sends one more byte.
void Flood(const std::string& source, size_t perHost, const std::string& start, std::chrono::milliseconds tick,
           const std::atomic<bool>& done, std::atomic<size_t>& reconnects) {
  std::vector<int> fds(perHost, -1);
  auto open = [&](int& fd) {
    fd = ConnectFrom(source, true);
    if (fd >= 0) (void)!send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  };
  for (int& fd : fds) open(fd);
  auto nextTick = Clock::now() + tick;
  std::vector<pollfd> polls;
  while (!done) {
    polls.clear();
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    poll(polls.data(), polls.size(), 50);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] >= 0 && !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i] >= 0) close(fds[i]);
      open(fds[i]);
      ++reconnects;
    }
    if (Clock::now() >= nextTick) {
      nextTick += tick;
      for (int fd : fds)
        if (fd >= 0) (void)!send(fd, "x", 1, MSG_NOSIGNAL);
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

Figures DuringFlood(const std::string& start, std::chrono::milliseconds tick, std::chrono::seconds length,
                    size_t perHost, size_t& reconnectCount) {
  std::atomic<bool> done{false};
  std::atomic<size_t> reconnects{0};
  std::vector<std::thread> hosts;
  for (int h = 1; h <= 20; ++h)
    hosts.emplace_back(Flood, "127.0.1." + std::to_string(h), perHost, start, tick, std::cref(done),
                       std::ref(reconnects));
  // The flood first takes every place.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Figures f = Client(length);
  done = true;
  for (auto& t : hosts) t.join();
  reconnectCount = reconnects;
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf("  %-34s served %zu of %zu (%.1f %%), p50 %.2f ms, p99 %.2f ms\n", what, f.served, f.requests,
              f.requests ? 100.0 * static_cast<double>(f.served) / static_cast<double>(f.requests) : 0.0, f.p50,
              f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 20);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  char pattern[] = "/tmp/flood_bench.XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  fs::current_path(dir);
  fs::create_directories(dir + "/HTML");
  std::ofstream(dir + "/HTML/static.txt") << std::string(4096, 's');
  std::ofstream("rodi.ini") << "[Web]\nRoot=" << dir << "/HTML\nPort=0\n";
  platform::SetProfilePath("rodi.ini");
  GetApp()->SetWorkingDir(dir);

  auto services = std::make_shared<CHttpServices>();
  services->readSettings = ReadHttpSettings;
  asio::io_context io;
  auto listener = std::make_shared<CListenSocket>(io, services);
  std::error_code error;
  if (listener->Open(0, error) != CListenSocket::OpenResult::kListening) {
    std::fprintf(stderr, "cannot listen: %s\n", error.message().c_str());
    return 1;
  }
  g_port = listener->Port();
  auto work = asio::make_work_guard(io);
  std::thread server([&] { io.run(); });

  const CHttpSettings settings = ReadHttpSettings();
  const size_t perHost = settings.maxConnectionsPerHost;
  const Figures idle = Client(length);
  size_t headReconnects = 0, bodyReconnects = 0;
  const Figures heads = DuringFlood("GET /static.txt HTTP/1.0\r\nX-Slow: ", std::chrono::milliseconds(1000), length,
                                    perHost, headReconnects);
  const Figures bodies = DuringFlood(
      "POST /static.txt HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n",
      std::chrono::milliseconds(2000), length, perHost, bodyReconnects);

  std::printf("flood_bench: %zu places, %zu a host, head time %lld s; 20 flooding hosts, %lld s a phase\n",
              settings.maxConnections, perHost,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(settings.headTimeout).count()),
              static_cast<long long>(length.count()));
  Print("idle:", idle);
  Print("slow-header flood:", heads);
  std::printf("    (flood connections cut and made again: %zu)\n", headReconnects);
  Print("slow-body flood:", bodies);
  std::printf("    (flood connections cut and made again: %zu)\n", bodyReconnects);

  asio::post(io, [&] { listener->Close(); });
  work.reset();
  io.stop();
  server.join();
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
