// The recording export path and the body of `native_start_recording`.
#include "lib/export_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "audio/engine_message.h"
#include "audio/recording.h"
#include "lib/commands.h"
#include "lib/validate.h"
#include "sys/folders.h"

namespace {

// Linux paths are bytes; the page and the worker get UTF-8, with U+FFFD for invalid bytes.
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
    // The worker opens the text, so the text is what is reserved.
    std::string path = utf8_text((folder / name).string());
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

}  // namespace

std::uint64_t export_path_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<std::string> export_path_prepare(std::uint64_t unix_seconds) {
  std::optional<std::string> documents = documents_folder();
  if (!documents) return Error{"Could not resolve user Documents directory"};
  const std::filesystem::path folder = std::filesystem::path(*documents) / "Quenvar Synth";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) {
    ec = std::make_error_code(std::errc::file_exists);
  }
  if (ec) return Error{fmt::format("Could not create export dir: {}", ec.message())};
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
