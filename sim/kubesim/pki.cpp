/*
 * Creates a fresh certificate authority in memory, signs a serving and a client certificate with
 * it, and returns everything as PEM text. GeneratePki drives the order: keys first, then the
 * self-signed authority, then the two certificates that need its name, key identifier and private
 * key. MakeCert builds all three and returns null on failure, which GeneratePki turns into an
 * error. OpenSSL objects are held by unique_ptr, so the early returns release them.
 */
#include "sim/kubesim/pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace lumadm::kubesim {

namespace {

// One overload per OpenSSL type lets a single deleter serve the keys, certificates and BIOs.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

Key NewKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::string Pem(X509* c) {
  std::unique_ptr<BIO, Deleter> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  // The buffer belongs to the BIO, so the text is copied out before b is destroyed at return.
  return std::string(data, static_cast<size_t>(n));
}

std::string Pem(EVP_PKEY* k) {
  std::unique_ptr<BIO, Deleter> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The value uses OpenSSL's configuration syntax. The context carries both certificates because
// some values are computed from them: "hash" from the subject's public key, "keyid:always" from
// the issuer's key identifier.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is still ours to free.
  X509_EXTENSION_free(ext);
  return ok;
}

Cert MakeCert(EVP_PKEY* key, const std::string& cn, const std::string& org, X509* issuer, EVP_PKEY* issuer_key,
              bool ca, bool server) {
  Cert c(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial stays positive in 16 bytes and needs no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Valid from an hour ago, so a peer whose clock runs slightly behind still accepts it. The end
  // lies 365 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  if (!org.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  // Must follow the subject entries: a self-signed certificate copies its own name here, and the
  // name has to be complete by then.
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok &= AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok &= AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    ok &= AddExt(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok &= AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok &= AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok &= AddExt(c.get(), iss, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    if (server) ok &= AddExt(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,IP:0:0:0:0:0:0:0:1");
    // Relies on the issuer having a subject key identifier, which the authority branch above adds.
    ok &= AddExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the fields and extensions set before it.
  if (!ok || X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return c;
}

}  // namespace

Result<Pki> GeneratePki(const std::string& client_user) {
  Key ca_key = NewKey(), server_key = NewKey(), client_key = NewKey();
  if (!ca_key || !server_key || !client_key) return Fail("cannot generate keys for the test certificate authority");
  Cert ca = MakeCert(ca_key.get(), "kubesim-ca", "", nullptr, nullptr, true, false);
  if (!ca) return Fail("cannot sign the test certificate authority");
  Cert server = MakeCert(server_key.get(), "kubesim", "", ca.get(), ca_key.get(), false, true);
  // Kubernetes takes the common name as the user and the organization as a group; "system:masters"
  // is its group with full access.
  Cert client = MakeCert(client_key.get(), client_user, "system:masters", ca.get(), ca_key.get(), false, false);
  if (!server || !client) return Fail("cannot sign the serving or client certificate");
  Pki p;
  p.ca_cert = Pem(ca.get());
  p.ca_key = Pem(ca_key.get());
  p.server_cert = Pem(server.get());
  p.server_key = Pem(server_key.get());
  p.client_cert = Pem(client.get());
  p.client_key = Pem(client_key.get());
  p.client_user = client_user;
  return p;
}

}  // namespace lumadm::kubesim
