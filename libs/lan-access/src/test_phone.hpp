// A phone's key pair for tests, made and used with OpenSSL directly: the 65-byte public point
// and DER signatures over SHA-256.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kz::lan_access::testing {

class TestPhoneKey {
 public:
  // A null key is turned into an exception, so a constructed object holds a key pair.
  TestPhoneKey() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("EVP_EC_gen");
  }
  std::string public_point() const {
    unsigned char out[65];
    size_t n = 0;
    // The point is expected uncompressed; another length throws instead of handing the tests a
    // wrong key.
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, out, sizeof out, &n) != 1 || n != 65) {
      throw std::runtime_error("public point");
    }
    return std::string(reinterpret_cast<char*>(out), n);
  }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    // With a null output EVP_DigestSign reports only the largest size the signature can take.
    if (EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      throw std::runtime_error("sign");
    }
    std::string sig(n, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      throw std::runtime_error("sign");
    }
    // A DER signature varies in length, since its two integers drop leading zeros; the second call
    // set n to the real length, and leftover bytes must go.
    sig.resize(n);
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace kz::lan_access::testing
