/*
 * Measures a server from the client side with plain blocking sockets. The measuring function runs
 * one timed load per benchmark iteration; the load starts its threads, which open their
 * connections once and then repeat rounds of sending and reading until the time is up. Each thread
 * keeps its own latencies, and these are merged and sorted only after the join, so the failure
 * count is the one figure the threads update together.
 */
#pragma once
// A keep-alive HTTP load on a loopback server, shaped like `wrk -tT -cC`:
// T client threads share C connections; every connection has one request in
// flight (all are sent, then each answer is read, its latency counted from
// its own send). Counters: req_per_s, p50_ms, p99_ms and failures.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::bench {

inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Turns off Nagle's algorithm, so a small request leaves at once instead of waiting for an
  // acknowledgement that would count as latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A short send counts as a failure, since the rest is not sent later. MSG_NOSIGNAL makes a closed
// peer an error return instead of a SIGPIPE that would end the process.
inline bool send_request(int fd, const std::string& request) {
  return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// Reads one whole answer (headers and Content-Length bytes); false when the
// connection failed or the answer has no length.
inline bool read_answer(int fd, std::string& buf) {
  buf.clear();
  char chunk[4096];
  // Stays npos until the blank line after the headers has arrived; from then on it is the full
  // size of the answer.
  std::size_t need = std::string::npos;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      const auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      // 16 is the length of "Content-Length: ", matched in exactly this spelling. Headers ending
      // at offset 80 with a length of 20 give 80 + 4 + 20 = 104 bytes.
      need = end + 4 + static_cast<std::size_t>(std::atol(buf.c_str() + cl + 16));
    }
    // Bytes past the answer would be lost at the next clear(), so a connection must not have a
    // second request in flight.
    if (buf.size() >= need) return true;
  }
}

struct LoadFigures {
  double req_per_s = 0.0;
  double p50_ms = 0.0;
  double p99_ms = 0.0;
  long failures = 0;
};

// One load of `seconds`.
inline LoadFigures run_keep_alive(std::uint16_t port, const std::string& request, int client_threads, int connections,
                                  double seconds) {
  using Clock = std::chrono::steady_clock;
  LoadFigures out;
  {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(client_threads));
    std::atomic<long> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < client_threads; ++t) {
      clients.emplace_back([&, t] {
        std::vector<int> fds;
        // The division drops the remainder: 10 connections over 4 threads open 8. The thread count
        // must not be zero.
        for (int c = 0; c < connections / client_threads; ++c) fds.push_back(connect_loopback(port));
        std::string buf;
        std::vector<Clock::time_point> sent(fds.size());
        std::vector<bool> live(fds.size());
        // The time is checked only between rounds, so a round already begun is finished.
        while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
          for (std::size_t i = 0; i < fds.size(); ++i) {
            sent[i] = Clock::now();
            live[i] = fds[i] >= 0 && send_request(fds[i], request);
          }
          // Answers are read in the order of sending, so a latency includes any wait for the
          // connections before it.
          for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!live[i] || !read_answer(fds[i], buf)) {
              // A failure adds no latency, so the rate and percentiles cover answered requests
              // only.
              ++failures;
              continue;
            }
            latencies[static_cast<std::size_t>(t)].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - sent[i]).count());
          }
        }
        for (int fd : fds)
          if (fd >= 0) ::close(fd);
      });
    }
    for (auto& c : clients) c.join();
    // Taken after the join, so the rate divides by the time really used, including the last round.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
      // For 250 samples p99 is index 247; the cap keeps a share of 1.0 inside the vector.
      return all.empty() ? 0.0
                         : all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
    };
    out.req_per_s = static_cast<double>(all.size()) / elapsed;
    out.p50_ms = pct(0.50);
    out.p99_ms = pct(0.99);
    out.failures = failures.load();
  }
  return out;
}

// Runs the load once per benchmark iteration and sets the counters.
inline void measure_keep_alive(benchmark::State& state, std::uint16_t port, const std::string& request,
                               int client_threads, int connections, double seconds) {
  for (auto _ : state) {
    const LoadFigures f = run_keep_alive(port, request, client_threads, connections, seconds);
    // The counters are overwritten, so after several iterations the last load's figures remain.
    state.counters["req_per_s"] = f.req_per_s;
    state.counters["p50_ms"] = f.p50_ms;
    state.counters["p99_ms"] = f.p99_ms;
    state.counters["failures"] = static_cast<double>(f.failures);
    if (f.req_per_s <= 0.0) state.SkipWithError("no request was answered");
  }
}

}  // namespace pelmora::bench
