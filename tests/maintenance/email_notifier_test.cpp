// The mail notifier against a fake SMTP server on loopback: delivery only
// over verified STARTTLS, the queue for every mail that was not sent, the
// rate limit, and the formatted mails.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/text.hpp"
#include "maintenance/email_notifier.hpp"
#include "support/fake_smtp_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Each fixture test builds an EmailNotifier from settings made by hand and a queue file in its own
// temporary folder, then looks at the sessions the fake server recorded and the JSON lines added
// to the queue. A mail that goes out shows up as a session; one that fails leaves a line, unless
// it has no recipient at all. The probe test at the end instead uses the process-wide notifier, so
// it sets the environment before first touching it. The password is a fixed, recognisable text
// that can be searched for in both places.
constexpr const char* kPassword = "s3cret-Pass!word";

// Line breaks go first because EVP_DecodeBlock does not accept them inside the data. It also
// counts padding as zero bytes: the 22-byte HTML body becomes 32 characters ending in two padding
// signs and decodes to 24 bytes, so the two trailing zeros are dropped. This suits text only,
// since real trailing zero bytes would be lost as well.
std::string decode_base64_lines(const std::string& text) {
  std::string joined;
  for (char c : text)
    if (c != '\r' && c != '\n') joined += c;
  // Decoding gives 3 bytes for every 4 characters, so a buffer as long as the input is large
  // enough.
  std::string out(joined.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(joined.data()), static_cast<int>(joined.size()));
  // A negative result means the input was not valid base64; the caller then gets an empty string
  // and its comparison fails.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

class EmailNotifierTest : public ::testing::Test {
 protected:
  // A complete working setup that trusts the given server's own certificate. Tests start from it
  // and change just the field they are about.
  EmailSettings settings_for(const testing::FakeSmtpServer& smtp) const {
    EmailSettings s;
    s.smtp_host = "127.0.0.1";
    s.smtp_port = smtp.port();
    s.smtp_user = "bot@example.org";
    s.smtp_pass = kPassword;
    s.smtp_from = "bot@example.org";
    s.default_recipients = "desk@example.org";
    s.ca_file = smtp.ca_file();
    return s;
  }
  fs::path queue() const { return tmp / "data/notify/email_queue.ndjson"; }
  // A queue that was never created reads as empty, and the empty piece after the last newline is
  // skipped, so the size equals the number of queued mails.
  std::vector<std::string> queued_lines() const {
    std::vector<std::string> out;
    if (!fs::exists(queue())) return out;
    for (const auto& l : base::split(testing::read_file(queue()), '\n'))
      if (!l.empty()) out.push_back(l);
    return out;
  }
  testing::TempDir tmp;
};

TEST_F(EmailNotifierTest, DeliversOverStartTlsWithItsHtmlPart) {
  testing::FakeSmtpServer smtp;
  EmailNotifier n(settings_for(smtp), queue());
  ASSERT_TRUE(n.send("ops@example.org, desk@example.org", "Hello 金价", "<p>gold &amp; more</p>"));
  const auto sessions = smtp.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  EXPECT_TRUE(s.tls);
  EXPECT_TRUE(s.auth_under_tls);
  EXPECT_NE(s.auth.find(kPassword), std::string::npos);
  EXPECT_TRUE(s.data_under_tls);
  EXPECT_EQ(s.mail_from, "bot@example.org");
  // The comma-separated list becomes one envelope recipient per address, while the To header below
  // keeps both on one line.
  EXPECT_EQ(s.rcpt_to, (std::vector<std::string>{"ops@example.org", "desk@example.org"}));
  EXPECT_NE(s.data.find("To: ops@example.org, desk@example.org\r\n"), std::string::npos);
  EXPECT_NE(s.data.find("Content-Type: multipart/alternative;"), std::string::npos);
  // The subject holds non-ASCII characters, so it has to travel as an encoded word in the header.
  EXPECT_NE(s.data.find("Subject: =?utf-8?b?" + std::string("W1BlbG1vcmFdIEhlbGxvIOmHkeS7tw==") + "?="),
            std::string::npos)
      << s.data;
  const auto part = s.data.find("Content-Type: text/html; charset=\"utf-8\"");
  ASSERT_NE(part, std::string::npos);
  // The first blank line after the part's header ends its headers, and the 4 skips those two line
  // breaks. The base64 alphabet has no hyphen, so the next double hyphen must be the part
  // boundary.
  const auto body_at = s.data.find("\r\n\r\n", part) + 4;
  const auto body_end = s.data.find("--", body_at);
  EXPECT_EQ(decode_base64_lines(s.data.substr(body_at, body_end - body_at)), "<p>gold &amp; more</p>");
  EXPECT_TRUE(queued_lines().empty());
}

TEST_F(EmailNotifierTest, NeverSendsWithoutVerifiedTlsAndQueuesInstead) {
  struct Case {
    const char* name;
    bool offer_starttls;
    bool trust_certificate;
  } cases[] = {{"no STARTTLS offered", false, true}, {"certificate not trusted", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second server exists only to lend its certificate to the untrusted case; no mail is
    // addressed to it.
    testing::FakeSmtpServer smtp(c.offer_starttls), stranger;
    EmailSettings s = settings_for(smtp);
    // Another server's certificate as the only CA: the fake's does not verify.
    if (!c.trust_certificate) s.ca_file = stranger.ca_file();
    EmailNotifier n(s, queue());
    EXPECT_FALSE(n.send("", "Alert", "<b>x</b>"));
    // Whatever session was opened must end before credentials, sender or content are handed over.
    for (const auto& session : smtp.sessions()) {
      EXPECT_TRUE(session.auth.empty());
      EXPECT_TRUE(session.data.empty());
      EXPECT_TRUE(session.mail_from.empty());
    }
  }
  const auto lines = queued_lines();
  // Both cases write to the same queue file, one line each, so the second failure appends and does
  // not overwrite the first.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    const Json q = Json::parse(l);
    std::vector<std::string> keys;
    for (auto it = q.begin(); it != q.end(); ++it) keys.push_back(it.key());
    // The comparison includes the order, which is not alphabetical, so the keys must stay in the
    // order they were written.
    EXPECT_EQ(keys, (std::vector<std::string>{"to", "subject", "body", "queued_at"}));
    // The mails were sent with an empty recipient, so the queue holds the default address already
    // filled in.
    EXPECT_EQ(q["to"], "desk@example.org");
    EXPECT_EQ(q["subject"], "Alert");
  }
  EXPECT_EQ(testing::read_file(queue()).find(kPassword), std::string::npos);
}

TEST_F(EmailNotifierTest, QueuesWhenNotConfiguredAndNothingWithoutRecipients) {
  EmailSettings s;
  s.smtp_user = "bot@example.org";
  s.default_recipients = "";
  EmailNotifier n(s, queue());
  // With neither a given nor a default recipient there is nobody to deliver to later, so not even
  // the queue file is created.
  EXPECT_FALSE(n.send("", "Nobody", "<p/>"));
  EXPECT_FALSE(fs::exists(queue()));
  // An explicit recipient is enough to queue the mail, although the missing password prevents
  // sending it.
  EXPECT_FALSE(n.send("a@example.org", "No password", "<p/>"));
  ASSERT_EQ(queued_lines().size(), 1u);
  EXPECT_EQ(Json::parse(queued_lines()[0])["to"], "a@example.org");
}

TEST_F(EmailNotifierTest, RateLimitQueuesTheMailsOverItUntilAMinutePassed) {
  testing::ClockGuard clock;
  testing::FakeSmtpServer smtp;
  EmailSettings s = settings_for(smtp);
  s.rate_limit_per_minute = 2;
  EmailNotifier n(s, queue());
  EXPECT_TRUE(n.send("", "one", "<p/>"));
  clock.clock().advance(10.0);
  EXPECT_TRUE(n.send("", "two", "<p/>"));
  EXPECT_FALSE(n.send("", "three", "<p/>"));
  // At 60 s the first mail has left the window and only the second, 50 s old, still counts, so one
  // of the two places is free. The queued third mail took no place, otherwise the fourth would be
  // refused.
  clock.clock().advance(50.0);  // 60 s after the first
  EXPECT_TRUE(n.send("", "four", "<p/>"));
  // One, two and four make three sessions: a later successful send does not deliver the queued
  // third mail.
  EXPECT_EQ(smtp.sessions().size(), 3u);
  ASSERT_EQ(queued_lines().size(), 1u);
  EXPECT_EQ(Json::parse(queued_lines()[0])["subject"], "three");
}

TEST_F(EmailNotifierTest, FormattedMailsShowSignedAmountsAndPercentages) {
  const std::string trade = trade_alert_html("BUY", "XAUUSD", 0.05, 2345.5, 2340, 2355, 0.0, "sig-1");
  // Zero is styled as profit and carries a plus sign; only the negative amount below gets the loss
  // class.
  EXPECT_NE(trade.find("<div class=\"value profit\">+0.00</div>"), std::string::npos) << trade;
  EXPECT_NE(trade.find(".profit{color:#16a34a;}"), std::string::npos);
  EXPECT_NE(trade.find("SL: 2340.00 | TP: 2355.00 | Signal: sig-1"), std::string::npos);
  EXPECT_NE(trade.find(">0.05<"), std::string::npos);
  EXPECT_NE(trade_alert_html("SELL", "XAUUSD", 1, 1, 1, 1, -3.2, "").find("<div class=\"value loss\">-3.20</div>"),
            std::string::npos);

  const std::string daily =
      daily_summary_html("2026-12-14", Json{{"net_pnl", 12.5}, {"total_trades", 4}, {"win_rate", 0.555}, {"drawdown_pct", 1.25}});
  // The win rate is a fraction: 0.555 becomes 55.5 and is shown rounded as 56%.
  EXPECT_NE(daily.find("<div class=\"value\">56%</div>"), std::string::npos) << daily;
  EXPECT_NE(daily.find("<div class=\"value profit\">+12.50</div>"), std::string::npos);
  EXPECT_NE(daily.find("<div class=\"value\">4</div>"), std::string::npos);
  EXPECT_NE(daily.find("<h1>Daily Summary — 2026-12-14</h1>"), std::string::npos);

  const std::string risk = risk_alert_html("DRAWDOWN", Json{{"level", "8%"}, {"limit", 5}});
  // Entries keep their order, and text values appear without JSON quotes while numbers print as
  // they are.
  EXPECT_NE(risk.find("<div class=\"alert\"><strong>level</strong>: 8%</div><div class=\"alert\"><strong>limit</strong>: 5</div>"),
            std::string::npos);

  // The formatted mails go to the default recipients with their subjects.
  EmailSettings s;
  // No credentials are set, so each send returns false and its subject can be read from the queue
  // without a server.
  s.default_recipients = "desk@example.org";
  EmailNotifier n(s, queue());
  EXPECT_FALSE(n.send_trade_alert("BUY", "XAUUSD", 0.05, 2345.5, 2340, 2355));
  EXPECT_FALSE(n.send_daily_summary("2026-12-14", Json{{"net_pnl", -1}}));
  EXPECT_FALSE(n.send_risk_alert("DRAWDOWN", Json::object()));
  const auto lines = queued_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The profit argument was left out of the call, so the subject shows it as +0.00.
  EXPECT_EQ(Json::parse(lines[0])["subject"], "BUY XAUUSD @ 2345.50 +0.00");
  EXPECT_EQ(Json::parse(lines[1])["subject"], "Daily Summary 2026-12-14 | P&L: -1.00");
  EXPECT_EQ(Json::parse(lines[2])["subject"], "RISK: DRAWDOWN");
}

// The process-wide notifier reads its settings once; this is the one test of
// this program that uses it.
TEST(EmailProbe, ShowsTheSettingsAndCountsQueuedMails) {
  testing::AppDirFixture fx;
  fx.env().set("SMTP_USER", "bot@example.org").unset("SMTP_PASS").set("SMTP_HOST", "mail.example.org");
  fx.env().set("NOTIFY_EMAIL_TO", "desk@example.org");
  // The sender shown is the SMTP user's address. The status is CONFIGURED although the password is
  // unset, while the sends below still fail and are queued.
  EXPECT_EQ(email_health_probe(), (Json{{"status", "CONFIGURED"},
                                        {"smtp_host", "mail.example.org"},
                                        {"from", "bot@example.org"},
                                        {"recipients", "desk@example.org"},
                                        {"queued_emails", 0}}));
  EXPECT_FALSE(email_notifier().send("", "one", "<p/>"));
  EXPECT_FALSE(email_notifier().send("", "two", "<p/>"));
  // The count follows the queue file, from 0 before the two failed sends to 2 after them.
  EXPECT_EQ(email_health_probe()["queued_emails"], 2);
  EXPECT_EQ(email_notifier().queue_file(), fx.app_dir() / "data/notify/email_queue.ndjson");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
