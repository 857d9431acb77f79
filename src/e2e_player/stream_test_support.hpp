// Helpers of the streaming tests: vault files made by the real encryption core, and a raw HTTP
// client over a loopback socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/io.hpp"
#include "e2e-core/media_reader.hpp"
#include "e2e-core/secret.hpp"
#include "e2e_player/player_manager.hpp"

namespace kz::e2e_player::testing {

inline std::string pattern_text(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline e2e_core::SecretBytes vault_key(uint8_t fill) {
  e2e_core::SecretBytes key(32);
  for (auto& b : key.mutable_span()) b = fill;
  return key;
}

// Encrypts `plain` (written to `dir`/`name`) for the vault; answers the encrypted file's path.
inline std::filesystem::path make_vault_file(const std::filesystem::path& dir, const std::string& name,
                                             std::string_view plain, std::string_view vault_id,
                                             const e2e_core::SecretBytes& key) {
  e2e_core::testing::install_app_config();
  const auto source = dir / name;
  const auto sealed = dir / (name + ".kze");
  write_file(source, plain);
  auto r = e2e_core::encrypt_file(vault_id, key.span(), {"s", source.string(), sealed.string(), {}, {}});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  std::filesystem::remove(source);
  return sealed;
}

// Writes `to`: the encrypted file `from` with its header's plaintext size set to `claim` (the
// header is not authenticated until a chunk opens, so an edited or damaged file can claim any
// size); the payload stays as it is.
inline void write_with_claimed_size(const std::filesystem::path& from, const std::filesystem::path& to,
                                    uint64_t claim) {
  auto file = e2e_core::FileSource::open(from);
  ASSERT_TRUE(file.has_value()) << file.error();
  auto read = e2e_core::read_file_header(*file);
  ASSERT_TRUE(read.has_value()) << read.error();
  e2e_core::FileHeader header = read->header;
  header.plaintext_size = claim;
  const std::string all = read_file(from);
  auto head = e2e_core::encode_file_header(header);
  ASSERT_TRUE(head.has_value()) << head.error();
  write_file(to, std::string(head->begin(), head->end()) + all.substr(read->payload_offset));
}

struct Reply {
  int status = 0;  // 0: nothing came back
  std::string head;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

// A plain stream's opener over a file the test made: the file as it lies, none once it is gone
// (the catalogue's own opener is tested with the catalogue).
inline PlainItemOpen open_test_file(const std::filesystem::path& path) {
  return [path]() -> std::expected<std::optional<fs_support::File>, std::string> {
    fs_support::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) return std::optional<fs_support::File>();
    return std::optional<fs_support::File>(std::move(file));
  };
}

inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval patience{60, 0};  // a server that never answers fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

inline std::string receive_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

inline Reply parse_reply(const std::string& raw) {
  Reply reply;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.head = raw.substr(0, end + 4);
  reply.body = raw.substr(end + 4);
  if (reply.head.starts_with("HTTP/1.1 ")) reply.status = std::stoi(reply.head.substr(9, 3));
  size_t pos = reply.head.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = reply.head.find("\r\n", pos);
    std::string line = reply.head.substr(pos, eol - pos);
    size_t colon = line.find(": ");
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = line.substr(colon + 2);
    pos = eol + 2;
  }
  return reply;
}

// Sends a request and reads the answer to the end of the connection.
inline Reply http_exchange(uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_text(fd, request);
  Reply reply = parse_reply(receive_all(fd));
  ::close(fd);
  return reply;
}

inline std::string get_request(const std::string& target, const std::vector<std::string>& headers = {},
                               const std::string& method = "GET") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n";
}

// Runs a command line and answers its standard output and exit status.
inline std::pair<std::string, int> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace kz::e2e_player::testing
