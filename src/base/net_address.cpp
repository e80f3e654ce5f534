/*
 * Turns address text into 16 bytes, sorts those bytes into a kind, and decides whether a policy
 * refuses them. IPv4 is held in mapped form from parsing onward, so one byte layout serves
 * classification, range matching and printing. A refusal check looks at the allowed ranges first
 * and only then classifies the address and searches the refused kinds. Bad text comes back as an
 * absent value, or as a refusal reason, and no state is kept between calls.
 */
#include "base/net_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace pelmora::base {

namespace {

// Compares only as many bytes as `head` holds, so `head` must not be longer than the 16 bytes of
// an address.
bool net_starts_with(const IpBytes& ip, std::initializer_list<std::uint8_t> head) {
  return std::equal(head.begin(), head.end(), ip.begin());
}

bool net_is_mapped_v4(const IpBytes& ip) {
  return net_starts_with(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF});
}

IpBytes net_mapped_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IpBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

// The IPv4 address an IPv6 one carries and delivers to: compatible
// (::a.b.c.d), NAT64 (64:ff9b::/96) and 6to4 (2002::/16).
std::optional<IpBytes> net_embedded_v4(const IpBytes& ip) {
  // Twelve zero bytes also match :: and ::1, so classify_address has to test those two before it
  // calls this.
  const bool compatible = net_starts_with(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const bool nat64 = net_starts_with(ip, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0});
  if (compatible || nat64) return net_mapped_v4(ip[12], ip[13], ip[14], ip[15]);
  if (net_starts_with(ip, {0x20, 0x02})) return net_mapped_v4(ip[2], ip[3], ip[4], ip[5]);
  return std::nullopt;
}

// Two bytes are enough because no range tested here has a prefix longer than 16 bits.
AddressKind net_classify_v4(std::uint8_t a, std::uint8_t b) {
  if (a == 0) return AddressKind::unspecified;
  if (a == 127) return AddressKind::loopback;
  if (a == 169 && b == 254) return AddressKind::link_local;
  // The second-byte limits come from the prefix lengths: 172.16/12 fixes the top four bits of that
  // byte, giving 16 to 31, and 100.64/10 fixes the top two, giving 64 to 127.
  if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127))
    return AddressKind::private_network;
  if (a >= 224) return AddressKind::reserved;
  return AddressKind::public_address;
}

std::string net_ip_text(const IpBytes& ip) {
  char out[INET6_ADDRSTRLEN] = {0};
  if (net_is_mapped_v4(ip)) {
    inet_ntop(AF_INET, ip.data() + 12, out, sizeof out);
  } else {
    inet_ntop(AF_INET6, ip.data(), out, sizeof out);
  }
  return out;
}

std::string_view net_article_for(AddressKind kind) {
  return kind == AddressKind::unspecified ? "an " : "a ";
}

}  // namespace

std::string_view to_text(AddressKind kind) {
  switch (kind) {
    case AddressKind::public_address: return "public";
    case AddressKind::loopback: return "loopback";
    case AddressKind::link_local: return "link-local";
    case AddressKind::private_network: return "private";
    case AddressKind::unspecified: return "unspecified";
    case AddressKind::reserved: return "reserved";
  }
  return "reserved";
}

std::optional<IpBytes> parse_ip(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string z(text);
  IpBytes ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    // `s_addr` is in network byte order, so its bytes in memory are already a, b, c, d on any
    // host.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
    return net_mapped_v4(b[0], b[1], b[2], b[3]);
  }
  if (inet_pton(AF_INET6, z.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

AddressKind classify_address(const IpBytes& ip) {
  if (net_is_mapped_v4(ip)) return net_classify_v4(ip[12], ip[13]);
  static constexpr IpBytes kZero{};
  if (ip == kZero) return AddressKind::unspecified;
  IpBytes one{};
  one[15] = 1;
  if (ip == one) return AddressKind::loopback;
  if (auto v4 = net_embedded_v4(ip)) return net_classify_v4((*v4)[12], (*v4)[13]);
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
  if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) return AddressKind::link_local;
  if ((ip[0] & 0xFE) == 0xFC || (ip[0] == 0xFE && (ip[1] & 0xC0) == 0xC0)) return AddressKind::private_network;
  if (ip[0] == 0xFF) return AddressKind::reserved;
  return AddressKind::public_address;
}

bool NetworkRange::contains(const IpBytes& ip) const {
  int left = bits;
  for (std::size_t i = 0; i < ip.size() && left > 0; ++i, left -= 8) {
    const std::uint8_t mask = left >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - left));
    if ((ip[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

std::optional<NetworkRange> parse_network_range(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<IpBytes> ip = parse_ip(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const int width = net_is_mapped_v4(*ip) ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The `end` test refuses trailing characters, such as "8x", which from_chars alone would
    // accept as 8.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || bits < 0 || bits > width)
      return std::nullopt;
  }
  // Shifts an IPv4 length past the 96 mapped bits: /8 becomes 8 + 96 = 104, while an IPv6 length
  // stays as it is.
  return NetworkRange{*ip, bits + (128 - width)};
}

std::vector<NetworkRange> parse_network_ranges(std::string_view text, std::vector<std::string>* bad) {
  std::vector<NetworkRange> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // With no separator left the search gives npos, and the minimum turns that into the end of the
    // text; neighbouring separators give empty entries, which are skipped.
    const std::size_t end = std::min(text.find_first_of(", \t\r\n", i), text.size());
    const std::string_view entry = text.substr(i, end - i);
    if (!entry.empty()) {
      if (auto range = parse_network_range(entry)) {
        out.push_back(*range);
      } else if (bad) {
        bad->emplace_back(entry);
      }
    }
    i = end + 1;
  }
  return out;
}

DestinationPolicy DestinationPolicy::public_only() {
  // Names every kind except public_address; a kind added to the enum is let through until it is
  // listed here.
  return DestinationPolicy{{AddressKind::loopback, AddressKind::link_local, AddressKind::private_network,
                            AddressKind::unspecified, AddressKind::reserved},
                           {}};
}

DestinationPolicy DestinationPolicy::keyed_service() {
  return DestinationPolicy{{AddressKind::link_local, AddressKind::unspecified}, {}};
}

std::optional<std::string> DestinationPolicy::refusal(const IpBytes& ip) const {
  for (const NetworkRange& range : allowed)
    if (range.contains(ip)) return std::nullopt;
  const AddressKind kind = classify_address(ip);
  if (std::find(refused.begin(), refused.end(), kind) == refused.end()) return std::nullopt;
  return net_ip_text(ip) + " is " + std::string(net_article_for(kind)) + std::string(to_text(kind)) + " address";
}

std::optional<std::string> DestinationPolicy::refusal(std::string_view ip_text_in) const {
  const std::optional<IpBytes> ip = parse_ip(ip_text_in);
  if (!ip) return std::string(ip_text_in) + " is not an IP address";
  return refusal(*ip);
}

}  // namespace pelmora::base
