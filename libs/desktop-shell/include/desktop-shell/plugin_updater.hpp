// The "updater" plugin: checks the update manifest, downloads the update, checks its minisign
// signature and installs it over the running installation.
//
// Settings: the manifest's HTTPS address and the minisign public key come from the build; with
// either empty there are no updates (`check` answers null, nothing is fetched).
//
// The manifest (JSON):
//   {"version": "1.4.0", "notes": "...", "pub_date": "2026-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../kelmozib-1.4.0.tar.gz",
//                                   "signature": "<the .minisig file, as text or Base64>"}}}
// The archive: a gzip-compressed tar of bin/ and lib/kelmozib/ (see update_install.hpp).
//
// Commands (arguments are a JSON object; unknown members are ignored):
//   check                 {}  -> null when no newer version is offered (or updates are not
//                         configured), else {"version", "currentVersion", "date", "body"}
//                         (date and body null when the manifest has none).
//   download              {}  -> null. Downloads the update the last `check` found into the
//                         download folder and verifies its signature, whose trusted comment
//                         must name the offered version and file (signed_offer_matches); a
//                         download that does not verify is deleted and refused. Progress goes to the page as the
//                         event "updater://progress": {"event": "Started", "contentLength":
//                         n|null}, then {"event": "Progress", "chunkLength": n, "downloaded": n}
//                         (about every 256 KiB), then {"event": "Finished"}.
//   install               {}  -> null. Verifies the downloaded archive again, then replaces the
//                         installation's bin/ and lib/kelmozib/ in one step. Refused until the
//                         page has called `app_prepare_update_install`. The process plugin's
//                         `restart` then starts the new version.
//   download_and_install  {}  -> null. `download`, then `install`.
// Errors are plain messages.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/shell.hpp"

namespace kz::net {
struct HttpClientConfig;
}

namespace kz::shell {

struct UpdaterSettings {
  std::string endpoint;    // HTTPS address of the manifest; empty: no updates
  std::string public_key;  // minisign public key (see minisign.hpp for the accepted forms)
  bool configured() const;
};

struct UpdaterOptions {
  UpdaterSettings settings;
  std::string current_version;
  std::string target = "linux-x86_64";          // the manifest's platform key
  std::filesystem::path install_root;           // holds bin/ and lib/kelmozib/
  std::filesystem::path download_dir;           // where a download waits for its install
  std::shared_ptr<const net::HttpClientConfig> http;  // none: the application's defaults
  // True once the application has stopped its background work for the install.
  std::function<bool()> install_allowed;
  std::function<void(std::string_view, std::string_view)> emit;
};

class Updater;
// The updater with its state (the checked update, the verified download).
std::shared_ptr<Updater> make_updater(UpdaterOptions options);
Plugin updater_plugin(std::shared_ptr<Updater> updater);

// True when `candidate` is a newer version than `current` ("1.10.0" > "1.9.2"; a release is
// newer than its pre-releases: "1.4.0" > "1.4.0-beta.1").
bool version_is_newer(std::string_view candidate, std::string_view current);

// Whether a verified signature's trusted comment binds it to the offer: the comment must name
// (as tab-separated "name:value" fields) the offered `version` and the file the download
// address `url` ends in, and that version must be newer than `current_version`; a comment that
// names any field twice binds nothing and is refused. The release script signs
// "timestamp:<seconds>\tfile:<archive name>\tversion:<version>".
std::expected<void, std::string> signed_offer_matches(std::string_view trusted_comment, std::string_view version,
                                                      std::string_view url, std::string_view current_version);

// The folder holding bin/ and lib/kelmozib/ of the running program; none when unknown.
std::optional<std::filesystem::path> running_install_root();

// For the program that has started from `install_root`: removes the previous version's files
// and whatever an interrupted install left.
void remove_update_leftovers(const std::filesystem::path& install_root);

// Starts `program` with `args` (argv[1]...) as a process of its own session that outlives
// this one; it inherits no descriptor beyond the standard streams.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

}  // namespace kz::shell
