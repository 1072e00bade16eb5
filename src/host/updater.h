// The updater: asks the update endpoint for a manifest over HTTPS, offers an update only for a
// strictly newer version, downloads it with progress, verifies its minisign signature and
// replaces the program's executable. The blocking operations run on any thread but the UI
// thread; `updater_handle` runs them on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/invoke.h"
#include "sys/result.h"

// The project's release key: the base64 of keys/quenvar-synth.pub. A release is signed
// prehashed with its version and file name in the trusted comment, e.g.
//   minisign -S -s quenvar-synth.key -m quenvar-synth-1.0.20-linux-x86_64
//            -t "version:1.0.20<TAB>file:quenvar-synth-1.0.20-linux-x86_64"
// and published at a URL whose last path segment is that file name.
inline constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEIxM0QyMjk2OTQxNkM5OEYKUldTUHlSYVVsaUk5"
    "c2ZOMHNqbjA1OCtLREhaVDhROFpzYmdxWU5YTFUvalp2SUluSHhDY3FCYU4K";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest URLs, https only, tried in order
  std::string pubkey;                  // base64 of the minisign public-key file text
  // Where the update may come from and go to.
  std::string ca_bundle_path;             // empty: the system's certificate store
  std::string platform = "linux-x86_64";  // the manifest's "platforms" key for this build
  std::string install_path;               // empty: the running executable
  // Caps: bodies beyond them are cut off and refused.
  std::uint64_t manifest_max_bytes = 64 * 1024;
  std::uint64_t download_max_bytes = 512ull * 1024 * 1024;
  long max_redirects = 5;
  // Time-outs in seconds; a transfer slower than low_speed_bytes per second for
  // low_speed_seconds is given up.
  long connect_timeout_s = 15;
  long manifest_timeout_s = 30;
  long download_timeout_s = 1800;
  long low_speed_bytes = 256;
  long low_speed_seconds = 30;
};

// Reads the context's "updater" object {"endpoints": [url, ...], "pubkey": text} over the
// defaults above. Every endpoint must be https and the key must parse: a bad setting is
// found at start-up, not at the first check.
Result<UpdaterSettings> updater_settings_from_json(const nlohmann::json& updater);

// An update that the manifest offers. `version` is the manifest's text; `url` and
// `signature` (the minisign signature file text) are this platform's entry.
struct UpdateInfo {
  std::string version;
  std::string notes;     // empty when the manifest has none
  std::string pub_date;  // empty when the manifest has none
  std::string url;
  std::string signature;
  std::string current_version;  // the running version it was compared with
};

// chunk_len bytes just arrived; content_length is the announced total, if any.
using UpdaterProgress =
    std::function<void(std::size_t chunk_len, std::optional<std::uint64_t> content_length)>;

// Fetches and validates the whole manifest; an update only when its version is strictly
// newer than `current_version` by SemVer precedence, else none.
Result<std::optional<UpdateInfo>> updater_check(const UpdaterSettings& settings,
                                                const std::string& current_version);

// Downloads the update and hands back its bytes only when the signature verifies against
// `settings.pubkey` and its trusted comment names the announced version (newer than the
// running one) and the file's name.
Result<std::vector<std::uint8_t>> updater_download(const UpdaterSettings& settings,
                                                   const UpdateInfo& info,
                                                   const UpdaterProgress& progress);

// Replaces the executable at `target_executable_path` with `bytes` (only ever bytes that
// updater_download verified): a temporary file in the same folder, synced, with the old
// file's mode, renamed over it. The running program keeps its old image; the new one runs
// from the next start.
Status updater_install(const std::vector<std::uint8_t>& bytes,
                       const std::string& target_executable_path);

// Download, verify and install in one go (settings.install_path or the running executable).
Status updater_download_and_install(const UpdaterSettings& settings, const UpdateInfo& info,
                                    const UpdaterProgress& progress);

// The path of the running executable.
Result<std::string> updater_running_executable();

// The program an install replaces: settings.install_path, else the running executable.
Result<std::string> updater_install_target(const UpdaterSettings& settings);

using UpdaterChannelSend =
    std::function<void(const std::string& channel_id, nlohmann::json message)>;

// Handles the page's "plugin:updater|check", "|download", "|install" and
// "|download_and_install"; returns false, unanswered, for any other name. Each call is
// answered exactly once, from a thread of its own:
// - check: null when no update is offered, else {"version", "notes", "pub_date"}; the offer
//   is remembered for the calls below.
// - download: fetches and verifies the offered update (checking first if nothing is offered)
//   and keeps the verified bytes here; answers null. Arguments {"onEvent": "<channel id>"}
//   (optional) receive the progress: {"event": "Started", "data": {"contentLength": n|null}},
//   then {"event": "Progress", "data": {"chunkLength": n}} per chunk, then
//   {"event": "Finished"}.
// - install: installs the bytes the last download verified; answers null.
// - download_and_install: both; answers null.
// Errors are rejected with a short text. One operation runs at a time.
bool updater_handle(const UpdaterSettings& settings, const std::string& current_version,
                    Invocation inv, UpdaterChannelSend channel_send);
