/*
 * Checks an HTTPS manifest for a newer version, downloads the archive it names, verifies it and
 * unpacks it over the installation. The Updater passes an update through three steps in a fixed
 * order: check() stores an offer, download() turns the offer into a verified file, and install()
 * verifies that file again before unpacking. Offer and download are shared state under one mutex,
 * which is held only to copy or replace them, not during network or disk work. updater_plugin runs
 * the steps on threads of their own, one at a time. Separate helpers find the installation's
 * folder and start a detached program.
 */
#include "desktop-shell/plugin_updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "minisign.hpp"
#include "net-support/http_client.hpp"
#include "observability/log.hpp"
#include "update_install.hpp"
#include "util-common/start_limits.hpp"

extern char** environ;

namespace kz::shell {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Result = std::expected<std::string, std::string>;

namespace {

constexpr const char* kTarget = "desktop_shell::updater";
// Bodies are capped at 1 MiB for the manifest and 2 GiB for the archive. Progress is reported
// about every 256 KiB, so a large download does not flood the page with events.
constexpr uint64_t kLargestManifest = 1u << 20;
constexpr uint64_t kLargestArchive = 2ull << 30;
constexpr uint64_t kProgressStep = 256u * 1024;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool is_https(std::string_view url) {
  return url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

// Any number of dotted parts is kept, so "1.4" and "1.4.0" are both valid.
struct Version {
  std::vector<uint64_t> numbers;
  std::string pre;  // empty for a release
};

// "v1.4.0-rc.1+b5" gives the numbers 1, 4, 0 and the pre-release "rc.1". Empty parts ("1..2"), a
// trailing dash, other characters and numbers beyond 64 bits yield nullopt.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata is cut before the dash is looked for, so that a dash inside it ("1.4.0+a-b")
  // does not start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (v.pre.empty()) return std::nullopt;
  }
  while (true) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

// Pre-release identifiers compare as semantic versions do: numbers numerically, below words.
int compare_pre(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The loop runs one step past the end so that the last identifier is pushed as well.
    for (size_t i = 0; i <= s.size(); ++i)
      if (i == s.size() || s[i] == '.') {
        parts.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    return parts;
  };
  auto pa = split(a), pb = split(b);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    const bool na = !pa[i].empty() && pa[i].find_first_not_of("0123456789") == std::string::npos;
    const bool nb = !pb[i].empty() && pb[i].find_first_not_of("0123456789") == std::string::npos;
    if (na && nb) {
      // Digit strings of different length are ordered by length, and those of equal length by text
      // below. No conversion is needed, so long numbers cannot overflow: "9" sorts below "10".
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    }
    if (int c = pa[i].compare(pb[i]); c != 0) return c < 0 ? -1 : 1;
  }
  // With all shared identifiers equal, the shorter list is the lower one: "rc" comes before
  // "rc.1".
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

// The file name a download address ends in ("kelmozib-1.4.0.tar.gz"), its %-escapes decoded;
// empty when the address ends in a folder.
std::string file_name_of(std::string_view url) {
  // The query and fragment go first, so a slash inside them is not taken for a folder. With
  // neither present, both finds give npos and the whole address stays.
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto path = url.find('/');
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  std::string_view last = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  std::string out;
  for (size_t i = 0; i < last.size(); ++i) {
    unsigned value = 0;
    // Both digits must be hexadecimal: "a%20b" becomes "a b", while "%2G" and a cut-off "%2" stay
    // as written. The decoded name is only compared with the signed one and is not used as a path.
    if (last[i] == '%' && i + 2 < last.size() &&
        std::from_chars(last.data() + i + 1, last.data() + i + 3, value, 16).ptr == last.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(last[i]);
    }
  }
  return out;
}

// The fields of a trusted comment made of tab-separated "name:value" fields (the form the
// release script signs: "timestamp:<seconds>\tfile:<archive>\tversion:<version>"), by name.
// Text without a colon is no field. A comment that names a field twice is refused: which of
// the two values counted would otherwise be up to the reader.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> comment_fields(std::string_view comment) {
  // The transparent std::less<> lets field_of look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> fields;
  while (!comment.empty()) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    // Only the first colon splits, so "a:b:c" is the field a with the value "b:c". Text starting
    // with a colon has no name and is skipped.
    if (const auto colon = field.find(':'); colon != std::string_view::npos && colon > 0) {
      const std::string_view name = field.substr(0, colon);
      if (!fields.emplace(std::string(name), std::string(field.substr(colon + 1))).second)
        return std::unexpected("the signature names the field " + std::string(name) + " twice");
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return fields;
}

std::optional<std::string> field_of(const std::map<std::string, std::string, std::less<>>& fields,
                                    std::string_view name) {
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

// What the manifest offered, kept by check() for download(). Nothing in it is verified yet; the
// signature is only carried along.
struct OfferedUpdate {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
};

}  // namespace

// Without both values there is nothing to ask or nothing to verify with, and check() then answers
// "null" without a request.
bool UpdaterSettings::configured() const { return !endpoint.empty() && !public_key.empty(); }

// A version that cannot be read is never newer, so malformed input does not lead to an update.
bool version_is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  if (!a || !b) return false;
  const size_t n = std::max(a->numbers.size(), b->numbers.size());
  // Missing parts count as 0, so 1.4 and 1.4.0 are equal and neither is newer. Parts compare as
  // numbers: 1.10.0 beats 1.9.5.
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a->numbers.size() ? a->numbers[i] : 0;
    uint64_t y = i < b->numbers.size() ? b->numbers[i] : 0;
    if (x != y) return x > y;
  }
  // When only one side has a pre-release, the release wins: 1.4.0 is newer than 1.4.0-rc.1.
  if (a->pre.empty() != b->pre.empty()) return a->pre.empty();
  return compare_pre(a->pre, b->pre) > 0;
}

