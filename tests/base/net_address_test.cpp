/*
 * Checks which network destinations a request may reach, from the address text up to a real fetch.
 * The first test sorts parsed addresses into kinds, and the second turns those kinds into refusals
 * under two policies and a list of allowed ranges. The fixture then sends requests through
 * http_request to a local fake server, whose request counts show whether a refused destination was
 * contacted after all.
 */
#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "base/net_address.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using pelmora::testing::FakeHttpServer;
using pelmora::testing::FakeResponse;

TEST(NetAddress, KindsOfAddresses) {
  struct Case {
    const char* ip;
    AddressKind kind;
  } cases[] = {
      {"8.8.8.8", AddressKind::public_address},
      {"127.0.0.1", AddressKind::loopback},
      {"127.200.0.9", AddressKind::loopback},
      {"::1", AddressKind::loopback},
      {"[::1]", AddressKind::loopback},
      {"::ffff:127.0.0.1", AddressKind::loopback},
      {"169.254.169.254", AddressKind::link_local},
      {"fe80::1", AddressKind::link_local},
      {"::ffff:169.254.169.254", AddressKind::link_local},
      {"64:ff9b::a9fe:a9fe", AddressKind::link_local},
      {"2002:a9fe:a9fe::1", AddressKind::link_local},
      {"10.1.2.3", AddressKind::private_network},
      {"172.16.0.1", AddressKind::private_network},
      {"172.31.255.255", AddressKind::private_network},
      {"172.32.0.1", AddressKind::public_address},
      {"192.168.1.1", AddressKind::private_network},
      {"100.64.0.1", AddressKind::private_network},
      {"fd12:3456::1", AddressKind::private_network},
      {"0.0.0.0", AddressKind::unspecified},
      {"0.1.2.3", AddressKind::unspecified},
      {"::", AddressKind::unspecified},
      {"224.0.0.1", AddressKind::reserved},
      {"255.255.255.255", AddressKind::reserved},
      {"ff02::1", AddressKind::reserved},
      {"2606:4700::1111", AddressKind::public_address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto ip = parse_ip(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(classify_address(*ip), c.kind);
  }
  // Only a complete single address parses: a name, three parts, a range with a prefix length or an
  // unclosed bracket gives nothing.
  for (const char* text : {"", "localhost", "1.2.3", "10.0.0.1/8", "::g", "[::1"}) EXPECT_FALSE(parse_ip(text)) << text;
}

TEST(NetAddress, PoliciesAndExplicitlyAllowedRanges) {
  const DestinationPolicy imports = DestinationPolicy::public_only();
  const DestinationPolicy keyed = DestinationPolicy::keyed_service();
  struct Case {
    const char* ip;
    const char* import_refusal;  // empty: reached
    const char* key_refusal;
  } cases[] = {
      {"93.184.216.34", "", ""},
      {"169.254.169.254", "169.254.169.254 is a link-local address", "169.254.169.254 is a link-local address"},
      {"0.0.0.0", "0.0.0.0 is an unspecified address", "0.0.0.0 is an unspecified address"},
      {"::", ":: is an unspecified address", ":: is an unspecified address"},
      {"::1", "::1 is a loopback address", ""},
      {"127.0.0.1", "127.0.0.1 is a loopback address", ""},
      {"10.9.8.7", "10.9.8.7 is a private address", ""},
      {"not-an-ip", "not-an-ip is not an IP address", "not-an-ip is not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // A policy answers with a reason or with nothing, and value_or turns nothing into the empty
    // string the table uses for a reached address.
    EXPECT_EQ(imports.refusal(std::string_view(c.ip)).value_or(""), c.import_refusal);
    EXPECT_EQ(keyed.refusal(std::string_view(c.ip)).value_or(""), c.key_refusal);
  }

  std::vector<std::string> bad;
  DestinationPolicy lan = DestinationPolicy::public_only();
  lan.allowed = parse_network_ranges(" 10.20.0.0/16, fd00::/8 127.0.0.1,10.0.0.0/33, nonsense ", &bad);
  EXPECT_EQ(bad, (std::vector<std::string>{"10.0.0.0/33", "nonsense"}));
  for (const char* reached : {"10.20.3.4", "fd00::5", "127.0.0.1"}) EXPECT_FALSE(lan.refusal(std::string_view(reached))) << reached;
  for (const char* refused : {"10.21.0.1", "127.0.0.2", "fe80::1", "192.168.0.1"})
    EXPECT_TRUE(lan.refusal(std::string_view(refused))) << refused;
}

// Gives each test its own fake server with one page. The proxy variables are unset because a
// proxied request would connect to the proxy instead of the address being checked.
class CheckedFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(v);
    server.set_response("/page", {200, "inside", "text/plain"});
  }
  HttpResponse fetch(const std::string& url, DestinationPolicy policy) {
    HttpRequest request;
    request.url = url;
    request.timeout_s = 5.0;
    request.headers = {{"Authorization", "Bearer sk-secret"}};
    request.destination = std::move(policy);
    return http_request(request);
  }
  pelmora::testing::EnvGuard env;
  FakeHttpServer server;
};

// Every address is checked before its connection opens: the literal one, the
// one a name resolves to, and the target of each redirect; nothing reaches a
// refused address.
TEST_F(CheckedFetch, RefusedAddressesSeeNothing) {
  // The refused URLs reuse the fake server's port, so a request that slipped past the check could
  // land on this server and show up in the count of /page.
  const std::string port = std::to_string(server.port());
  DestinationPolicy only_this_server = DestinationPolicy::public_only();
  only_this_server.allowed = parse_network_ranges("127.0.0.1");
  server.set_response("/to-loopback", {302, "", "text/plain", {{"Location", "http://127.0.0.2:" + port + "/page"}}});
  server.set_response("/to-unspecified", {302, "", "text/plain", {{"Location", "http://0.0.0.0:" + port + "/page"}}});
  struct Case {
    std::string url;
    DestinationPolicy policy;
    const char* reason;
  } cases[] = {
      {"http://169.254.169.254/latest/meta-data/", DestinationPolicy::keyed_service(), "169.254.169.254 is a link-local address"},
      {"http://0.0.0.0:" + port + "/page", DestinationPolicy::keyed_service(), "0.0.0.0 is an unspecified address"},
      {"http://10.1.2.3:" + port + "/page", DestinationPolicy::public_only(), "10.1.2.3 is a private address"},
      {"http://[::1]:" + port + "/page", DestinationPolicy::public_only(), "::1 is a loopback address"},
      {"http://localhost:" + port + "/page", DestinationPolicy::public_only(), "is a loopback address"},
      {server.base_url() + "/to-loopback", only_this_server, "127.0.0.2 is a loopback address"},
      {server.base_url() + "/to-unspecified", only_this_server, "0.0.0.0 is an unspecified address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const HttpResponse r = fetch(c.url, c.policy);
    EXPECT_FALSE(r.transport_ok);
    EXPECT_TRUE(r.destination_refused);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.error.find("destination refused: "), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
  }
  // The redirect cases do reach the server at their own paths, but none may go on to /page. The
  // two allowed fetches below then bring this count from 0 to 2.
  EXPECT_EQ(server.count("/page"), 0u);

  // Loopback stays open to a keyed service, and an allowed range to anyone.
  EXPECT_EQ(fetch(server.base_url() + "/page", DestinationPolicy::keyed_service()).body, "inside");
  EXPECT_EQ(fetch(server.base_url() + "/page", only_this_server).body, "inside");
  EXPECT_EQ(server.count("/page"), 2u);
}

}  // namespace PELMORA_UNITY_ID
