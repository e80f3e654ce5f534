/*
 * Serves canned HTTP answers to tests from one background thread. The loop polls the listening
 * socket together with a wake pipe, accepts a client, reads its request, records it, and then
 * sends, drops or withholds the answer. The test thread scripts responses and reads recordings
 * while that thread runs, so both sides reach the shared maps, handler and request list under one
 * mutex. Socket, port and pipe are set up before the thread starts and closed only after it has
 * been joined.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace pelmora::testing {

namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char can give for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim_ws(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// send may accept only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
// write to a departed client into an error return; otherwise SIGPIPE could end the whole test
// process.
bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 302: return "Found";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Header names are lowered when stored, so lowering the argument is enough for a case-insensitive
// match. A header sent with an empty value looks the same as a missing one.
std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

FakeHttpServer::FakeHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake http server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads the choice back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake http server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake http server: pipe failed");
  }
  // Started last, from the constructor body: thread_ is declared before the mutex, maps and
  // handler, so starting it in an initializer could let serve() touch members not yet constructed.
  thread_ = std::thread([this] { serve(); });
}

// The wake byte is never read, so it ends both the poll in serve() and the one that holds a silent
// connection. Descriptors are closed after the join; otherwise the thread could poll a closed or
// reused number.
FakeHttpServer::~FakeHttpServer() {
  char c = 'x';
  (void)!::write(wake_pipe_[1], &c, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::set_response(const std::string& path, FakeResponse response) {
  std::lock_guard lk(mu_);
  responses_[path] = std::move(response);
}

void FakeHttpServer::set_fallback(FakeResponse response) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(response);
}

// An empty function restores the canned responses, because respond_to() tests whether a handler is
// set.
void FakeHttpServer::set_handler(std::function<FakeResponse(const RecordedRequest&)> handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t FakeHttpServer::count(const std::string& path) const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void FakeHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so shutdown wins over a connection waiting in the
    // backlog.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};  // a silent client cannot hold the server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // handle() may return from many places and leaves closing the descriptor to this loop.
    handle(fd);
    ::close(fd);
  }
}

// Records the request before choosing its answer, so dropped and silent requests are listed and a
// handler already sees its own request in requests().
FakeResponse FakeHttpServer::respond_to(const RecordedRequest& req) {
  std::function<FakeResponse(const RecordedRequest&)> handler;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    if (!handler_) {
      auto it = responses_.find(req.path);
      return it == responses_.end() ? fallback_ : it->second;
    }
    // Copied so that another thread can replace the handler while this call runs.
    handler = handler_;
  }
  return handler(req);  // outside the lock: the handler may ask the server
}

void FakeHttpServer::handle(int fd) {
  std::string data;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    // Searches everything received so far, since the blank line may be split between two reads. A
    // client that leaves or times out before it is complete is not recorded.
    header_end = data.find("\r\n\r\n");
  }
  RecordedRequest req;
  std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos) return;
  req.method = request_line.substr(0, sp1);
  // For "GET /a?x=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so six characters from index 4 give
  // "/a?x=1"; the path is then "/a" and the query "x=1".
  req.target = request_line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    // The last header has no CRLF of its own, because `head` stops before the blank line.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) req.headers[lower(trim_ws(line.substr(0, colon)))] = trim_ws(line.substr(colon + 1));
    pos = e + 2;
  }
  std::size_t want = 0;
  if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) want = std::stoul(cl->second);
  // A client that sent Expect may hold its body back until this interim answer arrives.
  if (lower(req.header("expect")) == "100-continue" && want > 0) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  // Reads can run past the headers, so the body starts with what is already buffered after the
  // four separator bytes.
  req.body = data.substr(header_end + 4);
  while (req.body.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A body cut short is still recorded and answered with the bytes that came.
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  FakeResponse resp = respond_to(req);
  if (resp.drop) return;
  if (resp.silent) {
    // Until the client closes its end (readable at EOF) or the server stops.
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) return;
      if (fds[0].revents) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        // Bytes from the client are discarded, and the receive timeout counts as still connected;
        // only EOF or a real error ends the wait.
        if (got <= 0 && !(got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) return;
      }
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  out += "Content-Type: " + resp.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += resp.body;
  send_all(fd, out);
}

}  // namespace pelmora::testing
