/*
 * Opens TCP connections to numeric addresses and speaks just enough HTTP/1.1 and WebSocket framing
 * over them to drive a server. Both clients share the connect, send and head-parsing helpers.
 * http_call builds a request text and hands it to http_exchange, which reads until the server
 * closes or time runs out and then splits head from body. A WsClient needs a successful open
 * before frames can flow; receive then reads frame by frame through read_exact and answers control
 * frames on the way.
 */
#include "support/socket_clients.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace pelmora::testing {

namespace {

int connect_to(const std::string& address, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Reset so that, when the last candidate fails, the caller gets -1 and not a closed
    // descriptor's number.
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; without it SIGPIPE could end the test process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Status line and headers of the text up to the blank line.
void parse_head(const std::string& head, HttpReply& r) {
  std::size_t eol = head.find("\r\n");
  std::string first = head.substr(0, eol);
  // In "HTTP/1.1 101 Switching Protocols" the code starts at offset 9, so substr(9, 3) gives
  // "101". A shorter line leaves the status at 0.
  if (first.size() >= 12) r.status = std::atoi(first.substr(9, 3).c_str());
  std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names are lowered so lookups need only one spelling; when a header repeats, the last value
      // wins.
      r.headers[lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
}

}  // namespace

HttpReply http_exchange(const std::string& address, std::uint16_t port, const std::string& request, double timeout_s) {
  HttpReply r;
  int fd = connect_to(address, port);
  if (fd < 0) return r;
  send_all(fd, request);
  std::string raw;
  const auto start = std::chrono::steady_clock::now();
  char buf[8192];
  while (seconds_since(start) < timeout_s) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of at most 100 ms brings the loop back to its deadline check even when the
    // server stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t split = raw.find("\r\n\r\n");
  // Without a complete head the reply keeps status 0, even if some bytes arrived.
  if (split == std::string::npos) return r;
  parse_head(raw.substr(0, split), r);
  r.body = raw.substr(split + 4);
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    std::size_t len = static_cast<std::size_t>(std::atoll(it->second.c_str()));
    // Bytes past the declared length are cut; a body shorter than declared is kept as it came.
    if (r.body.size() > len) r.body.resize(len);
  }
  return r;
}

HttpReply http_call(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& extra_headers, const std::string& body, const std::string& address) {
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 8080
  // becomes "[::1]:8080".
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (extra_headers.find("Host:") == std::string::npos) req += "Host: " + host + ":" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\n" + extra_headers;
  // An empty POST or PUT still sends "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return http_exchange(address, port, req);
}

WsClient::~WsClient() { close(); }

void WsClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // With fd_ at -1, a second close or the destructor cannot close a descriptor number that has
  // since been reused.
  fd_ = -1;
  closed_ = true;
}

int WsClient::open(std::uint16_t port, const std::string& path, const std::string& extra_headers,
                   const std::string& address) {
  fd_ = connect_to(address, port);
  if (fd_ < 0) return 0;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + address + ":" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                    extra_headers + "\r\n";
  send_all(fd_, req);
  std::string raw;
  char c;
  const auto start = std::chrono::steady_clock::now();
  while (raw.find("\r\n\r\n") == std::string::npos && seconds_since(start) < 10.0) {
    // Read one byte at a time so the loop stops exactly at the blank line; a larger read could
    // swallow the start of a frame sent right behind the head, which receive would then miss.
    if (!read_exact(&c, 1, 10.0)) break;
    raw += c;
  }
  HttpReply r;
  parse_head(raw.substr(0, raw.find("\r\n\r\n")), r);
  if (r.status != 101) close();
  return r.status;
}

void WsClient::send_text(const std::string& text) { send_frame(0x1, text); }

void WsClient::send_frame(int opcode, const std::string& text) {
  if (fd_ < 0) return;
  std::string frame;
  // 0x80 marks the final fragment, so each message is one frame: text gives 0x81, a pong 0x8A.
  frame += static_cast<char>(0x80 | opcode);
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  // Lengths below 126 fit in the second byte; 126 announces two length bytes and 127 eight, high
  // byte first. For 300 bytes that is 0xFE 0x01 0x2C. The 0x80 bit says the payload is masked.
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else if (text.size() <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((text.size() >> 8) & 0xFF);
    frame += static_cast<char>(text.size() & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((text.size() >> shift) & 0xFF);
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  if (!send_all(fd_, frame)) closed_ = true;
}

bool WsClient::read_exact(char* out, std::size_t n, double timeout_s) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t got = 0;
  while (got < n) {
    double left = timeout_s - seconds_since(start);
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // The extra millisecond makes up for truncation: with 0.4 ms left the product becomes 0, and
    // poll would return at once and spin until the deadline.
    int ready = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready <= 0) continue;
    ssize_t k = ::recv(fd_, out + got, n - got, 0);
    if (k <= 0) {
      closed_ = true;
      return false;
    }
    got += static_cast<std::size_t>(k);
  }
  return true;
}

std::optional<std::string> WsClient::receive(double timeout_s) {
  while (fd_ >= 0 && !closed_) {
    unsigned char head[2];
    if (!read_exact(reinterpret_cast<char*>(head), 2, timeout_s)) return std::nullopt;
    const int opcode = head[0] & 0x0F;
    std::uint64_t len = head[1] & 0x7F;
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      const std::size_t k = len == 126 ? 2 : 8;
      if (!read_exact(reinterpret_cast<char*>(ext), k, timeout_s)) return std::nullopt;
      len = 0;
      // Rebuilds the big-endian length: 0x01 0x2C gives (1 << 8) | 0x2C = 300.
      for (std::size_t i = 0; i < k; ++i) len = (len << 8) | ext[i];
    }
    std::string payload(static_cast<std::size_t>(len), '\0');
    if (len && !read_exact(payload.data(), payload.size(), timeout_s)) return std::nullopt;
    if (opcode == 0x8) {  // close: answered by ending the connection, as a browser would
      if (payload.size() >= 2) {
        // The first two payload bytes hold the code, high byte first: 0x03 0xE8 is 1000. The rest
        // is the reason.
        close_code_ = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        close_reason_ = payload.substr(2);
      }
      close();
      return std::nullopt;
    }
    if (opcode == 0x1) return payload;
    // A ping is answered as a browser answers it; other frames (binary,
    // pong) are not what these tests wait for.
    if (opcode == 0x9) send_frame(0xA, payload);
  }
  return std::nullopt;
}

}  // namespace pelmora::testing
