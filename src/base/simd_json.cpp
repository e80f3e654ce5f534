#include "base/simd_json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/json_depth.hpp"

namespace pelmora::base {

namespace {

// Builds the general parser's value from the SIMD parser's element. The
// general parser keeps every integer that is not negative as unsigned, so
// the same is done here; a repeated key keeps its first place and its last
// value, as there.
Json simd_element_to_json(simdjson::dom::element el) {
  switch (el.type()) {
    case simdjson::dom::element_type::OBJECT: {
      Json obj = Json::object();
      simdjson::dom::object o = el.get_object().value_unsafe();
      obj.get_ref<Json::object_t&>().reserve(o.size());
      for (auto field : o) obj[std::string(field.key)] = simd_element_to_json(field.value);
      return obj;
    }
    case simdjson::dom::element_type::ARRAY: {
      Json arr = Json::array();
      simdjson::dom::array a = el.get_array().value_unsafe();
      auto& items = arr.get_ref<Json::array_t&>();
      items.reserve(a.size());
      for (auto item : a) items.push_back(simd_element_to_json(item));
      return arr;
    }
    case simdjson::dom::element_type::INT64: {
      std::int64_t v = el.get_int64().value_unsafe();
      if (v >= 0) return Json(static_cast<std::uint64_t>(v));
      return Json(v);
    }
    case simdjson::dom::element_type::UINT64:
      return Json(el.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return Json(el.get_double().value_unsafe());
    case simdjson::dom::element_type::STRING:
      return Json(std::string(el.get_string().value_unsafe()));
    case simdjson::dom::element_type::BOOL:
      return Json(el.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return Json(nullptr);
}

// The general parser keeps an integer written "-0" as a signed zero, which
// the SIMD parser's reading cannot tell from "0"; such a text (or one where
// those bytes stand inside a string) is left to the general parser.
bool simd_has_negative_integer_zero(std::string_view text) {
  for (std::size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 1)) {
    char next = i + 2 < text.size() ? text[i + 2] : ' ';
    if (next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

// Puts the element's reading into `target`, keeping the storage of what
// `target` holds where the shapes agree: a map with the same keys in the
// same order takes its values in place, an array its items, a text its
// characters. Anything else is read afresh, so the result is always what
// simd_element_to_json gives.
void simd_element_into(Json& target, simdjson::dom::element el) {
  switch (el.type()) {
    case simdjson::dom::element_type::OBJECT: {
      if (target.is_object()) {
        auto& fields = target.get_ref<Json::object_t&>();
        simdjson::dom::object o = el.get_object().value_unsafe();
        auto slot = fields.begin();
        bool same_keys = true;
        for (auto field : o) {
          // A repeated key never matches: the map read before has none.
          if (slot == fields.end() || slot->first != field.key) {
            same_keys = false;
            break;
          }
          simd_element_into(slot->second, field.value);
          ++slot;
        }
        if (same_keys && slot == fields.end()) return;
      }
      target = simd_element_to_json(el);
      return;
    }
    case simdjson::dom::element_type::ARRAY: {
      if (!target.is_array()) {
        target = simd_element_to_json(el);
        return;
      }
      simdjson::dom::array a = el.get_array().value_unsafe();
      auto& items = target.get_ref<Json::array_t&>();
      if (a.size() > items.size()) items.reserve(a.size());
      std::size_t count = 0;
      for (auto item : a) {
        if (count < items.size()) simd_element_into(items[count], item);
        else items.push_back(simd_element_to_json(item));
        ++count;
      }
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(count), items.end());
      return;
    }
    case simdjson::dom::element_type::STRING:
      if (target.is_string()) {
        std::string_view text = el.get_string().value_unsafe();
        target.get_ref<std::string&>().assign(text.data(), text.size());
        return;
      }
      break;
    // A number of the kind the slot holds is written over it.
    case simdjson::dom::element_type::DOUBLE:
      if (target.is_number_float()) {
        target.get_ref<Json::number_float_t&>() = el.get_double().value_unsafe();
        return;
      }
      break;
    case simdjson::dom::element_type::INT64: {
      const std::int64_t v = el.get_int64().value_unsafe();
      if (v >= 0 && target.is_number_unsigned()) {
        target.get_ref<Json::number_unsigned_t&>() = static_cast<std::uint64_t>(v);
        return;
      }
      if (v < 0 && target.is_number_integer() && !target.is_number_unsigned()) {
        target.get_ref<Json::number_integer_t&>() = v;
        return;
      }
      break;
    }
    case simdjson::dom::element_type::UINT64:
      if (target.is_number_unsigned()) {
        target.get_ref<Json::number_unsigned_t&>() = el.get_uint64().value_unsafe();
        return;
      }
      break;
    default:
      break;
  }
  target = simd_element_to_json(el);
}

// The parser stops at the general reading's depth, so the two refuse the
// same texts (and the value built from it, one level a call, stays within
// that); it counts the document itself as one level more.
constexpr std::size_t kSimdDepth = static_cast<std::size_t>(kJsonMaxDepth) + 1;

bool simd_parse_with(simdjson::dom::parser& parser, std::string_view text, simdjson::dom::element& root) {
  if (simd_has_negative_integer_zero(text)) return false;
  if (parser.max_depth() != kSimdDepth &&
      parser.allocate(std::max(text.size(), std::size_t{4096}), kSimdDepth) != simdjson::SUCCESS)
    return false;
  return parser.parse(text.data(), text.size(), /*realloc_if_needed=*/true).get(root) == simdjson::SUCCESS;
}

// A text at least this long (the advisor's status file with its bars) is
// parsed by one of a few kept parsers, each holding the document of the
// bytes it last parsed: the same bytes read again on this thread (the tick's
// bar feed, its live source and its price read one status file) take that
// document instead of a new parse. The reading is a function of the bytes
// alone, so only the very same bytes take it; any other text is parsed anew
// and replaces the least recently used one. Bound: kKeptParses texts and
// their documents per thread.
constexpr std::size_t kKeptParseMinBytes = 16 * 1024;
constexpr std::size_t kKeptParses = 2;

struct KeptParse {
  simdjson::dom::parser parser;
  std::string text;  // the bytes `parser` holds the reading of
  bool held = false;
  bool parsed = false;  // whether those bytes gave a reading (then `root`)
  simdjson::dom::element root;
  std::uint64_t used = 0;
};

struct KeptParses {
  KeptParse slots[kKeptParses];
  std::uint64_t clock = 0;
};

KeptParses& kept_parses() {
  thread_local KeptParses kept;
  return kept;
}

// The SIMD parser's reading of the text, when it gives the general parser's.
// The element lives in the parser's buffers until this thread's next parse.
bool simd_parse_root(std::string_view text, simdjson::dom::element& root,
                     const simdjson::dom::document** document = nullptr) {
  if (text.size() < kKeptParseMinBytes) {
    // One parser per thread keeps its buffers between calls.
    thread_local simdjson::dom::parser parser;
    if (document) *document = &parser.doc;
    return simd_parse_with(parser, text, root);
  }
  KeptParses& kept = kept_parses();
  KeptParse* oldest = &kept.slots[0];
  for (KeptParse& slot : kept.slots) {
    if (slot.held && slot.text.size() == text.size() && std::string_view(slot.text) == text) {
      slot.used = ++kept.clock;
      root = slot.root;
      if (document) *document = &slot.parser.doc;
      return slot.parsed;
    }
    if (!slot.held || (oldest->held && slot.used < oldest->used)) oldest = &slot;
  }
  KeptParse& slot = *oldest;
  slot.held = false;
  slot.parsed = simd_parse_with(slot.parser, text, slot.root);
  try {
    slot.text.assign(text.data(), text.size());
    slot.held = true;
    slot.used = ++kept.clock;
  } catch (const std::bad_alloc&) {
    // Not kept: the reading stands, the next one parses again.
    slot.text.clear();
  }
  root = slot.root;
  if (document) *document = &slot.parser.doc;
  return slot.parsed;
}

// True when the parsed document and everything inside it keep below the
// bounds: every value counts (keys do not), every key and string is
// measured, every container checks its depth (the root is at depth 0) and
// every map its keys. Read straight off the parser's tape in one pass, no
// element made: the root value starts at the tape's second word, a number
// takes two words, a container opens and closes with one each.
bool simd_document_within(const simdjson::dom::document& doc, std::size_t text_bytes, const SimdBounds& bounds) {
  const std::uint64_t* tape = doc.tape.get();
  const std::uint8_t* strings = doc.string_buf.get();
  // The tape's first word gives its length. No string is longer than the
  // text, and no document has more values than tape words: when both bounds
  // lie beyond those, only the containers are looked at (each map's key
  // count is on its opening word, saturated at JSON_COUNT_MASK).
  const std::size_t words = static_cast<std::size_t>(tape[0] & simdjson::internal::JSON_VALUE_MASK);
  if (text_bytes < bounds.string_bytes && words < bounds.values &&
      bounds.object_keys <= simdjson::internal::JSON_COUNT_MASK) {
    std::size_t depth = 0;
    for (std::size_t at = 1; at + 1 < words;) {
      const std::uint64_t word = tape[at];
      switch (static_cast<char>(word >> 56)) {
        case '{': {
          const std::size_t keys = static_cast<std::size_t>((word >> 32) & simdjson::internal::JSON_COUNT_MASK);
          if (depth + 1 >= bounds.depth || (keys != 0 && keys >= bounds.object_keys)) return false;
          ++depth;
          ++at;
          break;
        }
        case '[':
          if (depth + 1 >= bounds.depth) return false;
          ++depth;
          ++at;
          break;
        case '}':
        case ']':
          --depth;
          ++at;
          break;
        case 'l':
        case 'u':
        case 'd':
          at += 2;
          break;
        default:
          ++at;
          break;
      }
    }
    return true;
  }
  const auto string_bytes = [&](std::uint64_t word) {
    std::uint32_t length = 0;
    std::memcpy(&length, strings + (word & simdjson::internal::JSON_VALUE_MASK), sizeof(length));
    return static_cast<std::size_t>(length);
  };
  struct Open {
    bool object = false;
    bool key_next = false;  // in a map: the next word is a key
    std::size_t keys = 0;
  };
  std::vector<Open> open;
  open.reserve(kSimdDepth + 1);
  std::size_t values = 0;
  std::size_t at = 1;
  do {
    const std::uint64_t word = tape[at];
    const char type = static_cast<char>(word >> 56);
    if (type == '}' || type == ']') {
      open.pop_back();
      ++at;
      continue;
    }
    if (!open.empty() && open.back().key_next) {
      Open& map = open.back();
      if (++map.keys >= bounds.object_keys || string_bytes(word) >= bounds.string_bytes) return false;
      map.key_next = false;
      ++at;
      continue;
    }
    if (++values >= bounds.values) return false;
    if (!open.empty() && open.back().object) open.back().key_next = true;
    switch (type) {
      case '{':
      case '[':
        if (open.size() + 1 >= bounds.depth) return false;
        open.push_back(Open{type == '{', type == '{', 0});
        ++at;
        break;
      case '"':
        if (string_bytes(word) >= bounds.string_bytes) return false;
        ++at;
        break;
      case 'l':
      case 'u':
      case 'd':
        at += 2;
        break;
      default:
        ++at;
        break;
    }
  } while (!open.empty());
  return true;
}

// RawBar::set_number for a field of a bar being read: a field that holds no
// text yet (the first time its key is met) takes the value in place.
inline void simd_bar_number(RawBar& bar, RawBar::Field f, RawBar::Kind kind, double value) {
  if (bar.kinds[f] == RawBar::Kind::text) return bar.set_number(f, kind, value);
  bar.kinds[f] = kind;
  bar.numbers[f] = value;
}

// A bar list's items: each map's bar fields, read as the full reading reads
// them (a repeated key gives its last value).
RawBars simd_raw_bars(simdjson::dom::array list) {
  RawBars items;
  items.reserve(list.size());
  for (auto item : list) {
    RawBar& bar = items.emplace_back();
    if (item.type() != simdjson::dom::element_type::OBJECT) continue;
    bar.is_map = true;
    simdjson::dom::object fields = item.get_object().value_unsafe();
    for (auto field : fields) {
      const RawBar::Field f = RawBar::field_of(field.key);
      if (f == RawBar::kFields) continue;
      simdjson::dom::element value = field.value;
      switch (value.type()) {
        case simdjson::dom::element_type::DOUBLE:
          simd_bar_number(bar, f, RawBar::Kind::number, value.get_double().value_unsafe());
          break;
        case simdjson::dom::element_type::INT64:
          simd_bar_number(bar, f, RawBar::Kind::number, static_cast<double>(value.get_int64().value_unsafe()));
          break;
        case simdjson::dom::element_type::UINT64:
          simd_bar_number(bar, f, RawBar::Kind::number, static_cast<double>(value.get_uint64().value_unsafe()));
          break;
        case simdjson::dom::element_type::STRING:
          bar.set_text(f, value.get_string().value_unsafe());
          break;
        case simdjson::dom::element_type::BOOL:
          simd_bar_number(bar, f, RawBar::Kind::boolean, value.get_bool().value_unsafe() ? 1.0 : 0.0);
          break;
        case simdjson::dom::element_type::NULL_VALUE:
          simd_bar_number(bar, f, RawBar::Kind::null, 0.0);
          break;
        default:
          simd_bar_number(bar, f, RawBar::Kind::other, 0.0);
          break;
      }
    }
  }
  return items;
}

struct SimdPulling {
  const std::vector<KeyPath>& places;
  std::initializer_list<std::string_view> members;  // the root's members built; all when empty
  std::vector<std::string> path;
  // Each list pulled and its items as the parser holds them (read later,
  // while the parser still holds them, if chosen).
  std::vector<std::pair<PulledBars, simdjson::dom::array>> pulled;

  // Forgets what was pulled at or under the current path: a repeated key
  // replaces its earlier value whole.
  void drop_under_path() {
    std::erase_if(pulled, [&](const auto& p) {
      return p.first.path.size() >= path.size() && std::equal(path.begin(), path.end(), p.first.path.begin());
    });
  }
};

// simd_element_to_json's reading of a map on the way to the places of
// `mask`, with the lists at them pulled.
Json simd_element_pulling(simdjson::dom::element el, std::uint32_t mask, std::size_t depth, SimdPulling& cx) {
  if ((mask == 0 && (depth > 0 || cx.members.size() == 0)) || el.type() != simdjson::dom::element_type::OBJECT)
    return simd_element_to_json(el);
  Json obj = Json::object();
  simdjson::dom::object o = el.get_object().value_unsafe();
  obj.get_ref<Json::object_t&>().reserve(o.size());
  for (auto field : o) {
    if (depth == 0 && cx.members.size() != 0 &&
        std::find(cx.members.begin(), cx.members.end(), field.key) == cx.members.end())
      continue;
    bool ends = false;
    const std::uint32_t through = places_through(cx.places, mask, depth, field.key, ends);
    if (through == 0) {
      obj[std::string(field.key)] = simd_element_to_json(field.value);
      continue;
    }
    cx.path.emplace_back(field.key);
    if (!cx.pulled.empty()) cx.drop_under_path();
    if (ends && field.value.type() == simdjson::dom::element_type::ARRAY) {
      obj.erase(cx.path.back());
      simdjson::dom::array items = field.value.get_array().value_unsafe();
      cx.pulled.emplace_back(PulledBars{cx.path, items.size(), false, {}}, items);
    } else {
      obj[cx.path.back()] = simd_element_pulling(field.value, through, depth + 1, cx);
    }
    cx.path.pop_back();
  }
  return obj;
}

}  // namespace

std::optional<Json> parse_json_simd_below(std::string_view text, const SimdBounds& bounds) {
  simdjson::dom::element root;
  const simdjson::dom::document* document = nullptr;
  if (!simd_parse_root(text, root, &document)) return std::nullopt;
  if (!simd_document_within(*document, text.size(), bounds)) return std::nullopt;
  return simd_element_to_json(root);
}

void forget_kept_simd_parses() {
  for (KeptParse& slot : kept_parses().slots) {
    slot.held = false;
    slot.parsed = false;
    slot.text.clear();  // its room stays for the next text, as the parser's does
  }
}

std::optional<Json> parse_json_simd(std::string_view text) {
  simdjson::dom::element root;
  if (!simd_parse_root(text, root)) return std::nullopt;
  return simd_element_to_json(root);
}

std::optional<Json> parse_json_simd_members(std::string_view text, std::initializer_list<std::string_view> keys) {
  simdjson::dom::element root;
  if (!simd_parse_root(text, root)) return std::nullopt;
  if (root.type() != simdjson::dom::element_type::OBJECT) return Json(nullptr);
  Json out = Json::object();
  simdjson::dom::object members = root.get_object().value_unsafe();
  for (auto field : members) {
    if (std::find(keys.begin(), keys.end(), field.key) != keys.end())
      out[std::string(field.key)] = simd_element_to_json(field.value);
  }
  return out;
}

std::optional<Json> parse_json_simd_below_members(std::string_view text, const SimdBounds& bounds,
                                                  std::initializer_list<std::string_view> keys,
                                                  std::initializer_list<std::string_view> last_item_keys) {
  simdjson::dom::element root;
  const simdjson::dom::document* document = nullptr;
  if (!simd_parse_root(text, root, &document)) return std::nullopt;
  if (!simd_document_within(*document, text.size(), bounds)) return std::nullopt;
  if (root.type() != simdjson::dom::element_type::OBJECT) return Json(nullptr);
  Json out = Json::object();
  simdjson::dom::object members = root.get_object().value_unsafe();
  for (auto field : members) {
    if (std::find(keys.begin(), keys.end(), field.key) == keys.end()) continue;
    const bool last_item = std::find(last_item_keys.begin(), last_item_keys.end(), field.key) != last_item_keys.end();
    if (last_item && field.value.type() == simdjson::dom::element_type::ARRAY) {
      Json list = Json::array();
      simdjson::dom::array items = field.value.get_array().value_unsafe();
      const std::size_t n = items.size();
      if (n > 0) list.push_back(simd_element_to_json(items.at(n - 1).value_unsafe()));
      out[std::string(field.key)] = std::move(list);
    } else {
      out[std::string(field.key)] = simd_element_to_json(field.value);
    }
  }
  return out;
}

bool parse_json_simd_into(std::string_view text, Json& target) {
  simdjson::dom::element root;
  if (!simd_parse_root(text, root)) return false;
  simd_element_into(target, root);
  return true;
}

bool parse_json_simd_pulling_bars(std::string_view text, const std::vector<KeyPath>& places, Json& target,
                                  std::vector<PulledBars>& pulled, const BarListChoice& choose,
                                  std::initializer_list<std::string_view> members) {
  simdjson::dom::element root;
  if (!simd_parse_root(text, root)) return false;
  SimdPulling cx{places, members, {}, {}};
  target = simd_element_pulling(root, places.size() >= 32 ? ~0u : (1u << places.size()) - 1, 0, cx);
  pulled.clear();
  pulled.reserve(cx.pulled.size());
  for (auto& p : cx.pulled) pulled.push_back(std::move(p.first));
  if (choose) choose(target, pulled);
  for (std::size_t i = 0; i < pulled.size(); ++i) {
    if (choose && !pulled[i].read) continue;
    pulled[i].read = true;
    pulled[i].items = simd_raw_bars(cx.pulled[i].second);
  }
  return true;
}

}  // namespace pelmora::base
