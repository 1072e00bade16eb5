// The recording export path and the body of `native_start_recording`.
#include "lib/export_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "audio/engine_message.h"
#include "audio/recording.h"
#include "lib/commands.h"
#include "lib/validate.h"
#include "sys/folders.h"

namespace {

// Linux paths are bytes; a text for the user gets U+FFFD for invalid ones.
std::string utf8_text(const std::string& path) {
  gchar* valid = g_utf8_make_valid(path.c_str(), static_cast<gssize>(path.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// The first free name for `unix_seconds`, made ours as an empty file. O_EXCL creates the name or
// fails without opening what is there, link or not; the same holds for another process naming a
// recording in the same second.
Result<std::string> reserve_file(const std::filesystem::path& folder, std::uint64_t unix_seconds) {
  for (int n = 1; n <= kExportNameTries; ++n) {
    const std::string name = n == 1
                                 ? fmt::format("quenvar-synth-export-{}.wav", unix_seconds)
                                 : fmt::format("quenvar-synth-export-{}-{}.wav", unix_seconds, n);
    // The folder's path is valid UTF-8 by now: the text answered is the file's own path.
    std::string path = (folder / name).string();
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    const int err = errno;
    if (err != EEXIST) {
      return Error{
          fmt::format("Could not create export file: {}", std::generic_category().message(err))};
    }
  }
  return Error{
      fmt::format("Could not create export file: every name from quenvar-synth-export-{0}.wav to "
                  "quenvar-synth-export-{0}-{1}.wav is taken",
                  unix_seconds, kExportNameTries)};
}

// Why the export folder is not one to write into, or nothing. It must be a folder of this user;
// a link of this user's to a folder of this user's is as good. A folder another user made (in a
// shared home, say) is theirs to read, replace or fill with links.
std::optional<std::string> untrusted_folder(const std::filesystem::path& folder) {
  struct stat link {};
  struct stat target {};
  if (::lstat(folder.c_str(), &link) != 0 || ::stat(folder.c_str(), &target) != 0)
    return std::generic_category().message(errno);
  if (!S_ISDIR(target.st_mode)) return std::generic_category().message(EEXIST);
  if (link.st_uid != ::geteuid() || target.st_uid != ::geteuid())
    return fmt::format("'{}' belongs to another user", utf8_text(folder.string()));
  return std::nullopt;
}

}  // namespace

std::uint64_t export_path_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<std::string> export_path_prepare(std::uint64_t unix_seconds) {
  std::optional<std::string> documents = documents_folder();
  if (!documents) return Error{"Could not resolve user Documents directory"};
  // The answer is UTF-8 text and must name the file that gets written: a path that cannot be
  // written as that text is refused before anything is made.
  if (!g_utf8_validate(documents->data(), static_cast<gssize>(documents->size()), nullptr)) {
    return Error{fmt::format(
        "Could not create export dir: the Documents folder's path is not valid UTF-8: {}",
        utf8_text(*documents))};
  }
  const std::filesystem::path folder = std::filesystem::path(*documents) / "Quenvar Synth";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error{fmt::format("Could not create export dir: {}", ec.message())};
  if (std::optional<std::string> why = untrusted_folder(folder))
    return Error{fmt::format("Could not create export dir: {}", *why)};
  return reserve_file(folder, unix_seconds);
}

void export_path_release(const std::string& path) noexcept {
  ::unlink(path.c_str());
}

Result<std::string> native_start_recording(float duration_sec) {
  Result<float> duration =
      validate_f32("duration_sec", duration_sec, command_ranges::kRecordingDuration);
  if (!duration) return Error{std::move(duration).error()};
  Result<std::string> path = export_path_prepare(export_path_clock_seconds());
  if (!path) return path;
  EngineMessage m = engine_message(MessageKind::StartRecording, duration.value());
  m.text = path.value();
  // Pending before the worker can hear of it, so its writer always has an entry to settle.
  recording_pending_add(path.value());
  if (Status s = commands_post(std::move(m)); !s) {
    export_path_release(path.value());  // nothing will ever write it
    recording_pending_settle(path.value());
    return Error{std::move(s).error()};
  }
  return path;
}
