/*
 * Makes, with OpenSSL, a self-signed P-256 certificate authority and a server certificate that it
 * signs, and writes them as PEM files. makeCertificate builds either kind, choosing by whether an
 * authority is given. addExtension adds one v3 extension in the context of the issuer and the
 * subject. writePem writes a certificate, a key or both to one file. Every checked OpenSSL failure
 * throws runtime_error with the prefix "test CA: ".
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// These deleters let unique_ptr free keys and certificates through OpenSSL's own calls on every
// path, including a throw.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

void addExtension(X509* cert, X509* authority, const char* name, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, authority, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, name, value);
  check(ext != nullptr, name);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* authority, EVP_PKEY* authorityKey) {
  Cert cert(X509_new());
  // The value 2 means an X.509 v3 certificate, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until seven days ahead, so a clock that is a little off does not reject
  // it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  // Without an authority, the certificate is its own issuer and is signed with its own key.
  X509* signer = authority != nullptr ? authority : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority == nullptr) {
    addExtension(cert.get(), cert.get(), "basicConstraints", "critical,CA:TRUE");
    addExtension(cert.get(), cert.get(), "keyUsage", "critical,keyCertSign,cRLSign");
    // The authority's subjectKeyIdentifier is what the server certificate's authorityKeyIdentifier
    // keyid copies. That is why the server's extensions are added with the authority as issuer in
    // the context.
    addExtension(cert.get(), cert.get(), "subjectKeyIdentifier", "hash");
  } else {
    addExtension(cert.get(), authority, "basicConstraints", "critical,CA:FALSE");
    addExtension(cert.get(), authority, "subjectAltName", "IP:127.0.0.1,DNS:localhost");
    addExtension(cert.get(), authority, "extendedKeyUsage", "serverAuth");
    addExtension(cert.get(), authority, "authorityKeyIdentifier", "keyid");
  }
  check(X509_sign(cert.get(), authorityKey != nullptr ? authorityKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void writePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  // fclose runs when file goes out of scope, also after a check throws.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  check(file != nullptr, "open output file");
  if (cert != nullptr) check(PEM_write_X509(file.get(), cert) == 1, "write certificate");
  if (key != nullptr) check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

}  // namespace

TestCA MakeTestCA(const fs::path& folder) {
  TestCA ca{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
  // When all three files are present, they are reused. If any one is missing, the whole set is
  // made again and the others are overwritten.
  if (fs::exists(ca.caFile) && fs::exists(ca.certFile) && fs::exists(ca.keyFile)) return ca;
  fs::create_directories(folder);
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  check(caKey && serverKey, "key generation");
  Cert caCert = makeCertificate(caKey.get(), "Kivandor Test CA", 1, nullptr, nullptr);
  Cert serverCert = makeCertificate(serverKey.get(), "127.0.0.1", 2, caCert.get(), caKey.get());
  writePem(ca.caFile, caCert.get(), nullptr);
  writePem(ca.certFile, serverCert.get(), nullptr);
  writePem(ca.keyFile, nullptr, serverKey.get());
  return ca;
}

}  // namespace testsupport
