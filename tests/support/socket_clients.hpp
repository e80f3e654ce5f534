#pragma once
// Small clients over plain sockets, for tests that talk to a server the way
// a browser or curl would: one HTTP exchange per connection, and a
// WebSocket client (text frames, masked as a client must).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace pelmora::testing {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Sends the raw request text to address:port on a fresh connection, reads
// until the server closes (or `timeout_s`), and parses the first answer.
HttpReply http_exchange(const std::string& address, std::uint16_t port, const std::string& request,
                        double timeout_s = 10.0);

// "<method> <target> HTTP/1.1" with Host (default "127.0.0.1:<port>"),
// "Connection: close", the extra header lines (each ending in \r\n) and the
// body with its Content-Length.
HttpReply http_call(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& extra_headers = "", const std::string& body = "",
                    const std::string& address = "127.0.0.1");

class WsClient {
 public:
  WsClient() = default;
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and upgrades; the answer's status (101 when accepted, 0 when
  // the connection failed). `extra_headers` lines end in \r\n.
  int open(std::uint16_t port, const std::string& path, const std::string& extra_headers = "",
           const std::string& address = "127.0.0.1");
  void send_text(const std::string& text);
  // The next text frame; absent when none came within `timeout_s` or the
  // connection ended (then closed() is true). A ping read meanwhile is
  // answered with its pong, as a browser does; a client that never calls
  // this neither reads nor answers pings.
  std::optional<std::string> receive(double timeout_s = 5.0);
  bool closed() const { return closed_; }
  // The status code and reason of the server's close frame (0 and empty
  // when none came).
  int close_code() const { return close_code_; }
  const std::string& close_reason() const { return close_reason_; }
  void close();

 private:
  bool read_exact(char* out, std::size_t n, double timeout_s);
  void send_frame(int opcode, const std::string& payload);
  int fd_ = -1;
  bool closed_ = false;
  int close_code_ = 0;
  std::string close_reason_;
};

}  // namespace pelmora::testing
