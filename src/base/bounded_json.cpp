#include "base/bounded_json.hpp"

#include "base/file_io.hpp"
#include "base/json_depth.hpp"
#include "base/simd_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace pelmora::base {

namespace {

using BoundedObject = Json::object_t;
using BoundedObjectItems = BoundedObject::Container;

// Objects up to this many keys find a repeated key by a scan; larger ones
// keep a hash index of their keys, so no object costs more than linear time
// (the ordered object type itself looks keys up one by one).
constexpr std::size_t kBoundedIndexFrom = 16;
// How many values pass between two questions to the caller's stop test.
constexpr std::size_t kBoundedStopEvery = 4096;

// Hash index over an object's keys, holding positions in the object.
struct BoundedKeyHash {
  using is_transparent = void;
  const BoundedObject* object;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  std::size_t operator()(std::size_t at) const { return (*this)(std::string_view((object->begin() + at)->first)); }
};
struct BoundedKeyEqual {
  using is_transparent = void;
  const BoundedObject* object;
  std::string_view key(std::size_t at) const { return (object->begin() + at)->first; }
  bool operator()(std::size_t a, std::size_t b) const { return key(a) == key(b); }
  bool operator()(std::string_view a, std::size_t b) const { return a == key(b); }
  bool operator()(std::size_t a, std::string_view b) const { return key(a) == b; }
};
using BoundedKeyIndex = std::unordered_set<std::size_t, BoundedKeyHash, BoundedKeyEqual>;

struct BoundedFrame {
  Json* node;
  std::size_t keys = 0;
  std::unique_ptr<BoundedKeyIndex> index;
};

// SAX handler of nlohmann's iterative parser: builds the value itself and
// refuses (returns false, which ends the parse) at the first breach.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  BoundedBuilder(const JsonLimits& limits, const std::function<bool()>& stop) : limits_(limits), stop_(stop) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
  bool string(string_t& v) {
    if (v.size() > limits_.max_string_bytes) return string_too_long("a string");
    return put(Json(std::move(v))) != nullptr;
  }
  bool binary(binary_t&) { return breach(JsonFault::invalid, "binary values are not JSON text"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (k.size() > limits_.max_string_bytes) return string_too_long("a key");
    BoundedFrame& f = frames_.back();
    if (++f.keys > limits_.max_object_keys)
      return breach(JsonFault::too_many_keys, "an object has more than " + std::to_string(limits_.max_object_keys) + " keys");
    auto& object = f.node->get_ref<BoundedObject&>();
    auto& items = static_cast<BoundedObjectItems&>(object);
    // A repeated key keeps its place and takes the new value.
    if (f.index) {
      if (auto it = f.index->find(std::string_view(k)); it != f.index->end()) return expect(items[*it].second);
    } else {
      for (auto& item : items)
        if (item.first == k) return expect(item.second);
    }
    items.emplace_back(std::move(k), nullptr);
    if (f.index) {
      f.index->insert(items.size() - 1);
    } else if (items.size() >= kBoundedIndexFrom) {
      f.index = std::make_unique<BoundedKeyIndex>(items.size() * 2, BoundedKeyHash{&object}, BoundedKeyEqual{&object});
      for (std::size_t i = 0; i < items.size(); ++i) f.index->insert(i);
    }
    return expect(items.back().second);
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (fault_ != JsonFault::none) return false;
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line
    // 1, column 3: syntax error ... ; last read: '<the token so far>'"; the
    // token can be as long as the input, so it is left out.
    std::string what = ex.what();
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    if (auto p = what.find("; last read"); p != std::string::npos) what.erase(p);
    return breach(JsonFault::invalid, "not valid JSON at byte " + std::to_string(position) + " (" + what + ")");
  }

  JsonFault fault() const { return fault_; }
  const std::string& error() const { return error_; }
  Json& root() { return root_; }

 private:
  bool breach(JsonFault fault, std::string why) {
    fault_ = fault;
    error_ = std::move(why);
    return false;
  }
  bool string_too_long(const char* what) {
    return breach(JsonFault::string_too_long,
                  std::string(what) + " is longer than " + std::to_string(limits_.max_string_bytes) + " bytes");
  }

  bool expect(Json& slot) {
    slot = nullptr;
    slot_ = &slot;
    return true;
  }

  // Places a value where the parse stands: the root, the end of the open
  // array, or the slot of the object key just read. Null after a breach.
  Json* put(Json&& value) {
    if (++values_ > limits_.max_values) {
      breach(JsonFault::too_many_values, "more than " + std::to_string(limits_.max_values) + " values");
      return nullptr;
    }
    if (stop_ && values_ % kBoundedStopEvery == 0 && stop_()) {
      breach(JsonFault::interrupted, "reading was stopped");
      return nullptr;
    }
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* top = frames_.back().node;
    if (top->is_array()) {
      auto& items = top->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool open(Json&& container) {
    const int max_depth = std::min(limits_.max_depth, kJsonMaxDepth);
    if (frames_.size() >= static_cast<std::size_t>(std::max(max_depth, 0)))
      return breach(JsonFault::too_deep, "nested deeper than " + std::to_string(max_depth) + " levels");
    Json* node = put(std::move(container));
    if (!node) return false;
    frames_.push_back({node});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  const JsonLimits& limits_;
  const std::function<bool()>& stop_;
  Json root_;
  std::vector<BoundedFrame> frames_;
  Json* slot_ = nullptr;
  std::size_t values_ = 0;
  JsonFault fault_ = JsonFault::none;
  std::string error_;
};

BoundedJson bounded_failure(JsonFault fault, std::string why) {
  BoundedJson r;
  r.fault = fault;
  r.error = std::move(why);
  return r;
}

std::string bounded_too_large(std::size_t max_bytes) {
  return "larger than " + std::to_string(max_bytes) + " bytes";
}

}  // namespace

BoundedJson parse_bounded_json(std::string_view text, const JsonLimits& limits, const std::function<bool()>& stop) {
  if (text.size() > limits.max_bytes) return bounded_failure(JsonFault::too_large, bounded_too_large(limits.max_bytes));
  BoundedBuilder builder(limits, stop);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::bad_alloc&) {
    return bounded_failure(JsonFault::too_large, "out of memory while reading");
  }
  if (!ok) {
    if (builder.fault() == JsonFault::none) return bounded_failure(JsonFault::invalid, "not valid JSON");
    return bounded_failure(builder.fault(), builder.error());
  }
  BoundedJson r;
  r.value = std::move(builder.root());
  return r;
}

namespace {

// The file's bytes, refused past `limits.max_bytes` and refused unless it is
// a regular file (read_regular_file: opened without blocking).
BoundedJson read_bounded_bytes(const std::filesystem::path& path, const JsonLimits& limits, std::string& text) {
  FileText read = read_regular_file(path, limits.max_bytes);
  switch (read.fault) {
    case FileFault::none: text = std::move(read.text); return {};
    case FileFault::missing: return bounded_failure(JsonFault::missing, std::move(read.error));
    case FileFault::too_large:
      return bounded_failure(JsonFault::too_large, path.string() + ": " + bounded_too_large(limits.max_bytes));
    case FileFault::not_regular:
    case FileFault::unreadable: break;
  }
  return bounded_failure(JsonFault::unreadable, std::move(read.error));
}

}  // namespace

BoundedJson read_bounded_json(const std::filesystem::path& path, const JsonLimits& limits) {
  std::string text;
  BoundedJson r = read_bounded_bytes(path, limits, text);
  if (r.fault != JsonFault::none) return r;
  r = parse_bounded_json(text, limits);
  if (!r.value) r.error = path.string() + ": " + r.error;
  return r;
}

BoundedJson parse_bounded_json(std::string_view text, const JsonLimits& limits, const LenientOptions& decode) {
  // Valid UTF-8 in strict JSON that keeps well inside every limit reads the
  // same through the SIMD reader, several times faster (the advisor's status
  // file is read this way every cycle); anything else is read as below.
  std::string_view body = text;
  if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.remove_prefix(3);
  if (body.size() <= limits.max_bytes && limits.max_depth > 0) {
    const SimdBounds bounds{static_cast<std::size_t>(limits.max_depth), limits.max_object_keys,
                            limits.max_string_bytes, limits.max_values};
    if (auto fast = parse_json_simd_below(body, bounds)) {
      BoundedJson r;
      r.value = std::move(*fast);
      return r;
    }
  }
  std::string utf8 = decode_utf8_lossy(text, decode.bad_utf8);
  BoundedJson r = parse_bounded_json(utf8, limits);
  if (!r.value && r.fault == JsonFault::invalid && decode.allow_controls) {
    r = parse_bounded_json(escape_controls_in_strings(utf8), limits);
  }
  return r;
}

BoundedJson parse_bounded_json_members(std::string_view text, const JsonLimits& limits, const LenientOptions& decode,
                                       std::initializer_list<std::string_view> keys,
                                       std::initializer_list<std::string_view> last_item_keys) {
  std::string_view body = text;
  if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.remove_prefix(3);
  if (body.size() <= limits.max_bytes && limits.max_depth > 0) {
    const SimdBounds bounds{static_cast<std::size_t>(limits.max_depth), limits.max_object_keys,
                            limits.max_string_bytes, limits.max_values};
    if (auto fast = parse_json_simd_below_members(body, bounds, keys, last_item_keys)) {
      BoundedJson r;
      r.value = std::move(*fast);
      return r;
    }
  }
  // Anything else is read whole, the general way, and then cut alike.
  BoundedJson r = parse_bounded_json(text, limits, decode);
  if (!r.value) return r;
  if (!r.value->is_object()) {
    r.value = Json(nullptr);
    return r;
  }
  Json out = Json::object();
  for (auto it = r.value->begin(); it != r.value->end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) continue;
    Json& member = it.value();
    if (member.is_array() && std::find(last_item_keys.begin(), last_item_keys.end(), it.key()) != last_item_keys.end()) {
      Json list = Json::array();
      if (!member.empty()) list.push_back(std::move(member.back()));
      out[it.key()] = std::move(list);
    } else {
      out[it.key()] = std::move(member);
    }
  }
  r.value = std::move(out);
  return r;
}

BoundedJson read_bounded_json(const std::filesystem::path& path, const JsonLimits& limits,
                              const LenientOptions& decode) {
  std::string text;
  BoundedJson r = read_bounded_bytes(path, limits, text);
  if (r.fault != JsonFault::none) return r;
  r = parse_bounded_json(text, limits, decode);
  if (!r.value) r.error = path.string() + ": " + r.error;
  return r;
}

}  // namespace pelmora::base
