#pragma once
// A small blocking HTTP client over libcurl for the outside services (quote
// feeds, model providers, update servers, web articles). Addresses are
// settings, so tests point them at a fake server on 127.0.0.1.
//
// Only http and https are spoken, for the request and for every redirect: a
// redirect to any other scheme (file, ftp, dict, ...) fails the exchange with
// the error "redirect to a scheme other than http/https refused" and reads
// nothing from it. At most 5 redirects are followed.
//
// A request for an address someone else supplied (an article to import, a
// model provider that receives a key) carries a destination policy: every
// address the exchange is about to connect to, after name resolution, for
// the first request and for every redirect, is checked before the
// connection is opened, so nothing (no header, no key) reaches a refused
// address, and a name that resolves differently the second time is checked
// again. Such a request never goes through a proxy (the proxy would hide the
// destination). When every address of a host is refused the exchange fails
// with `destination_refused` and the error "destination refused: <address>
// is a <kind> address".

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net_address.hpp"

namespace pelmora::base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;                                           // sent when not empty
  double timeout_s = 10.0;                                    // whole exchange
  bool follow_redirects = true;
  std::size_t max_body_bytes = 0;  // a longer body fails the exchange; 0: no limit
  // With a limit: a longer body is cut at the limit instead, and the exchange
  // counts as received (`truncated` says so). Never more than the limit is
  // held, whatever length the server announces.
  bool cut_at_limit = false;
  // TLS peers are always verified; a non-empty `ca_file` (PEM) replaces the
  // system's trusted authorities (a private data server, a test authority).
  std::string ca_file;
  // A peer that sends fewer than `low_speed_bytes` per second for
  // `low_speed_time_s` whole seconds fails the exchange (a timeout); 0: off.
  long low_speed_bytes = 0;
  long low_speed_time_s = 0;
  // When set, the body goes here chunk by chunk instead of into
  // `HttpResponse::body` (a download into a file); `max_body_bytes` still
  // counts every byte. Answering false ends the exchange as a failure with
  // the error "body refused by the receiver".
  std::function<bool(std::string_view chunk)> body_sink;
  // Where the exchange may connect; absent: anywhere.
  std::optional<DestinationPolicy> destination;
};

struct HttpResponse {
  bool transport_ok = false;  // a response arrived (any status)
  long status = 0;            // HTTP status, 0 without a response
  std::string body;
  std::string error;          // the transport error text, empty on success
  bool timed_out = false;     // the exchange ran past `timeout_s` (or below the low speed)
  bool connect_failed = false;  // no connection could be made (refused, unresolved host)
  bool truncated = false;     // the body was cut at `max_body_bytes` (cut_at_limit)
  bool destination_refused = false;  // the destination policy refused every address of a host
  std::string final_url;      // the address of the last response, after redirects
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