// Ties a verified signature to one offer; both download() and install() call it with the comment
// that verify_file returned. Version and file are compared as exact text, so "v1.5.0" signed and
// "1.5.0" offered do not match. The signed version must also be newer than the running one, which
// rules out a downgrade.
std::expected<void, std::string> signed_offer_matches(std::string_view trusted_comment, std::string_view version,
                                                      std::string_view url, std::string_view current_version) {
  const auto fields = comment_fields(trusted_comment);
  if (!fields) return std::unexpected(fields.error());
  const auto signed_version = field_of(*fields, "version");
  if (!signed_version) return std::unexpected(std::string("the signature names no version"));
  if (*signed_version != version)
    return std::unexpected("the signature is for version " + *signed_version + ", the manifest offers " +
                           std::string(version));
  const auto signed_file = field_of(*fields, "file");
  const std::string offered_file = file_name_of(url);
  if (!signed_file) return std::unexpected(std::string("the signature names no file"));
  if (*signed_file != offered_file)
    return std::unexpected("the signature is for the file " + *signed_file + ", the manifest offers " + offered_file);
  if (!version_is_newer(*signed_version, current_version))
    return std::unexpected("the signed version " + *signed_version + " is not newer than the running " +
                           std::string(current_version));
  return {};
}

// The methods block and may run for minutes. Calls are expected one at a time, which
// updater_plugin ensures; mu_ alone protects the stored values, not a whole step.
class Updater {
 public:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {
    if (options_.http) {
      http_config_ = *options_.http;
    } else {
      // A large download may take long as a whole; only a stalled one is given up.
      http_config_.connect_timeout = std::chrono::seconds(30);
      http_config_.read_timeout = std::chrono::seconds(60);
    }
    // Set after both branches, so a configuration passed in by the caller cannot turn it off.
    http_config_.https_only = true;
  }

