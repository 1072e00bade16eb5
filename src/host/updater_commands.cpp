// The page's updater commands: each runs on a thread of its own and is answered once.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "host/updater.h"

namespace {

// What the page's calls share: the last offer and the last verified download.
struct UpdaterState {
  // Guards the three fields below. It is held for short reads, swaps and assignments, not across a
  // transfer or an install, so another call can be refused at once while one is running.
  std::mutex lock;
  // Set by updater_handle before the thread starts and cleared by its `finish`; this flag, not the
  // lock, keeps operations from overlapping.
  bool busy = false;
  std::optional<UpdateInfo> offered;
  std::optional<StagedUpdate> verified;
};

UpdaterState& updater_state() {
  // Never destroyed: an operation's thread may still be running when the process exits.
  static UpdaterState* state = new UpdaterState;
  return *state;
}

enum class Op { check, download, install, download_and_install };

// The plugin's own names: the host passes what follows "plugin:updater|".
std::optional<Op> op_of(const std::string& name) {
  if (name == "check") return Op::check;
  if (name == "download") return Op::download;
  if (name == "install") return Op::install;
  if (name == "download_and_install") return Op::download_and_install;
  return std::nullopt;
}

// An offer without notes or date gives empty strings for them; null stands for no offer at all.
nlohmann::json offer_json(const std::optional<UpdateInfo>& info) {
  if (!info) return nullptr;
  return {{"version", info->version}, {"notes", info->notes}, {"pub_date", info->pub_date}};
}

// The offer to download: the remembered one, else a fresh check.
Result<UpdateInfo> offer_for_download(const UpdaterSettings& settings,
                                      const std::string& current_version) {
  {
    // The offer is copied out under the lock. The block ends before updater_check, so the lock is
    // free during the request.
    UpdaterState& st = updater_state();
    std::lock_guard<std::mutex> g(st.lock);
    if (st.offered) return *st.offered;
  }
  auto checked = updater_check(settings, current_version);
  if (!checked) return Error{checked.error()};
  if (!checked.value()) return Error{"no update is available"};
  return *checked.value();
}

Result<nlohmann::json> run_op(Op op, const UpdaterSettings& settings,
                              const std::string& current_version, const std::string& channel,
                              const UpdaterChannelSend& send) {
  UpdaterState& st = updater_state();
  if (op == Op::check) {
    // Clean-up is best effort: when the target can't be determined, the check still goes ahead.
    if (auto target = updater_install_target(settings)) updater_remove_stale(target.value());
    auto checked = updater_check(settings, current_version);
    if (!checked) return Error{checked.error()};
    std::lock_guard<std::mutex> g(st.lock);
    // A check that finds nothing also overwrites an older offer, so the next download asks the
    // endpoint again.
    st.offered = checked.value();
    return offer_json(checked.value());
  }

  if (op == Op::install) {
    std::optional<StagedUpdate> staged;
    {
      std::lock_guard<std::mutex> g(st.lock);
      // Takes the file out of the shared state. If the install then fails, the file is not put
      // back and a new download is needed.
      staged.swap(st.verified);
    }
    if (!staged) return Error{"no verified update has been downloaded"};
    if (auto done = updater_install(std::move(*staged)); !done) return Error{done.error()};
    return nlohmann::json(nullptr);
  }

  auto info = offer_for_download(settings, current_version);
  if (!info) return Error{info.error()};
  // The length is known only with the first chunk, so "Started" waits for it. A 1000-byte body in
  // chunks of 600 and 400 gives Started 1000, Progress 600, Progress 400, Finished.
  bool started = false;
  const auto emit = [&](nlohmann::json message) {
    if (!channel.empty() && send) send(channel, std::move(message));
  };
  const UpdaterProgress progress = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    if (!started) {
      started = true;
      emit({{"event", "Started"},
            {"data", {{"contentLength", total ? nlohmann::json(*total) : nlohmann::json()}}}});
    }
    emit({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
  };
  auto staged = updater_download(settings, info.value(), progress);
  if (!staged) return Error{staged.error()};
  // With no chunk reported, "Started" is still sent, so the page sees it before "Finished".
  if (!started) emit({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
  // Sent once the download has verified, but before any install; a failed download is told by the
  // rejection alone.
  emit({{"event", "Finished"}});

  if (op == Op::download) {
    std::optional<StagedUpdate> replaced;  // removed outside the lock
    // Declared after `replaced`, so it is destroyed first: the lock is released before the older
    // download's file is removed.
    std::lock_guard<std::mutex> g(st.lock);
    replaced.swap(st.verified);
    st.verified = std::move(staged).value();
    return nlohmann::json(nullptr);
  }
  if (auto done = updater_install(std::move(staged).value()); !done) return Error{done.error()};
  return nlohmann::json(nullptr);
}

}  // namespace

bool updater_handle(const UpdaterSettings& settings, const std::string& current_version,
                    Invocation inv, UpdaterChannelSend channel_send) {
  const auto op = op_of(inv.command);
  if (!op) return false;

  std::string channel;
  if (const auto* args = std::get_if<nlohmann::json>(&inv.args); args && args->is_object()) {
    if (const auto on_event = args->find("onEvent"); on_event != args->end()) {
      // Rejected before `busy` is taken, so there is nothing to release here. A missing onEvent
      // leaves the channel empty, which turns progress off.
      if (!on_event->is_string()) {
        inv.responder.reject(
            fmt::format("invalid args `onEvent` for command `{}`: expected a text", inv.command));
        return true;
      }
      channel = on_event->get<std::string>();
    }
  }

  UpdaterState& st = updater_state();
  bool busy = false;
  {
    std::lock_guard<std::mutex> g(st.lock);
    // Read and set under one lock, so two calls can't both see false. A refused call must not
    // clear the flag, which belongs to the running operation.
    busy = st.busy;
    st.busy = true;
  }
  if (busy) {
    inv.responder.reject("another update operation is running");
    return true;
  }
  // Shared, so the call is still answered when no thread can be started.
  auto responder = std::make_shared<InvokeResponder>(std::move(inv.responder));
  // Clears `busy` before answering: a page that sends its next command as soon as it has the
  // answer would otherwise be refused.
  const auto finish = [](const InvokeResponder& r, Result<nlohmann::json> result) {
    {
      UpdaterState& state = updater_state();
      std::lock_guard<std::mutex> g(state.lock);
      state.busy = false;
    }
    if (result)
      r.resolve(result.value().dump());
    else
      r.reject(result.error());
  };
  try {
    // The thread outlives this call, so it captures copies of the settings and texts, not
    // references.
    std::thread([op = *op, settings, current_version, channel, send = std::move(channel_send),
                 responder, finish] {
      finish(*responder, run_op(op, settings, current_version, channel, send));
    }).detach();
  } catch (const std::system_error& e) {
    // Without this, `busy` would stay set and later commands would be refused until the program
    // restarts.
    finish(*responder, Error{fmt::format("could not start the update operation: {}", e.what())});
  }
  return true;
}
