// Device watchdog. Its lines go to standard error only, never to the engine log file.
#include "audio/watchdog.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "sys/audio_output.h"

namespace {

// Compares the default output device's name with a remembered baseline at each poll, and posts a
// notice when they differ. The receiver is checked after each sleep, so the thread ends about one
// interval after its worker has gone.
constexpr auto kPollInterval = std::chrono::milliseconds(500);

std::optional<std::string> default_device_name() {
  const AudioBackend& lib = audio_output();
  const std::optional<AudioDevice> device = lib.default_output_device();
  if (!device) return std::nullopt;
  Result<std::string> name = lib.device_name(*device);
  if (!name.ok()) return std::nullopt;
  return std::move(name).value();
}

void print_line(const std::string& line) {
  // Joined first so that text and line break go out in a single write.
  const std::string out = line + "\n";
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace

void device_watchdog_main(QueueSender<DeviceChangeNotice> notices) {
  std::optional<std::string> baseline = default_device_name();
  while (!baseline) {
    std::this_thread::sleep_for(kPollInterval);
    if (!notices.receiver_alive()) return;
    baseline = default_device_name();
  }
  print_line(fmt::format("[native audio] device watchdog started, baseline: '{}'", *baseline));
  for (;;) {
    std::this_thread::sleep_for(kPollInterval);
    if (!notices.receiver_alive()) return;
    std::optional<std::string> name = default_device_name();
    // A missing or unreadable name is not a change: the baseline stays, so a device that vanishes
    // and returns under the same name brings no notice.
    if (!name || *name == *baseline) continue;
    print_line(fmt::format("[native audio] watchdog: default device changed: '{}' \xE2\x86\x92 '{}'",
                           *baseline, *name));
    // A full queue drops the notice; the worker has two waiting already.
    (void)notices.try_send(DeviceChangeNotice{});
    // Moved on even when the notice was dropped, so each change is reported once.
    baseline = std::move(name);
  }
}
