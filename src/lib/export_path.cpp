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

// The first free name for `unix_seconds` in the folder open in `r`, made ours as an empty file
// that stays open there. O_EXCL creates the name or fails without opening what is there, link or
// not; the same holds for another process naming a recording in the same second.
Result<Reservation> reserve_file(Reservation r, const std::filesystem::path& folder,
                                 std::uint64_t unix_seconds) {
  for (int n = 1; n <= kExportNameTries; ++n) {
    std::string name = n == 1 ? fmt::format("quenvar-synth-export-{}.wav", unix_seconds)
                              : fmt::format("quenvar-synth-export-{}-{}.wav", unix_seconds, n);
    r.file = ::openat(r.dir, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (r.file >= 0) {
      // The folder's path is valid UTF-8 by now: the text answered is the file's own path.
      r.path = (folder / name).string();
      r.name = std::move(name);
      return r;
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

// The export folder, opened once: whatever is renamed or put at its name afterwards, the file is
// made in the folder checked here. It must be a folder of this user; a link of this user's to a
// folder of this user's is as good. A folder another user made (in a shared home, say) is theirs
// to read, replace or fill with links. Only names are made in it, so it is opened as a path.
Result<Reservation> open_folder(const std::filesystem::path& folder) {
  const auto others = [&] {
    return Error{fmt::format("Could not create export dir: '{}' belongs to another user",
                             utf8_text(folder.string()))};
  };
  struct stat link {};
  if (::lstat(folder.c_str(), &link) != 0)
    return Error{
        fmt::format("Could not create export dir: {}", std::generic_category().message(errno))};
  if (link.st_uid != ::geteuid()) return others();
  Reservation r;
  r.dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat target {};
  if (r.dir < 0 || ::fstat(r.dir, &target) != 0)
    return Error{
        fmt::format("Could not create export dir: {}", std::generic_category().message(errno))};
  if (target.st_uid != ::geteuid()) return others();
  return r;
}

}  // namespace

std::uint64_t export_path_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<Reservation> export_path_prepare(std::uint64_t unix_seconds) {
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
  Result<Reservation> opened = open_folder(folder);
  if (!opened) return opened;
  return reserve_file(std::move(opened).value(), folder, unix_seconds);
}

Result<std::string> native_start_recording(float duration_sec) {
  Result<float> duration =
      validate_f32("duration_sec", duration_sec, command_ranges::kRecordingDuration);
  if (!duration) return Error{std::move(duration).error()};
  Result<Reservation> reserved = export_path_prepare(export_path_clock_seconds());
  if (!reserved) return Error{std::move(reserved).error()};
  std::string path = reserved->path;
  EngineMessage m = engine_message(MessageKind::StartRecording, duration.value());
  m.text = path;
  // Pending before the worker can hear of it, so its writer always finds the file there.
  m.recording = recording_pending_add(std::move(reserved).value());
  const std::uint64_t id = m.recording;
  if (Status s = commands_post(std::move(m)); !s) {
    recording_pending_remove(id);  // nothing will ever write it
    return Error{std::move(s).error()};
  }
  return path;
}
