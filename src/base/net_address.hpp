#pragma once
// Where an outbound request may go. Sorts an IP address (IPv4 or IPv6; an
// IPv6 address that carries an IPv4 one, mapped, compatible, NAT64 or 6to4,
// counts as that IPv4 address) into the kinds that decide whether an
// address someone else supplied may be reached, and holds the policy a
// request carries: the kinds it refuses and the ranges a setting allowed
// explicitly. The HTTP client applies the policy to every address it is
// about to connect to, after name resolution and again for every redirect,
// before anything is sent (see http_client.hpp). Nothing here throws for
// bad input: text that is not an address is refused.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::base {

enum class AddressKind {
  public_address,   // anything below does not apply
  loopback,         // 127.0.0.0/8, ::1
  link_local,       // 169.254.0.0/16 (cloud metadata services live here), fe80::/10
  private_network,  // 10/8, 172.16/12, 192.168/16, 100.64/10 (shared), fc00::/7, fec0::/10
  unspecified,      // 0.0.0.0/8, :: (a connection to it reaches this machine)
  reserved,         // multicast, 240.0.0.0/4, broadcast, ff00::/8
};

// "public", "loopback", "link-local", "private", "unspecified", "reserved".
std::string_view to_text(AddressKind kind);

// An address as 16 bytes, IPv4 addresses in their mapped form ::ffff:a.b.c.d.
using IpBytes = std::array<std::uint8_t, 16>;

// The address written as text ("10.1.2.3", "::1", "[fe80::1]"); absent when
// the text is not a numeric address.
std::optional<IpBytes> parse_ip(std::string_view text);

AddressKind classify_address(const IpBytes& ip);

// A network "10.0.0.0/8", "fd00::/8", or one address "192.168.1.20".
struct NetworkRange {
  IpBytes prefix{};
  int bits = 0;  // of the 16-byte form (an IPv4 /8 is 104)
  bool contains(const IpBytes& ip) const;
};

// Absent when the text is not a network (bad address, prefix length out of
// range).
std::optional<NetworkRange> parse_network_range(std::string_view text);

// The ranges of a setting's value: entries separated by commas or white
// space. A malformed entry is named in `bad` and left out.
std::vector<NetworkRange> parse_network_ranges(std::string_view text, std::vector<std::string>* bad = nullptr);

struct DestinationPolicy {
  std::vector<AddressKind> refused;   // kinds never reached
  std::vector<NetworkRange> allowed;  // reached whatever their kind

  // For a page a user pastes to import: only public addresses.
  static DestinationPolicy public_only();
  // For a service that receives a key (a model provider): never a link-local
  // or unspecified address; loopback and private ones serve local servers.
  static DestinationPolicy keyed_service();

  // Why `ip` must not be reached ("169.254.169.254 is a link-local
  // address"); absent when it may be.
  std::optional<std::string> refusal(const IpBytes& ip) const;
  // The same for an address in text; text that is no address is refused.
  std::optional<std::string> refusal(std::string_view ip_text) const;
};

}  // namespace pelmora::base
