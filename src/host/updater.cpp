// The updater: manifest check, verified download, atomic install and the page's commands.
#include "host/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "host/minisign.h"
#include "host/semver.h"
#include "host/updater_https.h"

namespace {

// A range that runs past the end is simply false, which lets callers probe positions without
// checking the length themselves.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// RFC 3339 date-time, e.g. "2026-01-15T12:00:00Z" or "2026-01-15T12:00:00.5+01:00".
bool valid_rfc3339(std::string_view s) {
  // The length test stands before the first index, so the fixed positions up to 18 exist, and so
  // does position 19, where the fraction or zone starts.
  if (!(digits(s, 0, 4) && s.size() > 19 && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' &&
        digits(s, 8, 2) && (s[10] == 'T' || s[10] == 't') && digits(s, 11, 2) && s[13] == ':' &&
        digits(s, 14, 2) && s[16] == ':' && digits(s, 17, 2)))
    return false;
  std::size_t i = 19;
  if (s[i] == '.') {
    const std::size_t start = ++i;
    while (digits(s, i, 1)) ++i;
    // A dot needs at least one digit behind it: "12:00:00.Z" is refused.
    if (i == start) return false;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) &&
         zone[3] == ':' && digits(zone, 4, 2);
}

Error malformed(const std::string& why) {
  return Error{"malformed update manifest: " + why};
}

// Validates the whole manifest (every platform entry), then reads this platform's entry.
Result<UpdateInfo> parse_manifest(const std::vector<std::uint8_t>& body,
                                  const std::string& platform) {
  // The last argument turns exceptions off; bad input gives a discarded value, which is tested
  // next.
  const nlohmann::json m = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (m.is_discarded()) return malformed("not valid JSON");
  if (!m.is_object()) return malformed("not a JSON object");
  UpdateInfo info;

  const auto version = m.find("version");
  if (version == m.end() || !version->is_string()) return malformed("no \"version\" text");
  info.version = version->get<std::string>();
  // Only the check matters here, the parsed value is dropped. `updater_check` relies on it when it
  // later takes the parse result without testing it.
  if (auto v = semver_parse(info.version); !v) return malformed(v.error());

  // A null counts as absent, here and for the date; any other type refuses the manifest.
  if (const auto notes = m.find("notes"); notes != m.end() && !notes->is_null()) {
    if (!notes->is_string()) return malformed("\"notes\" is not a text");
    info.notes = notes->get<std::string>();
  }
  if (const auto date = m.find("pub_date"); date != m.end() && !date->is_null()) {
    if (!date->is_string() || !valid_rfc3339(date->get_ref<const std::string&>()))
      return malformed("\"pub_date\" is not an RFC 3339 date and time");
    info.pub_date = date->get<std::string>();
  }

  const auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) return malformed("no \"platforms\" object");
  // One bad entry for some other platform refuses the whole manifest, even when our own entry is
  // fine.
  for (const auto& [name, entry] : platforms->items()) {
    if (!entry.is_object()) return malformed(fmt::format("platform \"{}\" is not an object", name));
    for (const char* key : {"url", "signature"}) {
      const auto field = entry.find(key);
      if (field == entry.end() || !field->is_string() ||
          field->get_ref<const std::string&>().empty())
        return malformed(fmt::format("platform \"{}\" has no \"{}\" text", name, key));
    }
  }
  const auto mine = platforms->find(platform);
  if (mine == platforms->end()) return malformed(fmt::format("no entry for \"{}\"", platform));
  info.url = (*mine)["url"].get<std::string>();
  if (!updater_is_https(info.url)) return malformed("the download URL is not https");
  // Decoding and parsing the signature already at this point lets `updater_check` go on to the
  // next endpoint when it is broken. The decoded text is what gets stored, and `updater_download`
  // parses it again.
  auto sig_text = minisign_base64_decode((*mine)["signature"].get<std::string>());
  if (!sig_text) return malformed("the signature is not base64");
  if (auto sig = minisign_parse_signature(sig_text.value()); !sig) return malformed(sig.error());
  info.signature = std::move(sig_text).value();
  return info;
}