  // Answers "null" when there is no update, otherwise the offer's details for the page. A failed
  // check returns before touching the state, so an earlier offer survives it; a successful answer
  // replaces or clears that offer.
  Result check() {
    if (!options_.settings.configured()) return std::string("null");
    if (!is_https(options_.settings.endpoint))
      return std::unexpected("the update address is not an HTTPS address: " + options_.settings.endpoint);
    auto client = net::build_http_client(http_config_);
    net::HttpRequest request;
    request.url = options_.settings.endpoint;
    request.headers.emplace_back("Accept", "application/json");
    request.max_body_bytes = kLargestManifest;
    auto response = client.send(request);
    if (!response) return std::unexpected("the update check failed: " + response.error().message);
    // Status 204 is the server's way to say there is no update, and has no body to parse.
    if (response->status == 204) return forget_offer();
    if (auto ok = net::check_http_status("the update check", response->status); !ok) return std::unexpected(ok.error());
    // Parsing without exceptions gives a discarded value on bad text, which the object test below
    // catches together with arrays and plain values.
    json manifest = json::parse(response->body, nullptr, false);
    if (!manifest.is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string())
      return std::unexpected(std::string("the update manifest names no version"));
    if (!parse_version(version->get<std::string>()))
      return std::unexpected("the update manifest's version is not a version: " + version->get<std::string>());
    if (!version_is_newer(version->get<std::string>(), options_.current_version)) return forget_offer();
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(options_.target))
      return std::unexpected("the update manifest has no build for " + options_.target);
    const json& build = (*platforms)[options_.target];
    OfferedUpdate offer;
    offer.version = version->get<std::string>();
    // A build that is not an object leaves the address empty, which the HTTPS test then refuses.
    if (build.is_object()) {
      offer.url = build.value("url", "");
      offer.signature = build.value("signature", "");
    }
    if (!is_https(offer.url)) return std::unexpected("the update's download address is not an HTTPS address: " + offer.url);
    if (offer.signature.empty()) return std::unexpected(std::string("the update manifest gives no signature"));
    if (auto d = manifest.find("pub_date"); d != manifest.end() && d->is_string()) offer.date = d->get<std::string>();
    if (auto n = manifest.find("notes"); n != manifest.end() && n->is_string()) offer.body = n->get<std::string>();
    json answer{{"version", offer.version},
                {"currentVersion", options_.current_version},
                {"date", offer.date ? json(*offer.date) : json()},
                {"body", offer.body ? json(*offer.body) : json()}};
    std::lock_guard lock(mu_);
    offer_ = std::move(offer);
    // A file downloaded for the previous offer must not be installed under the new one.
    downloaded_.reset();
    return dump(answer);
  }

  // Loads into a ".part" file and renames it only after the signature and its comment have passed,
  // so the final name is given only to a verified archive.
  Result download() {
    std::optional<OfferedUpdate> offer;
    {
      std::lock_guard lock(mu_);
      // Works on a copy, so the lock is not held during the transfer.
      offer = offer_;
    }
    if (!offer) return std::unexpected(std::string("no update to download: check for one first"));
    // The key is parsed before any transfer, so a malformed one fails at once and not after a long
    // download.
    auto key = minisign::parse_public_key(options_.settings.public_key);
    if (!key) return std::unexpected(key.error());
    std::error_code ec;
    fs::create_directories(options_.download_dir, ec);
    if (ec) return std::unexpected("cannot create " + options_.download_dir.string() + ": " + ec.message());
    const fs::path file = options_.download_dir / ("kelmozib-" + safe_name(offer->version) + ".tar.gz");
    const fs::path part = fs::path(file).concat(".part");
    // An earlier download of the same version goes first, so a failed attempt leaves no old file
    // under the final name. An error, such as no file being there, does not matter here.
    fs::remove(file, ec);
    if (auto r = fetch(offer->url, part); !r) {
      fs::remove(part, ec);
      return std::unexpected(r.error());
    }
    // On success this holds the signature's trusted comment, which the next check reads.
    auto verified = minisign::verify_file(*key, offer->signature, part);
    if (!verified) {
      fs::remove(part, ec);
      KZ_WARN(kTarget, "[updater] the download of {} does not verify: {}", offer->version, verified.error());
      return std::unexpected("the update's signature does not verify: " + verified.error());
    }
    // A good signature says only that the maker signed this file once: its signed comment must
    // also name the version and the file on offer, or an older signed release could come back
    // under a newer version's label.
    if (auto bound = signed_offer_matches(*verified, offer->version, offer->url, options_.current_version); !bound) {
      fs::remove(part, ec);
      KZ_WARN(kTarget, "[updater] the download of {} is not the offered update: {}", offer->version, bound.error());
      return std::unexpected("the update is not the one offered: " + bound.error());
    }
    // Both names are in the same folder, so the rename is a single step and no half-copied archive
    // can appear.
    fs::rename(part, file, ec);
    if (ec) return std::unexpected("cannot keep the download: " + ec.message());
    KZ_INFO(kTarget, "[updater] downloaded and verified {}", offer->version);
    std::lock_guard lock(mu_);
    // Keeps the details from the local copy of the offer, so install() verifies against what was
    // really downloaded.
    downloaded_ = Downloaded{offer->version, offer->url, offer->signature, file};
    return std::string("null");
  }

  // Requires a finished download, the application's consent and a known folder, in that order. A
  // refusal or failure keeps downloaded_, so the install can be tried again without another
  // download.
  Result install() {
    std::optional<Downloaded> done;
    {
      std::lock_guard lock(mu_);
      done = downloaded_;
    }
    if (!done) return std::unexpected(std::string("no downloaded update to install: download it first"));
    // An unset callback counts as a refusal, so an application that does not wire it up cannot
    // install.
    if (!options_.install_allowed || !options_.install_allowed())
      return std::unexpected(std::string("the application has not stopped its background work for the install "
                                         "(app_prepare_update_install)"));
    if (options_.install_root.empty()) return std::unexpected(std::string("the installation's folder is unknown"));
    auto key = minisign::parse_public_key(options_.settings.public_key);
    if (!key) return std::unexpected(key.error());
    // Checked again right before unpacking: the file lay on disk since it was downloaded.
    auto verified = minisign::verify_file(*key, done->signature, done->file);
    if (!verified) return std::unexpected("the update's signature does not verify: " + verified.error());
    if (auto bound = signed_offer_matches(*verified, done->version, done->url, options_.current_version); !bound)
      return std::unexpected("the update is not the one offered: " + bound.error());
    if (auto r = install_update_archive(options_.install_root, done->file); !r) {
      KZ_ERROR(kTarget, "[updater] installing {} failed: {}", done->version, r.error());
      return std::unexpected("the update could not be installed: " + r.error());
    }
    std::error_code ec;
    // Failing to delete the archive does not fail the install, which is complete by then.
    fs::remove(done->file, ec);
    KZ_INFO(kTarget, "[updater] installed {}; it starts with the next restart", done->version);
    std::lock_guard lock(mu_);
    // Both are cleared, so another install needs a new check and download.
    downloaded_.reset();
    offer_.reset();
    return std::string("null");
  }

 private:
  struct Downloaded {
    std::string version;
    std::string url;
    std::string signature;
    fs::path file;
  };

  // Drops the download along with the offer, so nothing outdated stays installable once the server
  // offers nothing newer.
  Result forget_offer() {
    std::lock_guard lock(mu_);
    offer_.reset();
    downloaded_.reset();
    return std::string("null");
  }

  // parse_version does not restrict the characters of a pre-release, so a version may contain a
  // slash; here "1.5.0-a/b" becomes "1.5.0-a_b" and stays a single file name. The cast to unsigned
  // char is needed because isalnum is undefined for negative values.
  static std::string safe_name(const std::string& version) {
    std::string out;
    for (char c : version) out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_');
    return out;
  }

  void emit(const json& payload) {
    if (options_.emit) options_.emit("updater://progress", dump(payload));
  }

  // Streams the body to the file and reports Started, Progress and Finished events. On an error
  // the partial file stays behind, and download() removes it.
  std::expected<void, std::string> fetch(const std::string& url, const fs::path& part) {
    // O_TRUNC discards what an interrupted attempt left, O_NOFOLLOW makes the open fail when the
    // name is a symbolic link, and mode 0600 keeps other users out.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected("cannot write " + part.string() + ": " + std::strerror(errno));
    uint64_t downloaded = 0;
    uint64_t reported = 0;
    bool write_failed = false;
    net::HttpRequest request;
    request.url = url;
    // Uncompressed transfer makes the written bytes the signed ones and keeps their count
    // comparable with the content length.
    request.accept_compressed = false;
    request.max_body_bytes = kLargestArchive;
    request.on_head = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
      if (status < 200 || status >= 300) return true;  // the status is reported after the transfer
      // Stays null when the server gives no readable length, so the page can tell an unknown size
      // from zero.
      json length;
      for (const auto& [name, value] : headers)
        if (name == "content-length") {
          uint64_t n = 0;
          if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc()) length = n;
        }
      emit({{"event", "Started"}, {"contentLength", length}});
      return true;
    };
    request.on_body = [&](std::span<const char> piece) {
      const char* p = piece.data();
      size_t left = piece.size();
      while (left > 0) {
        // A write may take only part of the piece or be interrupted by a signal, so the loop goes
        // on until the whole piece is written.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_failed = true;
          return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
      downloaded += piece.size();
      // The step is a minimum, not an exact size: with pieces of 100 KiB the first event comes
      // after the third, with a chunkLength of 307200.
      if (downloaded - reported >= kProgressStep) {
        emit({{"event", "Progress"}, {"chunkLength", downloaded - reported}, {"downloaded", downloaded}});
        reported = downloaded;
      }
      return true;
    };
    auto response = net::build_http_client(http_config_).send(request);
    // Flushed before download() renames the file, so the final name does not refer to data still
    // waiting to reach the disk.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // Tested before the response, so a local write error is not reported as a network failure.
    if (write_failed) return std::unexpected("cannot write " + part.string() + ": " + std::strerror(errno));
    if (!response) return std::unexpected("the update download failed: " + response.error().message);
    if (auto ok = net::check_http_status("the update download", response->status); !ok) return std::unexpected(ok.error());
    // A connection that ends early can look like a success; comparing the announced length with
    // the bytes written catches it before the signature check.
    if (auto length = response->header("content-length")) {
      uint64_t n = 0;
      if (std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc() && n != downloaded)
        return std::unexpected("the update download ended after " + std::to_string(downloaded) + " of " +
                               std::to_string(n) + " bytes");
    }
    if (!synced) return std::unexpected("cannot write " + part.string() + ": " + std::strerror(errno));
    // Reports the rest below one step, so the chunk lengths add up to the full size.
    if (downloaded > reported)
      emit({{"event", "Progress"}, {"chunkLength", downloaded - reported}, {"downloaded", downloaded}});
    // Means only that the transfer is complete; the signature is checked afterwards and may still
    // refuse the file.
    emit({{"event", "Finished"}});
    return {};
  }

  UpdaterOptions options_;
  net::HttpClientConfig http_config_;
  std::mutex mu_;
  std::optional<OfferedUpdate> offer_;
  std::optional<Downloaded> downloaded_;
};

