// Shared pieces of the model-store tests: digests, fixture units and packs whose progress
// records are collected.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app-support/event_bus.hpp"
#include "model-store/store.hpp"
#include "test-support/env.hpp"

namespace kz::model_store::testing {

inline std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// n bytes that differ from one seed to the next.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline ModelSpec file_unit(std::string id, std::string name, const std::string& content, std::string url) {
  ModelSpec s;
  s.kind = ModelSpecKind::File;
  s.name = std::move(name);
  s.url = std::move(url);
  s.sha256 = sha256_hex(content);
  s.size = content.size();
  s.id = std::move(id);
  s.version = "v1";
  s.unpacked_size = content.size();
  return s;
}

// Clears the proxy variables for a test's life, so that requests to the loopback server go
// straight to it whatever the machine's environment says.
class NoProxy {
 public:
  NoProxy() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      vars_.push_back(std::make_unique<kz::testing::ScopedEnv>(v, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<kz::testing::ScopedEnv>> vars_;
};

// The progress records a pack posted, in order.
struct Recorded {
  std::mutex mutex;
  std::vector<InstallProgress> records;
  std::vector<InstallProgress> take() {
    std::lock_guard lock(mutex);
    return records;
  }
};

inline std::shared_ptr<ModelPack> make_pack(const fs::path& models, std::vector<ModelSpec> specs,
                                            std::shared_ptr<Recorded> recorded = nullptr,
                                            std::chrono::milliseconds read_timeout = std::chrono::seconds(1),
                                            MirrorHosts hosts = {}) {
  return new_model_pack(
      models, std::move(specs), {ModelCredit{"Test model", "Tester", "MIT", "https://example.invalid"}},
      "test-model-install",
      [recorded](const InstallProgress& p) {
        if (recorded) {
          std::lock_guard lock(recorded->mutex);
          recorded->records.push_back(p);
        }
        return app_support::WebviewEvent{app_support::WebviewEvent::SemanticModelProgress{p}};
      },
      PackOptions{std::move(hosts), read_timeout});
}

}  // namespace kz::model_store::testing
