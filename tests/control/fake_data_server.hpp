#pragma once
// A fake data server on 127.0.0.1 for the trade upload and the insight sync.
//
//   testing::FakeDataServer server;
//   env.set("DATA_SERVER_URL", server.base_url());
//   server.queue("/api/data/chunk_ingest", {503, "{}", "application/json", {{"Retry-After", "2"}}});
//   ... upload ...
//   server.trades();   // every record the server stored, in arrival order
//   server.chunks();   // every chunk request with the checksum it recomputed
//
// - Answers queued for a path are used first, one per request; then the
//   path's standing answer: health 200, ingest and chunk ingest 200 (storing
//   what they carry), insight params `{"params": {}}`, alerts `{"alerts": []}`.
// - A stored ingest decodes `payload_b64` (Base64, then gzip) into records; a
//   chunk request decodes `events_data` the same way and recomputes the
//   chunk's SHA-256 over the same sorted-key bytes the client hashes. A
//   chunk is stored only when answered 200 and only once per (batch id,
//   index), as a real server would de-duplicate it.

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/gzip.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "support/fake_http_server.hpp"

namespace pelmora::testing {

struct SeenChunk {
  std::string batch_id;
  long long chunk_index = -1;
  std::string sent_sha256;
  std::string recomputed_sha256;
  std::string header_chunk_index;
  std::string tenant_hash;
  std::string api_key;
  int answered = 0;
  std::vector<Json> events;
};

struct SeenBatch {
  Json body;  // the IngestBatch as sent
  std::vector<Json> events;
  std::map<std::string, std::string> headers;
  int answered = 0;
};

class FakeDataServer {
 public:
  FakeDataServer() {
    http_.set_handler([this](const RecordedRequest& r) { return handle(r); });
  }

  std::string base_url() const { return http_.base_url(); }
  FakeHttpServer& http() { return http_; }

  // One answer for the next request to `path` (answers queue up in order).
  void queue(const std::string& path, FakeResponse response) {
    std::lock_guard lock(mu_);
    queued_[path].push_back(std::move(response));
  }
  // The answer to every request to `path` once its queue is empty.
  void set_standing(const std::string& path, FakeResponse response) {
    std::lock_guard lock(mu_);
    standing_[path] = std::move(response);
  }

  std::vector<Json> trades() const {
    std::lock_guard lock(mu_);
    return trades_;
  }
  std::vector<SeenChunk> chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  std::vector<SeenBatch> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::size_t count(const std::string& path) const { return http_.count(path); }

 private:
  static std::vector<Json> decode(const std::string& b64) {
    std::vector<Json> out;
    const auto raw = base::base64_decode(b64);
    const auto text = raw ? base::gzip_decompress(*raw) : std::nullopt;
    const auto parsed = text ? base::parse_json(*text) : std::nullopt;
    if (parsed && parsed->is_array()) out.assign(parsed->begin(), parsed->end());
    return out;
  }

  FakeResponse answer_for(const std::string& path) {
    auto& q = queued_[path];
    if (!q.empty()) {
      FakeResponse r = q.front();
      q.pop_front();
      return r;
    }
    if (auto it = standing_.find(path); it != standing_.end()) return it->second;
    if (path == "/api/data/health") return {200, R"({"status": "ok"})"};
    if (path == "/api/data/ingest") return {200, R"({"status": "stored"})"};
    if (path == "/api/data/chunk_ingest") return {200, R"({"batch_id": "server-batch"})"};
    if (path == "/api/data/insights/params") return {200, R"({"params": {}})"};
    if (path == "/api/data/risk_alerts") return {200, R"({"alerts": []})"};
    return {404, R"({"error": "not found"})"};
  }

  FakeResponse handle(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    FakeResponse answer = answer_for(r.path);
    const auto body = base::parse_json(r.body).value_or(Json::object());
    if (r.path == "/api/data/ingest") {
      SeenBatch b;
      b.body = body;
      b.events = decode(base::json_str(body, "payload_b64"));
      b.headers = r.headers;
      b.answered = answer.drop ? 0 : answer.status;
      if (!answer.drop && answer.status >= 200 && answer.status < 300)
        trades_.insert(trades_.end(), b.events.begin(), b.events.end());
      batches_.push_back(std::move(b));
    } else if (r.path == "/api/data/chunk_ingest") {
      SeenChunk c;
      c.batch_id = base::json_str(body, "batch_id");
      c.chunk_index = base::json_int(body, "chunk_index", -1);
      c.sent_sha256 = base::json_str(body, "chunk_sha256");
      c.events = decode(base::json_str(body, "events_data"));
      c.recomputed_sha256 = base::sha256_hex(base::dump_line(Json(c.events), false, /*sort_keys=*/true));
      c.header_chunk_index = r.header("x-chunk-index");
      c.tenant_hash = r.header("x-tenant-hash");
      c.api_key = r.header("x-api-key");
      c.answered = answer.drop ? 0 : answer.status;
      const auto key = std::make_pair(c.batch_id, c.chunk_index);
      if (!answer.drop && answer.status == 200 && !stored_chunks_.count(key)) {
        stored_chunks_.insert(key);
        trades_.insert(trades_.end(), c.events.begin(), c.events.end());
      }
      chunks_.push_back(std::move(c));
    }
    return answer;
  }

  FakeHttpServer http_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<FakeResponse>> queued_;
  std::map<std::string, FakeResponse> standing_;
  std::vector<Json> trades_;
  std::vector<SeenChunk> chunks_;
  std::vector<SeenBatch> batches_;
  std::set<std::pair<std::string, long long>> stored_chunks_;
};

}  // namespace pelmora::testing
