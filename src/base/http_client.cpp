/*
 * Runs one blocking HTTP exchange per call on a curl handle of its own and describes the outcome
 * in a response value. While curl performs the exchange it calls back into the functions here: one
 * opens and checks sockets, one gathers headers, one stores or forwards the body. A callback can
 * only stop curl with a bare error code, so it leaves the reason in BodySink or DestinationGuard.
 * http_request then reads the code and those notes together to tell a cut body, a refusal and a
 * plain transport failure apart.
 */
#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "base/library_setup.hpp"
#include "base/text.hpp"

namespace pelmora::base {

namespace {

// State of the body callback for one exchange. It lives on the stack of http_request, and its
// flags explain why curl reported a write error.
struct BodySink {
  std::string* body;
  std::size_t limit;  // 0: none
  bool cut = false;   // cut at the limit rather than fail
  bool overflowed = false;
  // Points at the request's function even when that function is empty, so collect tests both the
  // pointer and the function.
  const std::function<bool(std::string_view)>* receiver = nullptr;
  // Counts streamed bytes, since `body` stays empty when a receiver takes them.
  std::size_t received = 0;
  bool refused = false;
};

// Keeps the header lines of the last response (a redirect starts a new set).
size_t collect_header(char* data, size_t size, size_t n, void* out) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    return size * n;
  }
  const auto colon = line.find(':');
  // Lines without a colon, such as the blank one that ends the headers, are skipped but still
  // reported as consumed; any other count would make curl abort.
  if (colon == std::string_view::npos) return size * n;
  headers->emplace_back(to_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return size * n;
}

// The destination check of one exchange: the policy and the last refusal.
struct DestinationGuard {
  // Null when the request has no policy; the socket callback is not installed then.
  const DestinationPolicy* policy;
  std::string refusal;
};

// Opens the socket of every connection curl makes, after name resolution
// and for each redirect; a refused address gets no socket, so curl tries
// the host's next address or fails the exchange without having sent a byte.
curl_socket_t open_checked_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* guard = static_cast<DestinationGuard*>(data);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    IpBytes ip{};
    bool known = false;
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address->addr);
      ip[10] = ip[11] = 0xFF;
      std::memcpy(ip.data() + 12, &v4->sin_addr, 4);
      known = true;
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      std::memcpy(ip.data(), &v6->sin6_addr, 16);
      known = true;
    }
    // An address that cannot be put in that form cannot be checked, so it is refused.
    if (!known) {
      guard->refusal = "an address of family " + std::to_string(address->family) + " is not reached";
      return CURL_SOCKET_BAD;
    }
    if (auto why = guard->policy->refusal(ip)) {
      guard->refusal = std::move(*why);
      return CURL_SOCKET_BAD;
    }
  }
  // Setting SOCK_CLOEXEC at creation keeps the socket out of programs the process starts, with no
  // gap in between.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  if (sink->receiver && *sink->receiver) {
    // The limit is tested before the receiver sees the chunk: with a limit of 1000, 900 received
    // and 200 arriving, the receiver keeps its 900 and gets none of the rest.
    if (sink->limit > 0 && sink->received + size * n > sink->limit) {
      sink->overflowed = true;
      return 0;
    }
    sink->received += size * n;
    if (!(*sink->receiver)(std::string_view(data, size * n))) {
      sink->refused = true;
      return 0;
    }
    return size * n;
  }
  if (sink->limit > 0 && sink->body->size() + size * n > sink->limit) {
    // Fills the body to exactly the limit: 900 held of 1000 takes 100 bytes of a 200-byte chunk.
    // The stored size never passes the limit, so the subtraction cannot wrap.
    if (sink->cut) sink->body->append(data, sink->limit - sink->body->size());
    sink->overflowed = true;
    return 0;  // curl ends the exchange
  }
  sink->body->append(data, size * n);
  return size * n;
}
}  // namespace

HttpResponse http_request(const HttpRequest& request) {
  prepare_shared_libraries();
  HttpResponse resp;
  CURL* curl = curl_easy_init();
  if (!curl) {
    resp.error = "curl_easy_init failed";
    return resp;
  }
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go; the list itself must last
  // until the exchange is over.
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes only the method word. Without NOBODY curl would wait for a body that a
  // HEAD response does not carry.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!request.body.empty()) {
    // curl keeps this pointer and does not copy the body, so the request must stay unchanged until
    // curl_easy_perform returns. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Curl takes whole milliseconds: 0.25 s becomes 250. It reads 0 as no time limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_s * 1000.0));
  // Keeps curl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (request.low_speed_bytes > 0 && request.low_speed_time_s > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.low_speed_time_s);
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Only the web's own schemes, for the first request and for redirects: an
  // address from outside must not make the engine read a file or speak ftp.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  BodySink sink{&resp.body, request.max_body_bytes, request.cut_at_limit};
  sink.receiver = &request.body_sink;
  // A receiver cannot take part of a chunk back, so a streamed body is never cut.
  if (request.body_sink) sink.cut = false;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &resp.headers);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  DestinationGuard guard{request.destination ? &*request.destination : nullptr, {}};
  if (guard.policy) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &guard);
    // The socket callback would see only a proxy's address; "*" also overrides proxies named in
    // the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  CURLcode rc = curl_easy_perform(curl);
  const char* final_url = nullptr;
  // The pointer belongs to the curl handle, so the text is copied before the cleanup.
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) resp.final_url = final_url;
  // A body cut on purpose ends in a write error for curl but counts as a received response here.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.overflowed && sink.cut)) {
    resp.transport_ok = true;
    resp.truncated = rc != CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
    curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME, &resp.head_seconds);
  } else if (rc == CURLE_COULDNT_CONNECT && !guard.refusal.empty()) {
    resp.destination_refused = true;
    resp.connect_failed = true;
    resp.error = "destination refused: " + guard.refusal;
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    // A counted redirect, or a final address other than the requested one, shows that the scheme
    // came from a redirect.
    resp.error = redirects > 0 || resp.final_url != request.url ? "redirect to a scheme other than http/https refused"
                                                                 : "only http and https addresses are fetched";
    resp.body.clear();
  } else if (rc == CURLE_WRITE_ERROR && sink.refused) {
    resp.error = "body refused by the receiver";
  } else if (rc == CURLE_WRITE_ERROR && sink.overflowed) {
    resp.error = "response body longer than " + std::to_string(request.max_body_bytes) + " bytes";
    resp.body.clear();
  } else {
    // The buffer holds the more detailed message when curl wrote one. Body bytes that arrived
    // before such a failure stay in the response.
    resp.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    resp.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    resp.connect_failed = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return resp;
}

std::string HttpResponse::header(std::string_view name) const {
  // Stored names were lowered by collect_header, so lowering the wanted one is enough. The first
  // of several equal names wins.
  const std::string want = to_lower(name);
  for (const auto& [key, value] : headers)
    if (key == want) return value;
  return "";
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a UTF-8 character gives one escape per byte. Unsigned values keep the table
  // index in range: 0xE9 gives 14 and 9, hence "%E9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace pelmora::base
