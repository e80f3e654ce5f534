/*
 * Sends real requests through http_request to a fake server and checks what the HttpResponse
 * reports. A test registers answers by path or sets a handler, builds an HttpRequest on the
 * server's base address, then reads the status, body and error, and in places the requests the
 * server recorded. transport_ok tells whether the exchange itself worked; ok() is also false for a
 * 404 that arrived properly. Beside these stand a check of url_encode and one that starts this
 * test program again as a child process to see how it exits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using pelmora::testing::FakeHttpServer;
using pelmora::testing::FakeResponse;
using pelmora::testing::RecordedRequest;

// GoogleTest builds a new fixture for each test, so registered answers and recorded requests do
// not leak from one test into the next.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the environment could take the requests away from the fake server, so these
    // variables go before a test sends anything.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(v);
  }
  pelmora::testing::EnvGuard env;
  FakeHttpServer server;
};

TEST_F(HttpClient, LargePostBodyArrivesWhole) {
  // Over 1 KiB, curl asks `Expect: 100-continue` first.
  const std::string body(5000, 'x');
  // The handler answers with the length of the body it received, so the reply itself proves that
  // 5000 bytes arrived, apart from the recorded request compared below.
  server.set_handler([](const RecordedRequest& r) {
    return FakeResponse{201, R"({"len": )" + std::to_string(r.body.size()) + "}"};
  });
  HttpRequest req;
  req.method = "POST";
  req.url = server.base_url() + "/v1/upload?x=1&y=2";
  req.headers = {{"Content-Type", "application/json"}, {"X-Token", "t"}};
  req.body = body;
  HttpResponse resp = http_request(req);
  EXPECT_TRUE(resp.ok());
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, R"({"len": 5000})");
  auto reqs = server.requests();
  // This must stop the test on a mismatch, because reqs[0] is read next. It also shows that the
  // upload was recorded as a single request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/upload");
  EXPECT_EQ(reqs[0].query, "x=1&y=2");
  EXPECT_EQ(reqs[0].header("x-token"), "t");
  EXPECT_EQ(reqs[0].body, body);
}

TEST_F(HttpClient, StatusesAndTransportFailures) {
  server.set_response("/ok", {200, "fine"});
  // The last field makes the server drop the connection without an answer. That is a transport
  // failure with an error text, but not a time-out.
  server.set_response("/gone", {0, "", "text/plain", {}, true});
  HttpRequest req;
  req.url = server.base_url() + "/ok";
  EXPECT_EQ(http_request(req).body, "fine");
  // No answer is registered for this path, so the server replies 404. The exchange worked, hence
  // transport_ok is true while ok() is false.
  req.url = server.base_url() + "/missing";
  HttpResponse r404 = http_request(req);
  EXPECT_TRUE(r404.transport_ok);
  EXPECT_FALSE(r404.ok());
  EXPECT_EQ(r404.status, 404);
  req.url = server.base_url() + "/gone";
  HttpResponse dropped = http_request(req);
  EXPECT_FALSE(dropped.transport_ok);
  EXPECT_FALSE(dropped.error.empty());
  EXPECT_FALSE(dropped.timed_out);
  EXPECT_EQ(server.count("/ok"), 1u);
  // A peer that never answers: the exchange ends at its time-out, marked so.
  server.set_response("/hang", FakeResponse{200, "", "text/plain", {}, false, true});
  req.url = server.base_url() + "/hang";
  // The request object is reused, so the short time-out is set just before the one call that has
  // to run into it.
  req.timeout_s = 0.5;
  HttpResponse hung = http_request(req);
  EXPECT_FALSE(hung.transport_ok);
  EXPECT_TRUE(hung.timed_out);
}

TEST_F(HttpClient, BodyLongerThanTheCapFailsTheExchange) {
  server.set_response("/big", FakeResponse{200, std::string(10000, 'x')});
  HttpRequest req;
  req.url = server.base_url() + "/big";
  req.max_body_bytes = 4096;
  HttpResponse capped = http_request(req);
  EXPECT_FALSE(capped.ok());
  // Without cut_at_limit, a body over the cap fails the exchange and the part already received is
  // not handed out.
  EXPECT_TRUE(capped.body.empty());
  EXPECT_EQ(capped.error, "response body longer than 4096 bytes");
  // The cap is inclusive: 10000 bytes pass a cap of 10000.
  req.max_body_bytes = 10000;
  HttpResponse whole = http_request(req);
  EXPECT_TRUE(whole.ok());
  EXPECT_EQ(whole.body.size(), 10000u);
  EXPECT_GT(whole.head_seconds, 0.0);
}

TEST_F(HttpClient, BodyCutAtTheCapWhenAsked) {
  server.set_response("/big", FakeResponse{200, std::string(5'000'000, 'x')});
  HttpRequest req;
  req.url = server.base_url() + "/big";
  req.max_body_bytes = 4096;
  // This turns the same overrun into a success: the body is exactly the first 4096 bytes, and
  // truncated tells the caller that more existed.
  req.cut_at_limit = true;
  HttpResponse cut = http_request(req);
  EXPECT_TRUE(cut.ok());
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.body, std::string(4096, 'x'));
}

TEST_F(HttpClient, AStreamedBodyGoesToTheReceiverWithinTheCap) {
  server.set_response("/big", FakeResponse{200, std::string(300'000, 'y')});
  HttpRequest req;
  req.url = server.base_url() + "/big";
  std::size_t received = 0;
  // The receiver gets the body in pieces of no fixed size, so the test adds up their lengths.
  // Returning true asks for more, and the response's own body stays empty.
  req.body_sink = [&](std::string_view chunk) {
    received += chunk.size();
    return true;
  };
  HttpResponse whole = http_request(req);
  EXPECT_TRUE(whole.ok());
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(received, 300'000u);
  // The cap counts streamed bytes too; a receiver that says no ends it.
  req.max_body_bytes = 4096;
  EXPECT_EQ(http_request(req).error, "response body longer than 4096 bytes");
  // The 4096 cap from the step before is taken off, so that the error can come from the receiver
  // and not from the cap.
  req.max_body_bytes = 0;
  req.body_sink = [](std::string_view) { return false; };
  const HttpResponse refused = http_request(req);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error, "body refused by the receiver");
}

TEST_F(HttpClient, OnlyHttpAndHttpsAreSpokenAlsoOnRedirects) {
  const std::string base = server.base_url();
  // The Location is a bare path, which is resolved against the address just asked; final_url
  // therefore holds the full address of "/end".
  server.set_response("/hop", FakeResponse{302, "", "text/plain", {{"Location", "/end"}}});
  server.set_response("/end", FakeResponse{200, "done"});
  HttpRequest req;
  req.url = base + "/hop";
  HttpResponse followed = http_request(req);
  EXPECT_EQ(followed.body, "done");
  EXPECT_EQ(followed.final_url, base + "/end");
  // The first address is plain http each time, so checking the scheme of the request alone would
  // not be enough: the target of the redirect has to be checked as well.
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "dict://127.0.0.1/x"}) {
    SCOPED_TRACE(target);
    server.set_response("/away", FakeResponse{302, "", "text/plain", {{"Location", target}}});
    req.url = base + "/away";
    HttpResponse refused = http_request(req);
    EXPECT_FALSE(refused.transport_ok);
    EXPECT_TRUE(refused.body.empty());
    EXPECT_EQ(refused.error, "redirect to a scheme other than http/https refused");
  }
  req.url = "file:///etc/passwd";
  HttpResponse direct = http_request(req);
  EXPECT_FALSE(direct.transport_ok);
  EXPECT_TRUE(direct.body.empty());
  // The text differs from the redirect's, so a caller can tell a bad starting address from a bad
  // hop.
  EXPECT_EQ(direct.error, "only http and https addresses are fetched");
}

TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url_encode("GC=F"), "GC%3DF");
  EXPECT_EQ(url_encode("a-b_c.d~e"), "a-b_c.d~e");
  // A space becomes "%20" and not "+".
  EXPECT_EQ(url_encode("x/y z?&"), "x%2Fy%20z%3F%26");
  // A lone 0xE9 is not valid UTF-8; encoding works byte by byte and does not need whole
  // characters.
  EXPECT_EQ(url_encode("\xE9"), "%E9");
}
}  // namespace PELMORA_UNITY_ID

namespace PELMORA_UNITY_ID {

TEST_F(HttpClient, TheResponseHeadersAreReadByAnyCase) {
  FakeResponse answer{503, "{}"};
  // The blanks around the value are there on purpose: reading the header has to give a bare "7".
  answer.headers.emplace_back("Retry-After", " 7 ");
  server.set_response("/busy", answer);
  HttpRequest req;
  req.url = server.base_url() + "/busy";
  const HttpResponse resp = http_request(req);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.header("retry-after"), "7");
  EXPECT_EQ(resp.header("RETRY-AFTER"), "7");
  // An absent header reads as an empty string, so this call alone cannot tell it from a header
  // sent with no value.
  EXPECT_EQ(resp.header("x-missing"), "");
}

}  // namespace PELMORA_UNITY_ID

namespace PELMORA_UNITY_ID {

// Workers still inside a request and a random draw when the process exits
// (a quote fetch and a macro refresh do that): the exit frees nothing they
// use, so the process ends with status 0 every time. The test program runs
// itself as that process, many times over: the exit races the workers.
TEST(SharedLibraries, WorkersStillRunningWhenTheProcessExitsEndItCleanly) {
  constexpr const char* kExitingChild = "PELMORA_TEST_EXIT_UNDER_WORKERS";
  // The same test body plays both parts. In the child the variable is set, so it takes this branch
  // and never reaches the code that starts more children.
  if (pelmora::base::env_is_one(kExitingChild)) {
    std::thread([] {
      for (;;) {
        HttpRequest req;
        req.url = "http://127.0.0.1:9/quote";  // the discard port: refused at once
        req.timeout_s = 1.0;
        (void)http_request(req);
      }
    }).detach();
    std::thread([] {
      for (;;) (void)random_uuid4();
    }).detach();
    // std::exit runs the exit handlers and destroys static objects while both detached threads go
    // on. _exit would skip that work, and with it the race under test.
    std::exit(0);
  }
  std::error_code ec;
  // The link leads to the running test binary, wherever it was built or started from.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec);
  EnvMap env = current_environment();
  env[kExitingChild] = "1";
  SpawnOptions o;
  // The options hold only a pointer, so env must outlive the runs below.
  o.env = &env;
  o.out = Stdio::null();
  o.err = Stdio::pipe();
  o.timeout = 60;
  constexpr int kRuns = 40;
  int clean = 0;
  std::string failures;
  for (int i = 0; i < kRuns; ++i) {
    // The filter has to match this test's name. If one is renamed without the other, the child
    // selects no test and can exit with 0 without having raced at all.
    const auto r = run({self, "--gtest_filter=SharedLibraries.WorkersStillRunningWhenTheProcessExitsEndItCleanly"}, o);
    // A failed run does not end the loop; its exit code and the start of its error output are
    // gathered for the final message.
    if (r.returncode == 0) ++clean;
    else failures += "exit " + std::to_string(r.returncode) + ": " + r.err.substr(0, 200) + "\n";
  }
  EXPECT_EQ(clean, kRuns) << failures;
}

}  // namespace PELMORA_UNITY_ID
