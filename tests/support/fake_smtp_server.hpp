#pragma once
// A tiny SMTP server for tests of the mail notifier, on 127.0.0.1.
//
//   testing::FakeSmtpServer smtp;              // offers STARTTLS
//   settings.smtp_host = "127.0.0.1"; settings.smtp_port = smtp.port();
//   settings.ca_file = smtp.ca_file();         // its self-signed certificate
//   ... send ...
//   smtp.sessions()[0].data                    // the message as received
//
// - The certificate (an EC key, `CN=127.0.0.1` with the address as its
//   subject alternative name) is made when the server starts and written to
//   a temporary folder as PEM; the client verifies against it as its CA.
// - With `offer_starttls` false the server never offers STARTTLS (a client
//   that requires TLS must give up before logging in).
// - One connection at a time. Every session is recorded (one that ends with
//   QUIT before the answer to it, so the client finds it at once): the
//   commands in order, whether TLS was on when the client logged in and when
//   it sent the message, the decoded login payload, the envelope and the
//   message.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace pelmora::testing {

struct SmtpSession {
  std::vector<std::string> commands;  // upper-cased verbs, in order
  bool tls = false;                   // STARTTLS succeeded
  bool auth_under_tls = false;
  std::string auth;                   // the decoded login payload
  std::string mail_from;
  std::vector<std::string> rcpt_to;
  std::string data;                   // the message, lines joined by CRLF
  bool data_under_tls = false;
};

class FakeSmtpServer {
 public:
  explicit FakeSmtpServer(bool offer_starttls = true);
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  int port() const { return port_; }
  std::string ca_file() const { return (certs_ / "cert.pem").string(); }
  std::vector<SmtpSession> sessions() const;

 private:
  void serve();
  void handle(int fd);

  bool offer_starttls_;
  TempDir certs_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SmtpSession> sessions_;
};

}  // namespace pelmora::testing
