/*
 * The start-up path is a straight line: the builder is filled, the context is made on a helper
 * thread that is joined at once, and both are then moved into the host's run call. A ContextJob in
 * the caller's frame carries the input to that thread and the result back. Failure to start the
 * thread or an empty result exits with 101, a failed host run with 1, a normal end with 0.
 */
#include "lib/run.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/engine.h"
#include "host/app.h"
#include "host/updater_plugin.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"
#include "lib/dispatcher.h"
#include "sys/thread_name.h"

namespace {

// The message for a failed thread start spells this size out as 8MiB, so change both together.
constexpr std::size_t context_stack_bytes = 8u * 1024u * 1024u;

struct ContextJob {
  ContextEntry entry;
  AssetTable assets;
  std::optional<AppContext> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  set_current_thread_name(run_context_thread_name);
  try {
    job->result = job->entry(job->assets);
  } catch (...) {
    // An exception must not leave a thread's start routine, as that would end the process without
    // the message; it becomes the same empty result as an entry that answers none.
    job->result.reset();
  }
  return nullptr;
}

Status setup_hook(HostApp&) {
  return ok_status();
}

// A recording running when the window closes is stopped and written, and its writer (or one
// still at work) gets a bounded time to finish; what cannot finish is given up, its file removed
// or emptied.
constexpr auto kRecordingsBound = std::chrono::seconds(10);

void finish_recordings() {
  (void)engine_finish_recordings(kRecordingsBound);
}

[[noreturn]] void fatal(const std::string& line, int status) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace

void run_with(ContextEntry entry) {
  HostBuilder builder = host_builder_default();
  host_builder_plugin(builder, updater_plugin());
  host_builder_setup(builder, setup_hook);
  host_builder_invoke_handler(builder, command_dispatcher);
  host_builder_on_exit(builder, finish_recordings);

  ContextJob job{entry, asset_table_embedded(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fatal(fmt::format("unable to create thread with 8MiB stack: {}\n", std::strerror(rc)), 101);
  // The thread writes into `job` in this frame, so the join must come before the result is read.
  pthread_join(thread, nullptr);
  if (!job.result)
    fatal(fmt::format("the generated {} `Context` panicked during creation\n", host_framework_name),
          101);

  Status s = host_builder_run(std::move(builder), std::move(*job.result));
  if (!s)
    fatal(
        fmt::format("[fatal] {} application failed to start: {}\n", host_framework_name, s.error()),
        1);
  std::exit(0);
}

void run() {
  run_with(context_thread_entry);
}