// The trusted comment's TAB-separated "key:value" fields; nothing when one repeats.
std::optional<std::string> trusted_field(std::string_view comment, std::string_view key) {
  // For "version:1.2.3\tfile:app" the key "file" gives "app".
  std::optional<std::string> found;
  while (true) {
    const std::size_t tab = comment.find('\t');
    // Without a further tab the count is npos, so the last field takes the rest of the comment.
    const std::string_view field = comment.substr(0, tab);
    // The size test keeps the index of the colon in range, and the colon stops "file" from
    // matching "filename:x".
    if (field.size() > key.size() && field.substr(0, key.size()) == key &&
        field[key.size()] == ':') {
      if (found) return std::nullopt;
      found = std::string(field.substr(key.size() + 1));
    }
    if (tab == std::string_view::npos) return found;
    comment.remove_prefix(tab + 1);
  }
}

// A valid signature only shows that the key's owner signed these bytes. The signed version and
// file name tie them to the announced release, to this package and to this platform; without them
// an older release or another platform's build would pass too.
Status check_trusted_comment(const std::string& comment, const UpdaterSettings& settings,
                             const UpdateInfo& info) {
  const auto signed_version = trusted_field(comment, "version");
  if (!signed_version) return Error{"the signed comment names no version"};
  auto trusted = semver_parse(*signed_version);
  auto announced = semver_parse(info.version);
  auto current = semver_parse(info.current_version);
  if (!trusted) return Error{"the signed comment's " + trusted.error()};
  if (!announced) return Error{announced.error()};
  if (!current) return Error{"the running " + current.error()};
  // Compares canonical texts rather than precedence: "v1.2.3" equals "1.2.3", but "1.2.3+a" and
  // "1.2.3+b" differ, although `semver_compare` would call them equal.
  if (semver_text(trusted.value()) != semver_text(announced.value()))
    return Error{fmt::format("the signed version {} differs from the announced version {}",
                             *signed_version, info.version)};
  // An equal version is refused as well, so neither a reinstall nor a downgrade gets through.
  if (semver_compare(trusted.value(), current.value()) <= 0)
    return Error{fmt::format("the signed version {} is not newer than {}", *signed_version,
                             info.current_version)};
  // The name comes from this build and the signed version, never from the manifest's URL.
  const auto file = trusted_field(comment, "file");
  // The name is built from the canonical version, so the signed file name must not carry a leading
  // "v", even when the signed version does.
  const std::string expected = updater_artefact_name(settings, *signed_version);
  if (!file || *file != expected)
    return Error{fmt::format("the signed file name is not \"{}\"", expected)};
  return ok_status();
}

// Temporary files beside the program: ".<name>.update-" and the six characters mkostemp adds.
std::string temp_prefix(const std::string& program_name) {
  return "." + program_name + ".update-";
}

// For a program "app" this takes ".app.update-a1B2c3" and nothing longer or shorter, so that the
// clean-up leaves other files with a similar name alone.
bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
  for (const char c : name.substr(prefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Inode numbers are unique only within one file system, hence the device as well.
bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name `path` (not followed if a link) is the file open at `fd`.
bool same_file(int fd, const std::string& path) {
  struct stat open_st {};
  struct stat named {};
  return fstat(fd, &open_st) == 0 && lstat(path.c_str(), &named) == 0 && same_inode(open_st, named);
}

// Like `same_file`, but the name is looked up in an open directory, so the answer holds for that
// directory even if its path changes. A name that is gone counts as not the same.
bool same_file_at(int fd, int dfd, const char* name) {
  struct stat open_st {};
  struct stat named {};
  return fstat(fd, &open_st) == 0 && fstatat(dfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_inode(open_st, named);
}

// One write may take fewer bytes than it was given, so the loop moves on by what was really
// written.
Status write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure too; retrying could loop forever.
    if (w <= 0)
      return Error{fmt::format("writing the update failed: {}",
                               w < 0 ? std::strerror(errno) : "nothing written")};
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return ok_status();
}

}  // namespace

// Only the endpoints and the public key come from the JSON; the rest stays as in `base`. The
// endpoints of `base` are dropped, not added to, and a single bad URL refuses the whole settings.
Result<UpdaterSettings> updater_settings_from_json(const nlohmann::json& updater,
                                                   UpdaterSettings base) {
  if (!updater.is_object()) return Error{"updater settings: not an object"};
  UpdaterSettings s = std::move(base);
  s.endpoints.clear();
  const auto endpoints = updater.find("endpoints");
  if (endpoints == updater.end() || !endpoints->is_array() || endpoints->empty())
    return Error{"updater settings: \"endpoints\" is not a list of URLs"};
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return Error{"updater settings: \"endpoints\" is not a list of URLs"};
    if (!updater_is_https(e.get_ref<const std::string&>()))
      return Error{"updater settings: endpoint is not https: " + e.get<std::string>()};
    s.endpoints.push_back(e.get<std::string>());
  }
  const auto pubkey = updater.find("pubkey");
  if (pubkey == updater.end() || !pubkey->is_string())
    return Error{"updater settings: no \"pubkey\" text"};
  // Parsed only to report a bad key at start instead of at the first download. The text is kept,
  // and `updater_download` parses it again.
  if (auto key = minisign_parse_public_key(pubkey->get_ref<const std::string&>()); !key)
    return Error{"updater settings: " + key.error()};
  s.pubkey = pubkey->get<std::string>();
  return s;
}

