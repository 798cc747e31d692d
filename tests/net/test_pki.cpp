#include "test_pki.h"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace nettest {
namespace {

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

std::string toPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string keyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCA::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCA::TestCA(const std::string& name) : keys_(std::make_unique<Keys>()) {
  std::random_device rd;
  dir_ = (std::filesystem::temp_directory_path() /
          ("hv-pki-" + std::to_string(rd()) + std::to_string(rd())))
             .string();
  std::filesystem::create_directories(dir_);
  keys_->key = newKey();
  keys_->cert = newCert(keys_->key, name, 1);
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  addExt(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  X509_sign(keys_->cert, keys_->key, EVP_sha256());
  certPEM_ = toPEM(keys_->cert);
  certFile_ = dir_ + "/ca.pem";
  writeFile(certFile_, certPEM_);
}

TestCA::~TestCA() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

IssuedCert TestCA::Issue(const std::vector<std::string>& dnsNames,
                         const std::vector<std::string>& ips) {
  int n = ++issued_;
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, dnsNames.empty() ? "hv test peer" : dnsNames.front(), n + 1);
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExt(cert, keys_->cert, NID_subject_alt_name, san);
  addExt(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, keys_->cert, NID_ext_key_usage, "serverAuth,clientAuth");
  addExt(cert, keys_->cert, NID_authority_key_identifier, "keyid");
  X509_sign(cert, keys_->key, EVP_sha256());

  IssuedCert out;
  out.CertPEM = toPEM(cert);
  out.CertFile = dir_ + "/cert" + std::to_string(n) + ".pem";
  out.KeyFile = dir_ + "/key" + std::to_string(n) + ".pem";
  writeFile(out.CertFile, out.CertPEM);
  writeFile(out.KeyFile, keyPEM(key));
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

struct TestRSAKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::string encode(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx, &data, &len) != 1) {
    OSSL_ENCODER_CTX_free(ctx);
    throw std::runtime_error("cannot encode the test key");
  }
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  return out;
}

}  // namespace

TestRSAKey::TestRSAKey() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_RSA_gen(2048);
  if (!key_->pkey) throw std::runtime_error("cannot make an RSA key");
  pkcs8_ = keyPEM(key_->pkey);
  pkcs1_ = encode(key_->pkey, OSSL_KEYMGMT_SELECT_KEYPAIR, "type-specific");
  public_ = encode(key_->pkey, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "SubjectPublicKeyInfo");
}

TestRSAKey::~TestRSAKey() = default;

bool TestRSAKey::Verifies(const std::string& data, const std::string& sig) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

std::string ECKeyPEM() {
  EVP_PKEY* key = newKey();
  std::string pem = keyPEM(key);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace nettest
