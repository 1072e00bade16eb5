// Engine start and message posting. The slot lives once per process; its lock is held through a
// whole start, and only around the non-blocking send of a post.
#include "audio/engine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/engine_log.h"
#include "audio/queue.h"
#include "audio/recording.h"
#include "audio/stats.h"
#include "audio/watchdog.h"
#include "audio/worker.h"
#include "sys/thread_name.h"

namespace {

constexpr std::size_t kMessageCapacity = 8192;
constexpr std::size_t kDeviceChangeCapacity = 2;
constexpr auto kSetupTimeout = std::chrono::seconds(5);

struct EngineSlot {
  std::mutex lock;
  bool poisoned = false;
  QueueSender<EngineMessage> sender;
};

std::once_flag g_slot_once;
std::atomic<EngineSlot*> g_slot{nullptr};

EngineSlot& init_engine_slot() {
  std::call_once(g_slot_once, [] { g_slot.store(new EngineSlot, std::memory_order_release); });
  return *g_slot.load(std::memory_order_acquire);
}

void audio_worker_entry(QueueReceiver<EngineMessage> messages,
                        QueueReceiver<DeviceChangeNotice> device_changes,
                        QueueSender<SetupResult> setup) {
  set_current_thread_name("synth-audio-worker");
  try {
    audio_worker_main(std::move(messages), std::move(device_changes), std::move(setup));
  } catch (const std::exception& e) {
    // An abnormal end (the exclusive render thread could not be spawned) ends this thread only:
    // its state and queue ends are gone by now, so the start and the posts see it as ended.
    const std::string line =
        fmt::format("thread 'synth-audio-worker' ended abnormally: {}\n", e.what());
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
}

void device_watchdog_entry(QueueSender<DeviceChangeNotice> notices) {
  set_current_thread_name("synth-device-watchdog");
  device_watchdog_main(std::move(notices));
}

Result<std::string> run_start(EngineSlot& slot) {
  auto messages = bounded_queue<EngineMessage>(kMessageCapacity);
  auto device_changes = bounded_queue<DeviceChangeNotice>(kDeviceChangeCapacity);
  auto setup = bounded_queue<SetupResult>(1);

  try {
    std::thread(audio_worker_entry, std::move(messages.receiver),
                std::move(device_changes.receiver), std::move(setup.sender))
        .detach();
  } catch (const std::system_error& e) {
    return Error{fmt::format("Failed to spawn audio worker thread: {}", e.code().message())};
  }
  try {
    std::thread(device_watchdog_entry, std::move(device_changes.sender)).detach();
  } catch (const std::system_error& e) {
    // The worker finds its device-change queue without a sender and ends at its first turn.
    return Error{fmt::format("Failed to spawn device watchdog: {}", e.code().message())};
  }

  SetupResult result;
  const RecvResult r = setup.receiver.recv_timeout(result, kSetupTimeout);
  if (r != RecvResult::Received) return Error{"Audio engine setup timed out (5 seconds)"};
  if (!result.ok) return Error{std::move(result.text)};
  slot.sender = std::move(messages.sender);
  return std::move(result.text);
}

}  // namespace

Result<std::string> start_engine() {
  EngineSlot& slot = init_engine_slot();
  std::lock_guard<std::mutex> g(slot.lock);
  if (slot.poisoned) return Error{"Audio engine state lock poisoned"};
  if (slot.sender) return std::string("Audio engine already running");
  try {
    return run_start(slot);
  } catch (...) {
    // A start that ends abnormally leaves the slot unusable for good, as a poisoned lock would.
    slot.poisoned = true;
    return Error{"Audio engine state lock poisoned"};
  }
}

Status post_engine_message(EngineMessage message) {
  EngineSlot* slot = g_slot.load(std::memory_order_acquire);
  if (!slot) return Error{"Audio engine not started"};
  SendResult sent;
  {
    std::lock_guard<std::mutex> g(slot->lock);
    if (slot->poisoned) return Error{"Audio engine state lock poisoned"};
    if (!slot->sender) return Error{"Audio engine not running"};
    sent = slot->sender.try_send(message);
  }
  // A message that was not handed over is destroyed with its text when it goes out of scope.
  switch (sent) {
    case SendResult::Sent:
      return ok_status();
    case SendResult::Full:
      stats_add(engine_stats().channel_full_drops, 1);
      return Error{"Audio message channel full (worker stalled?); message dropped"};
    case SendResult::Disconnected:
      break;
  }
  return Error{"Audio message channel disconnected"};
}

RecordingsFinished engine_finish_recordings(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  RecordingsFinished out;
  out.pending = recording_pending_count();
  if (out.pending != 0) {
    // A capture with no engine to stop it, or a full queue, is left to the bound.
    (void)post_engine_message(engine_message(MessageKind::StopRecording));
    if (!recording_pending_wait(deadline)) out.unfinished = recording_pending_abandon_all();
  }
  out.lost = recording_lost_count();
  if (out.unfinished.empty()) return out;
  // One line for each fate, naming the files as they are now: a file moved since is named where
  // it went, and only one that was removed is said to be.
  using Fate = AbandonedRecording::Fate;
  const auto names = [&](Fate fate) {
    std::string text;
    for (const AbandonedRecording& a : out.unfinished) {
      if (a.fate != fate) continue;
      if (!text.empty()) text += ", ";
      if (fate == Fate::Kept) {
        text += fmt::format("'{}' (cannot remove it: {})", a.path, std::strerror(a.not_removed));
      } else if (fate == Fate::Stuck) {
        text += fmt::format("'{}' (cannot empty it: {}; cannot remove it: {})", a.path,
                            std::strerror(a.not_emptied), std::strerror(a.not_removed));
      } else if (fate != Fate::Emptied) {
        text += fmt::format("'{}'", a.path);
      } else if (a.now.empty()) {
        text += fmt::format("moved from '{}' to where it cannot be told", a.path);
      } else {
        text += fmt::format("'{}' (moved from '{}')", a.now, a.path);
      }
    }
    return text;
  };
  const std::string within = fmt::format("recording not written: not finished within {:g} s, ",
                                         static_cast<double>(bound.count()) / 1000.0);
  for (const auto& [fate, what] :
       {std::pair{Fate::Removed, "removed: "}, std::pair{Fate::Emptied, "left empty: "},
        std::pair{Fate::Deleted, "deleted during the recording: "},
        std::pair{Fate::Kept, "left empty at its path: "},
        std::pair{Fate::Stuck, "left as it was at its path: "}}) {
    if (const std::string listed = names(fate); !listed.empty()) engine_log(within + what + listed);
  }
  return out;
}