// Has three outcomes: an error, an empty optional for "nothing newer", or the update. The first
// endpoint with a valid manifest decides, even when it offers nothing newer; later ones are asked
// only after a failure.
Result<std::optional<UpdateInfo>> updater_check(const UpdaterSettings& settings,
                                                const std::string& current_version) {
  auto current = semver_parse(current_version);
  if (!current) return Error{"the running " + current.error()};
  if (settings.endpoints.empty()) return Error{"no update endpoint is configured"};
  std::string errors;
  for (const std::string& endpoint : settings.endpoints) {
    auto body = updater_fetch(settings, endpoint, settings.manifest_max_bytes,
                              settings.manifest_timeout_s, nullptr, "update manifest");
    Result<UpdateInfo> info = body ? parse_manifest(body.value(), settings.platform)
                                   : Result<UpdateInfo>(Error{body.error()});
    if (!info) {
      // Each failure is kept, joined by "; ", and reported only if no endpoint gives a valid
      // manifest.
      errors += (errors.empty() ? "" : "; ") + info.error();
      continue;
    }
    // `check_trusted_comment` needs this later to compare the signed version with the running one.
    info->current_version = current_version;
    const SemVer remote = semver_parse(info->version).value();
    if (semver_compare(remote, current.value()) <= 0) return std::optional<UpdateInfo>();
    return std::optional<UpdateInfo>(std::move(info).value());
  }
  return Error{errors};
}

// "v1.2.3" and "1.2.3" give the same name. Text that does not parse is used as it stands.
std::string updater_artefact_name(const UpdaterSettings& settings, const std::string& version) {
  auto v = semver_parse(version);
  return fmt::format("{}-{}-{}", settings.package_name, v ? semver_text(v.value()) : version,
                     settings.platform);
}

