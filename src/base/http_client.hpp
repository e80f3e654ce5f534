#pragma once
// A small blocking HTTP client over libcurl for the outside services (quote
// feeds, model providers, update servers). Addresses are settings, so tests
// point them at a fake server on 127.0.0.1.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;                                           // sent when not empty
  double timeout_s = 10.0;                                    // whole exchange
  bool follow_redirects = true;
  std::size_t max_body_bytes = 0;  // a longer body fails the exchange; 0: no limit
  // TLS peers are always verified; a non-empty `ca_file` (PEM) replaces the
  // system's trusted authorities (a private data server, a test authority).
  std::string ca_file;
};

struct HttpResponse {
  bool transport_ok = false;  // a response arrived (any status)
  long status = 0;            // HTTP status, 0 without a response
  std::string body;
  std::string error;          // the transport error text, empty on success
  bool timed_out = false;     // the exchange ran past `timeout_s`
  double head_seconds = 0.0;  // from the start until the first byte of the response
  // Headers of the final response: names in lower case, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  bool ok() const { return transport_ok && status >= 200 && status < 300; }
  // A header's value by case-insensitive name; empty when missing.
  std::string header(std::string_view name) const;
};

// Never throws; failures are described in the response.
HttpResponse http_request(const HttpRequest& request);

// Percent-encodes everything but the unreserved characters (letters,
// digits, `-`, `.`, `_`, `~`), for a path segment or a query value.
std::string url_encode(std::string_view text);

}  // namespace pelmora::base
