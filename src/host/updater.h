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

// The project's release key: the base64 of keys/quenvar-synth.pub. A release's program for
// one platform is the file "<package name>-<version>-<platform>", signed prehashed with its
// version and that file name in the trusted comment, e.g.
//   minisign -S -s quenvar-synth.key -m quenvar-synth-1.0.20-linux-x86_64
//            -t "version:1.0.20<TAB>file:quenvar-synth-1.0.20-linux-x86_64"
// The updater expects exactly that name for its own platform and the signed version, so no
// other file signed by the key (another platform's program, a tarball of the release) can
// take the program's place, wherever the manifest's URL points.
inline constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEIxM0QyMjk2OTQxNkM5OEYKUldTUHlSYVVsaUk5"
    "c2ZOMHNqbjA1OCtLREhaVDhROFpzYmdxWU5YTFUvalp2SUluSHhDY3FCYU4K";

// This build's key under the manifest's "platforms".
#if defined(__aarch64__)
inline constexpr const char* kUpdaterPlatform = "linux-aarch64";
#elif defined(__i386__)
inline constexpr const char* kUpdaterPlatform = "linux-i686";
#else
inline constexpr const char* kUpdaterPlatform = "linux-x86_64";
#endif

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest URLs, https only, tried in order
  std::string pubkey;                  // base64 of the minisign public-key file text
  // Where the update may come from and go to.
  std::string ca_bundle_path;                  // empty: the system's certificate store
  std::string platform = kUpdaterPlatform;     // the manifest's "platforms" key for this build
  std::string package_name = "quenvar-synth";  // the first part of the artefact's name
  std::string install_path;                    // empty: the running executable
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

// Reads the context's "updater" object {"endpoints": [url, ...], "pubkey": text} over `base`
// (the defaults above unless a test points the CA bundle or the install target elsewhere).
// Every endpoint must be https and the key must parse: a bad setting is found at start-up,
// not at the first check.
Result<UpdaterSettings> updater_settings_from_json(const nlohmann::json& updater,
                                                   UpdaterSettings base = {});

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

// The file name a release's signature must carry to be installed here:
// "<package_name>-<version>-<platform>" with the version's canonical text (no "v").
std::string updater_artefact_name(const UpdaterSettings& settings, const std::string& version);

// An update in a temporary file beside the program it replaces, named
// ".<program's name>.update-XXXXXX" (mode 0600, made by this process, locked while it is
// open, so that another instance's clean-up leaves it alone). Closing it without installing
// removes the file. Move only.
struct StagedUpdate {
  int fd = -1;
  std::string path;    // the temporary file; empty once installed
  std::string target;  // the real path of the program it replaces

  StagedUpdate() = default;
  StagedUpdate(StagedUpdate&& other) noexcept;
  StagedUpdate& operator=(StagedUpdate&& other) noexcept;
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;
  ~StagedUpdate();
};

// Removes what interrupted installs left beside the program at `target_executable_path`:
// regular files of this user with the temporary name that no live download holds. Links are
// never followed, and nothing else is touched.
void updater_remove_stale(const std::string& target_executable_path);

// A fresh, empty temporary file beside the program (a link to it is followed to the file
// itself), after removing stale ones.
Result<StagedUpdate> updater_stage(const std::string& target_executable_path);

// Streams the update into a temporary file beside the install target (settings.install_path
// or the running executable) and hands it back only when the signature verifies over the
// bytes on disk against `settings.pubkey`, and its trusted comment names the announced
// version (newer than the running one) and this platform's artefact name for it.
Result<StagedUpdate> updater_download(const UpdaterSettings& settings, const UpdateInfo& info,
                                      const UpdaterProgress& progress);

// Puts a verified download in the program's place: the old file's mode, synced, renamed over
// it. The running program keeps its old image; the new one runs from the next start.
Status updater_install(StagedUpdate staged);

// Download, verify and install in one go.
Status updater_download_and_install(const UpdaterSettings& settings, const UpdateInfo& info,
                                    const UpdaterProgress& progress);

// The path of the running executable.
Result<std::string> updater_running_executable();

// The program an install replaces: settings.install_path, else the running executable.
Result<std::string> updater_install_target(const UpdaterSettings& settings);

using UpdaterChannelSend =
    std::function<void(const std::string& channel_id, nlohmann::json message)>;

// Handles the page's "plugin:updater|..." calls by the plugin's own command names (what the
// host passes on, plugin.h): "check", "download", "install" and "download_and_install";
// returns false, unanswered, for any other name. Each call is answered exactly once, from a
// thread of its own:
// - check: null when no update is offered, else {"version", "notes", "pub_date"}; the offer
//   is remembered for the calls below. It also removes stale temporary files beside the
//   program.
// - download: fetches and verifies the offered update (checking first if nothing is offered)
//   and keeps the verified file beside the program; answers null. Arguments
//   {"onEvent": "<channel id>"} (optional) receive the progress: {"event": "Started", "data":
//   {"contentLength": n|null}}, then {"event": "Progress", "data": {"chunkLength": n}} per chunk,
//   then
//   {"event": "Finished"}.
// - install: installs the file the last download verified; answers null.
// - download_and_install: both; answers null.
// Errors are rejected with a short text. One operation runs at a time.
bool updater_handle(const UpdaterSettings& settings, const std::string& current_version,
                    Invocation inv, UpdaterChannelSend channel_send);