std::shared_ptr<Updater> make_updater(UpdaterOptions options) { return std::make_shared<Updater>(std::move(options)); }

Plugin updater_plugin(std::shared_ptr<Updater> updater) {
  // Each command runs on a thread of its own: a download may take minutes, and the shell's
  // dispatch thread must stay free for the page's other calls. One command at a time: a
  // download and an install never overlap.
  auto serial = std::make_shared<std::mutex>();
  // The captured shared pointers keep the updater and the mutex alive for the detached thread,
  // even if the plugin goes away first. The commands take no arguments, so the text passed in is
  // ignored.
  auto command = [updater, serial](std::function<Result(Updater&)> body) -> AsyncPluginCommandHandler {
    return [updater, serial, body](std::string, PluginDone done) {
      std::thread([updater, serial, body, done = std::move(done)] {
        Result r = std::unexpected(std::string("the updater failed"));
        try {
          // The lock ends with the try block, so done runs without it and a slow answer does not
          // hold up the next command.
          std::lock_guard lock(*serial);
          r = body(*updater);
        } catch (const std::exception& e) {
          r = std::unexpected(std::string("the updater failed: ") + e.what());
        }
        done(std::move(r));
      }).detach();
    };
  };
  return Plugin{"updater",
                {},
                {{"check", command([](Updater& u) { return u.check(); })},
                 {"download", command([](Updater& u) { return u.download(); })},
                 {"install", command([](Updater& u) { return u.install(); })},
                 {"download_and_install", command([](Updater& u) -> Result {
                    // Both steps run under one hold of the serial mutex, so no other command can
                    // replace the offer between them.
                    if (auto r = u.download(); !r) return r;
                    return u.install();
                  })}}};
}

