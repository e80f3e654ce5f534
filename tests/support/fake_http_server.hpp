#pragma once
// A tiny HTTP/1.1 server for tests that talk to outside services.
//
//   testing::FakeHttpServer server;                    // listening at once
//   server.set_response("/v1/quote", {200, R"([{"bid": 1.0}])"});
//   save_app_config({{"some_base_url", server.base_url()}});
//   ... code under test calls http://127.0.0.1:<port>/v1/quote ...
//   EXPECT_EQ(server.requests().size(), 1u);
//   EXPECT_EQ(server.requests()[0].header("user-agent"), "...");
//
// - Listens on 127.0.0.1 on an ephemeral port; `base_url()` is
//   "http://127.0.0.1:<port>" (no trailing slash).
// - One connection at a time, blocking sockets, one request per connection
//   (`Connection: close`); request bodies need a Content-Length (chunked
//   uploads are not read). `Expect: 100-continue` is answered.
// - Responses are canned per path: the path is the request target without its
//   query string and must match exactly. A path without a canned response gets
//   the fallback response (404 by default). `set_handler` replaces all of this
//   with a function of the request (called on the server thread).
// - `FakeResponse::drop` closes the connection without answering (a network
//   failure as the client sees it); `FakeResponse::silent` keeps it open and
//   never answers (a peer that hangs), until the client gives up. The server
//   serves nobody else meanwhile.
// - Every request is recorded, in arrival order.
// - The destructor stops the server and joins its thread.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelmora::testing {

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  bool drop = false;    // close without answering
  bool silent = false;  // never answer: hold the connection until the client leaves (or the server stops)
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, with the query string
  std::string path;    // target without the query string
  std::string query;   // after '?', empty when none
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // A header's value by case-insensitive name; empty when missing.
  std::string header(const std::string& name) const;
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

  void set_response(const std::string& path, FakeResponse response);
  void set_fallback(FakeResponse response);
  void set_handler(std::function<FakeResponse(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  // How many requests asked for this path.
  std::size_t count(const std::string& path) const;
  void clear_requests();

 private:
  void serve();
  void handle(int fd);
  FakeResponse respond_to(const RecordedRequest& req);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, FakeResponse> responses_;
  FakeResponse fallback_{404, R"({"error": "not found"})"};
  std::function<FakeResponse(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace pelmora::testing
