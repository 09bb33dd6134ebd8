#include "net/testing/pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/error.h"

namespace qm::nettest {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fatal(std::string("test PKI: bad certificate extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuerKey`; self-signed when `issuer`
// is null. A CA when `san` is null, else a server certificate for `san`.
X509Ptr makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* cn,
                 const char* san) {
  static long serial = 1;
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (san == nullptr) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, san);
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) fatal("test PKI: signing failed");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

std::string pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

PkeyPtr readKey(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

X509Ptr readCert(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fatal("test PKI: can't write " + path);
}

}  // namespace

TestPki& TestPki::instance() {
  static TestPki pki;
  return pki;
}

TestPki::TestPki() {
  dir_ = (std::filesystem::temp_directory_path() / ("qm-test-pki-" + std::to_string(getpid())))
             .string();
  std::filesystem::create_directories(dir_);
  PkeyPtr caKey(EVP_EC_gen("P-256"));
  X509Ptr ca = makeCert(caKey.get(), nullptr, caKey.get(), "Quillmoor Test CA", nullptr);
  caCertPem_ = pem(ca.get());
  caKeyPem_ = pem(caKey.get());
  caFile_ = dir_ + "/ca.pem";
  writeFile(caFile_, caCertPem_);
}

TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

const ServerIdentity& TestPki::server(const std::string& subjectAltNames) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = servers_.find(subjectAltNames);
  if (it != servers_.end()) return it->second;
  PkeyPtr caKey = readKey(caKeyPem_);
  X509Ptr ca = readCert(caCertPem_);
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert =
      makeCert(key.get(), ca.get(), caKey.get(), "Quillmoor Test Server", subjectAltNames.c_str());
  ServerIdentity id;
  id.certPem = pem(cert.get());
  id.keyPem = pem(key.get());
  std::string stem = dir_ + "/server-" + std::to_string(servers_.size());
  id.certFile = stem + ".pem";
  id.keyFile = stem + ".key";
  writeFile(id.certFile, id.certPem);
  writeFile(id.keyFile, id.keyPem);
  return servers_.emplace(subjectAltNames, std::move(id)).first->second;
}

}  // namespace qm::nettest