std::optional<fs::path> running_install_root() {
  std::error_code ec;
  // The link gives the program's real path, whatever name it was started by. Two levels up is the
  // root: "/opt/app/bin/app" gives "/opt/app".
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path().parent_path();
}

// Returns once the program has replaced the forked child or failed to. The path is used as given,
// without a search through PATH.
std::expected<void, std::string> start_detached(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The pointers refer into argv_text, so they are taken only after it is complete; growing it
  // later could move the strings. All of this is built before the fork because allocating in the
  // child of a threaded process may deadlock.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A failed exec reports its errno through a close-on-exec pipe; a started program closes it.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected("cannot start " + program.string() + ": " + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since the close calls may change errno.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected("cannot start " + program.string() + ": " + std::strerror(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    ::setsid();
    // A blocked signal stays blocked across an exec, so the mask is emptied to keep the forking
    // thread's from reaching the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The program starts with the descriptor limit this one started with, not the one it raised.
    (void)util::restore_start_limits();
    // Descriptors from 3 up are closed, except the pipe's write end that reports a failed exec.
    // With keep at 5, the first call closes 3 to 4 and the second 6 and up; with keep at 3 the
    // first range would be empty and is skipped.
    const int keep = report[1];
    if (keep > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep) - 1, 0);
    ::syscall(SYS_close_range, static_cast<unsigned>(std::max(keep + 1, 3)), ~0U, 0);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed. _exit leaves without running the parent's exit handlers or
    // flushing its copied buffers.
    const int err = errno;
    (void)!::write(keep, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's write end has to be closed before this read, or it would never see the end of the
  // pipe. The read then gives 0 bytes after a successful exec, or the child's errno after a failed
  // one.
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // The failed child exits at once, so it is reaped here and leaves no zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("cannot start " + program.string() + ": " + std::strerror(child_errno));
  }
  return {};
}

}  // namespace kz::shell
