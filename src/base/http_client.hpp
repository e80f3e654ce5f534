#pragma once
// A small blocking HTTP client over libcurl for the outside services (quote
// feeds, model providers, update servers). Addresses are settings, so tests
// point them at a fake server on 127.0.0.1.

#include <string>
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
};

struct HttpResponse {
  bool transport_ok = false;  // a response arrived (any status)
  long status = 0;            // HTTP status, 0 without a response
  std::string body;
  std::string error;          // the transport error text, empty on success
  bool ok() const { return transport_ok && status >= 200 && status < 300; }
};

// Never throws; failures are described in the response.
HttpResponse http_request(const HttpRequest& request);

}  // namespace pelmora::base
