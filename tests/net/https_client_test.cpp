// The HTTP client against a TLS server whose certificate only the bundle in
// KIVANDOR_CA_FILE vouches for.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <thread>

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "net/http_client.h"
#include "net_test_util.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;

// PEM texts of a certificate and its private key, in the form TlsServer loads them and a CA bundle
// file holds them.
struct SelfSigned {
  std::string certPem;
  std::string keyPem;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data gives a pointer into the BIO's own memory and its length, so the copy has to
  // be made before the BIO is freed.
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// A certificate for 127.0.0.1, signed by its own key, valid from notBefore to
// notAfter seconds from now.
SelfSigned makeCertificate(long notBefore = -3600, long notAfter = 3600) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // X509_gmtime_adj offsets from the current time in seconds, so the defaults make the certificate
  // valid from an hour ago to an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kivandor test"), -1,
                             -1, 0);
  // Issuer set to the subject's own name, and the extension context below takes cert as both
  // issuer and subject: the certificate is self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const char* ext : {"subjectAltName=IP:127.0.0.1", "basicConstraints=critical,CA:TRUE"}) {
    const std::string text(ext);
    const size_t eq = text.find('=');
    // Each text is split at '=' into the extension's name and its value, e.g. "basicConstraints"
    // and "critical,CA:TRUE".
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, text.substr(0, eq).c_str(), text.substr(eq + 1).c_str());
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(cert, key, EVP_sha256());
  SelfSigned out;
  BIO* certBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, cert);
  out.certPem = bioText(certBio);
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(keyBio);
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Answers each connection with one fixed reply until the test ends.
class TlsServer {
 public:
  explicit TlsServer(const SelfSigned& cert)
      : context_(ssl::context::tls_server), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    context_.use_certificate_chain(asio::buffer(cert.certPem));
    context_.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // Sets stop_ and then connects once to its own port, so the blocking accept returns, serve
    // sees stop_ and returns, and join can finish.
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  void serve() {
    // Serves one connection at a time, in full, before it accepts the next one.
    while (!stop_) {
      asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), context_);
      tls.handshake(ssl::stream_base::server, ec);
      if (ec) continue;  // a client that refused the certificate
      std::string request;
      char buf[1024];
      // Reads only up to the blank line that ends the request headers; any request body is
      // ignored.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const size_t n = tls.read_some(asio::buffer(buf), ec);
        if (ec) break;
        request.append(buf, n);
      }
      // Content-Length 6 is the length of "secure".
      asio::write(tls, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure")), ec);
      tls.shutdown(ec);
    }
  }

  // Declared first because acceptor_ and every socket use it, so it is built before them and
  // destroyed after them.
  asio::io_context ioc_;
  ssl::context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  // Atomic because the destructor writes it on the test's thread while serve reads it on the
  // server thread.
  std::atomic<bool> stop_{false};
};

TEST(HttpsClientTest, ExtraCaBundleIsTrustedOnTopOfTheSystemStore) {
  const SelfSigned cert = makeCertificate();
  TlsServer server(cert);
  {
    testsupport::ScopedEnv noExtra("KIVANDOR_CA_FILE", "");
    // The bundle holds nothing this server's certificate chains to, so the request fails and its
    // error names the certificate.
    auto refused = net::Get(server.url(), 5s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Contains(refused.error().message(), "certificate")) << refused.error().message();
  }
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "ca.pem", cert.certPem);
  // With the server's own certificate in the bundle, the same request is accepted.
  testsupport::ScopedEnv extra("KIVANDOR_CA_FILE", (dir / "ca.pem").string());
  auto res = net::Get(server.url(), 5s);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "secure");
}

// A clock far off makes a good certificate look expired or not yet valid;
// a request that asks for it ignores only those dates.
TEST(HttpsClientTest, CertificateDatesCanBeIgnoredWhileTheRestIsStillChecked) {
  struct Case {
    std::string name;
    long notBefore, notAfter;
  };
  // One window lies wholly in the past and one wholly in the future, so the certificate is out of
  // date now in either case.
  const Case cases[] = {{"expired", -7200, -3600}, {"not yet valid", 3600, 7200}};
  for (const auto& c : cases) {
    const SelfSigned cert = makeCertificate(c.notBefore, c.notAfter);
    // A new server for each case, because a TlsServer serves only the one certificate it was built
    // with.
    TlsServer server(cert);
    net::ClientRequest request;
    request.url = server.url();
    request.timeout = 5s;
    {
      testsupport::ScopedEnv untrusted("KIVANDOR_CA_FILE", "");
      request.ignoreCertificateDates = true;
      // Ignoring dates must not skip the trust check: an untrusted certificate is still refused.
      EXPECT_FALSE(net::Do(request)) << c.name << ": an untrusted certificate was accepted";
    }
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "ca.pem", cert.certPem);
    testsupport::ScopedEnv trusted("KIVANDOR_CA_FILE", (dir / "ca.pem").string());
    request.ignoreCertificateDates = false;
    // Trusted but out of date: refused by default, and accepted only once dates are ignored.
    auto refused = net::Do(request);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(base::Contains(refused.error().message(), "certificate")) << refused.error().message();
    request.ignoreCertificateDates = true;
    auto accepted = net::Do(request);
    ASSERT_TRUE(accepted) << c.name << ": " << accepted.error().message();
    EXPECT_EQ(accepted->body, "secure");
  }
}

}  // namespace
