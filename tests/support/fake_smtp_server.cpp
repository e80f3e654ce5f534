/*
 * Plays the server side of SMTP sessions for tests, in plain text or over TLS after STARTTLS. A
 * background thread accepts one client at a time, answers each command as it arrives and gathers
 * what it learned in a local session. That session joins the shared list under the mutex when the
 * conversation ends, which is when tests can see it. The certificate and TLS context are built
 * before the thread starts and freed after it is joined, since a running session may need them.
 */
#include "support/fake_smtp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace pelmora::testing {

namespace {

// Returns an empty string for invalid input. The decoder's length includes padding: "AGEAYg=="
// yields 6, and the two '=' signs bring it down to the real 4 bytes.
std::string base64_decode(const std::string& in) {
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here. The "hash" key identifier is computed from
  // the subject's public key, so the key must be set on the certificate before its extensions are
  // added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  // X509_add_ext stores a copy, so the local extension still has to be freed; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
void make_certificate(const fs::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation");
  X509* cert = X509_new();
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject makes it self-signed. Together with CA:TRUE and keyCertSign, that lets
  // a client load the same file as its CA.
  X509_set_issuer_name(cert, name);
  add_ext(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // Clients that connect by address check it against an IP entry here rather than a DNS name.
  add_ext(cert, NID_subject_alt_name, "IP:127.0.0.1");
  add_ext(cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing");
  FILE* f = std::fopen((dir / "cert.pem").c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen((dir / "key.pem").c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// One connection's line I/O, plain or over TLS.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // Ends TLS while the socket is still open: the object dies when handle() returns, and serve()
  // closes the descriptor after that.
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  bool start_tls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    // Drops plain text that arrived ahead of the handshake, so it cannot be read as commands sent
    // under TLS.
    buf_.clear();
    return SSL_accept(ssl_) == 1;
  }
  bool tls() const { return ssl_ != nullptr; }
  bool write(const std::string& s) {
    if (ssl_) return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    std::size_t sent = 0;
    while (sent < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One line without its CRLF; false when the peer is gone.
  bool read_line(std::string& line) {
    for (;;) {
      // Buffered lines go first: if one read brings "A\r\nB\r\n", the next call returns "B"
      // without touching the socket.
      const auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        line = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return true;
      }
      char tmp[4096];
      const int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
      // Covers a closed peer, an error and the receive timeout alike, so a stalled client ends its
      // session.
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

std::string upper_verb(const std::string& line) {
  std::string verb = line.substr(0, line.find(' '));
  // These two commands have a space inside their name, so they are cut at the colon: "MAIL
  // FROM:<a@b>" gives "MAIL FROM", while "EHLO host" gives "EHLO".
  if (verb.rfind("MAIL", 0) == 0 || verb.rfind("RCPT", 0) == 0) verb = line.substr(0, line.find(':'));
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
  return verb;
}

// Takes the text between the angle brackets, leaving out any parameters after them; without both
// brackets the whole line is returned.
std::string address_of(const std::string& line) {
  const auto a = line.find('<'), b = line.find('>');
  return a == std::string::npos || b == std::string::npos ? line : line.substr(a + 1, b - a - 1);
}

}  // namespace

FakeSmtpServer::FakeSmtpServer(bool offer_starttls) : offer_starttls_(offer_starttls) {
  make_certificate(certs_.path());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_file(ctx, ca_file().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (certs_.path() / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("FakeSmtpServer: TLS context");
  ssl_ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("FakeSmtpServer: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("FakeSmtpServer: pipe");
  thread_ = std::thread([this] { serve(); });
}

// Wakes and joins the thread before releasing anything, because serve() polls these descriptors
// and handle() uses the TLS context.
FakeSmtpServer::~FakeSmtpServer() {
  char b = 'x';
  (void)!::write(wake_pipe_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<SmtpSession> FakeSmtpServer::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

void FakeSmtpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void FakeSmtpServer::handle(int fd) {
  Conn c(fd);
  SmtpSession s;
  bool recorded = false;
  auto record = [&] {
    std::lock_guard lock(mu_);
    sessions_.push_back(s);
  };
  c.write("220 fake.smtp ESMTP ready\r\n");
  std::string line;
  while (c.read_line(line)) {
    const std::string verb = upper_verb(line);
    s.commands.push_back(verb);
    if (verb == "EHLO" || verb == "HELO") {
      std::string reply = "250-fake.smtp\r\n";
      // Offered only before TLS is on. In a multi-line reply "250-" marks a line with more to
      // follow and "250 " the last one.
      if (offer_starttls_ && !c.tls()) reply += "250-STARTTLS\r\n";
      reply += "250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";
      c.write(reply);
    } else if (verb == "STARTTLS") {
      // This answer must go out unencrypted, since the client begins its handshake only after
      // reading it.
      c.write("220 go ahead\r\n");
      if (!c.start_tls(static_cast<SSL_CTX*>(ssl_ctx_))) break;
      s.tls = true;
    } else if (verb == "AUTH") {
      std::string payload;
      // Starting at index 5 skips the space after AUTH. In "AUTH PLAIN AGEA" the next space is at
      // 10 and the payload starts at 11; with no initial payload, a 334 reply asks for it.
      const auto sp = line.find(' ', 5);
      if (sp != std::string::npos) {
        payload = line.substr(sp + 1);
      } else {
        c.write("334 \r\n");
        if (!c.read_line(payload)) break;
      }
      // Any login is accepted; tests judge the decoded payload instead.
      s.auth = base64_decode(payload);
      s.auth_under_tls = c.tls();
      c.write("235 accepted\r\n");
    } else if (verb == "MAIL FROM") {
      s.mail_from = address_of(line);
      c.write("250 ok\r\n");
    } else if (verb == "RCPT TO") {
      s.rcpt_to.push_back(address_of(line));
      c.write("250 ok\r\n");
    } else if (verb == "DATA") {
      c.write("354 end with .\r\n");
      // Clients double a dot that starts a line, so "..x" is stored as ".x", and a lone "." ends
      // the message.
      std::string body;
      while (c.read_line(line) && line != ".") body += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
      s.data = body;
      s.data_under_tls = c.tls();
      c.write("250 queued\r\n");
    } else if (verb == "QUIT") {
      // Recorded before the answer: a client that has its answer finds its
      // session in the list.
      record();
      recorded = true;
      c.write("221 bye\r\n");
      break;
    } else {
      // Other commands, such as NOOP, are accepted and appear in the command list but change
      // nothing else in the session.
      c.write("250 ok\r\n");
    }
  }
  // Catches sessions that ended without QUIT, such as a client that leaves after a failed
  // handshake; the flag prevents a second entry.
  if (!recorded) record();
}

}  // namespace pelmora::testing