// The source is left with fd -1, so its destructor neither closes the descriptor nor removes the
// file.
StagedUpdate::StagedUpdate(StagedUpdate&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      path(std::exchange(other.path, {})),
      target(std::exchange(other.target, {})) {}

StagedUpdate& StagedUpdate::operator=(StagedUpdate&& other) noexcept {
  if (this != &other) {
    // The old file moves into `gone`, which removes and closes it at the end of this block.
    // Without the self-assignment check above, the object's own file would go that way.
    StagedUpdate gone(std::move(*this));
    fd = std::exchange(other.fd, -1);
    path = std::exchange(other.path, {});
    target = std::exchange(other.target, {});
  }
  return *this;
}

StagedUpdate::~StagedUpdate() {
  // An empty path with an open descriptor means the file was installed: it is closed but not
  // removed.
  if (fd < 0) return;
  // Only our own file: the name may have been taken by another since.
  if (!path.empty() && same_file(fd, path)) unlink(path.c_str());
  // Closing also gives up the lock taken in `updater_stage`, so it comes after the removal.
  close(fd);
}

// Removes what broken-off downloads left beside the program. The lock tells live files from dead
// ones: a download holds it as long as its descriptor is open, and the kernel drops it when the
// process ends. Failures are passed over in silence, as this is only tidying up.
void updater_remove_stale(const std::string& target_executable_path) {
  char real[PATH_MAX];
  if (!realpath(target_executable_path.c_str(), real)) return;
  const std::string target(real);
  const std::size_t slash = target.rfind('/');
  const std::string prefix = temp_prefix(target.substr(slash + 1));
  // For a program directly in the root, such as "/app", the slash is at 0 and the directory must
  // be "/", not empty text.
  const int dfd =
      open(target.substr(0, slash == 0 ? 1 : slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  // On success the stream owns `dfd`, and `closedir` closes it; only a failure leaves that to us.
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    close(dfd);
    return;
  }
  while (const dirent* e = readdir(dir)) {
    const std::string_view name(e->d_name);
    if (!is_temp_name(name, prefix)) continue;
    // Look before opening: never a link, a FIFO or a device.
    struct stat seen {};
    if (fstatat(dfd, e->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_uid != geteuid())
      continue;
    // The file may have changed since the look: O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a
    // FIFO from blocking the open.
    const int fd =
        openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // The order below matters: the lock comes first and the name is compared after it, so the file
    // removed is the one locked here.
    struct stat st {};
    // Unlocked: no download holds it. Still the file looked at: not swapped meanwhile.
    if (fstat(fd, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file_at(fd, dfd, e->d_name))
      unlinkat(dfd, e->d_name, 0);
    close(fd);
  }
  closedir(dir);
}

Result<StagedUpdate> updater_stage(const std::string& target_executable_path) {
  // Replace the file itself, not a symbolic link that points at it.
  char real[PATH_MAX];
  if (!realpath(target_executable_path.c_str(), real))
    return Error{fmt::format("cannot find the program to replace: {}", std::strerror(errno))};
  struct stat old_stat {};
  if (stat(real, &old_stat) != 0 || !S_ISREG(old_stat.st_mode))
    return Error{"the program to replace is not a regular file"};
  // Runs before our own file exists, so leftovers free their disk space ahead of the download.
  updater_remove_stale(real);
  const std::string target(real);
  const std::size_t slash = target.rfind('/');
  // The file must lie in the program's own directory, since rename works only within one file
  // system.
  const std::string pattern =
      target.substr(0, slash + 1) + temp_prefix(target.substr(slash + 1)) + "XXXXXX";
  // Another instance's clean-up may take a new file in the moment between its creation and
  // its lock. The clean-up removes only what it holds locked itself, so a file that still has
  // its name once this lock is held stays ours; one that lost it is given up for a new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // mkostemp overwrites the X's in place, so each attempt needs a fresh copy of the pattern.
    std::string temp = pattern;
    const int fd = mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0)
      return Error{fmt::format("cannot write next to the program: {}", std::strerror(errno))};
    StagedUpdate made;  // removes the file unless it is handed back
    made.fd = fd;
    made.path = std::move(temp);
    made.target = target;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // a clean-up holds it and removes it
      return Error{fmt::format("cannot lock the update's file: {}", std::strerror(errno))};
    }
    // Descriptor, lock and name pass to the caller together. When the name is lost, `made` closes
    // the descriptor at the end of the round and the next attempt starts anew.
    if (same_file(fd, made.path)) return made;
  }
  return Error{"cannot lock the update's file: another instance keeps removing it"};
}

// Goes from the cheap checks through staging and transfer to the check of the bytes on disk. From
// staging on, an early return destroys `staged`, which removes the partial file, so a caller only
// ever gets a file that passed every check.
Result<StagedUpdate> updater_download(const UpdaterSettings& settings, const UpdateInfo& info,
                                      const UpdaterProgress& progress) {
  // Key and signature are checked before the download, so a bad one costs no transfer.
  auto key = minisign_parse_public_key(settings.pubkey);
  if (!key) return Error{key.error()};
  auto sig = minisign_parse_signature(info.signature);
  if (!sig) return Error{sig.error()};
  // The second byte tells "ED" from "Ed". The digest computed below fits only the prehashed kind.
  if (sig->algorithm[1] != 'D') return Error{"legacy (not prehashed) signatures are refused"};
  // Only an early and clearer error for a wrong key; the proof is the signature check after the
  // download.
  if (sig->key_id != key->key_id) return Error{"the signature was made with another key"};

  auto target = updater_install_target(settings);
  if (!target) return Error{target.error()};
  auto staged = updater_stage(target.value());
  if (!staged) return Error{staged.error()};
  // Straight to disk: the body never sits in memory, whatever its size.
  const int fd = staged->fd;
  // Copies just the descriptor's number. `staged` stays the owner and has to outlive the transfer.
  const UpdaterSink to_file = [fd](const std::uint8_t* data, std::size_t n) {
    return write_all(fd, data, n);
  };
  if (Status got =
          updater_fetch_to(settings, info.url, settings.download_max_bytes,
                           settings.download_timeout_s, &progress, "update download", to_file);
      !got)
    return Error{got.error()};
  if (fsync(fd) != 0)
    return Error{fmt::format("writing the update failed (fsync): {}", std::strerror(errno))};

  // The very bytes that will be installed: read back from the file.
  auto digest = minisign_digest_file(fd);
  if (!digest) return Error{digest.error()};
  // The comment's text is handed back only once its own signature has held, so the fields read
  // from it next are signed ones.
  auto comment = minisign_verify_digest(key.value(), sig.value(), digest.value());
  if (!comment) return Error{comment.error()};
  if (auto st = check_trusted_comment(comment.value(), settings, info); !st)
    return Error{st.error()};
  return staged;
}

// Takes the staged file by value and so uses it up: on a failure before the rename the destructor
// removes it, and a new try needs a new download.
Status updater_install(StagedUpdate staged) {
  if (staged.fd < 0 || staged.path.empty()) return Error{"no update is staged"};
  struct stat st {};
  if (fstat(staged.fd, &st) != 0 || st.st_size == 0) return Error{"the update is empty"};
  // Still the file that was verified: nothing took its name since.
  if (!same_file(staged.fd, staged.path)) return Error{"the verified update is gone"};
  struct stat old_stat {};
  if (stat(staged.target.c_str(), &old_stat) != 0 || !S_ISREG(old_stat.st_mode))
    return Error{"the program to replace is not a regular file"};
  // Reads errno, so it has to be called straight after the failed step.
  const auto fail = [](const char* step) {
    return Error{fmt::format("installing the update failed ({}): {}", step, std::strerror(errno))};
  };
  // mkostemp made the file with mode 0600, which could not be run. The old program's mode is
  // copied before the rename, so the program's name never leads to a file that cannot be started.
  if (fchmod(staged.fd, old_stat.st_mode & 07777) != 0) return fail("chmod");
  // The contents must reach the disk before the name does; otherwise a crash could leave the
  // program's name on an incomplete file.
  if (fsync(staged.fd) != 0) return fail("fsync");
  // Replaces the name in one step: others see either the old program or the new one. A running
  // process keeps the old file open and goes on unharmed.
  if (rename(staged.path.c_str(), staged.target.c_str()) != 0) return fail("rename");
  staged.path.clear();  // installed: nothing left to remove
  // Make the rename itself durable.
  const std::string dir =
      staged.target.substr(0, std::max<std::size_t>(staged.target.rfind('/'), 1));
  // A failure here is not reported, because the new program is already in place.
  if (const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return ok_status();
}

Result<std::string> updater_running_executable() {
  char buf[PATH_MAX];
  // readlink adds no closing zero, so the text is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return Error{fmt::format("cannot find the running program: {}", std::strerror(errno))};
  return std::string(buf, static_cast<std::size_t>(n));
}

// A configured path takes precedence over the program that is running now.
Result<std::string> updater_install_target(const UpdaterSettings& settings) {
  if (!settings.install_path.empty()) return settings.install_path;
  return updater_running_executable();
}

Status updater_download_and_install(const UpdaterSettings& settings, const UpdateInfo& info,
                                    const UpdaterProgress& progress) {
  auto staged = updater_download(settings, info, progress);
  if (!staged) return Error{staged.error()};
  // Moves the file on with its lock still held, so another instance's clean-up leaves it alone
  // between the check and the install.
  return updater_install(std::move(staged).value());
}
