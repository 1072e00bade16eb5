// The command bridge on the window's thread: one note from JSON text to a posted message, and
// one visualizer answer encoded. Neither may wait on the engine. Also the nesting check that
// every JSON body passes before it is parsed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "audio/engine.h"
#include "audio/visualizer.h"
#include "host/invoke.h"
#include "host/ipc.h"
#include "lib/dispatcher.h"
#include "sys/audio_output.h"
#include "sys/virtual_audio.h"

namespace {

// A running engine on a virtual device that asks for audio as fast as the worker renders, so
// the queue drains while the benchmark posts.
bool engine_running() {
  static const bool ok = [] {
    // The engine log's folder, of this run only; gone when the benchmark ends.
    static char tmp[] = "/tmp/qs-bench-XXXXXX";
    if (mkdtemp(tmp) != nullptr) {
      setenv("TMPDIR", tmp, 1);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
      });
    }
    audio_output_select(virtual_audio_backend());
    VirtualDeviceSpec spec;
    spec.pace = VirtualPace::Fast;
    spec.keep_played_frames = 0;
    virtual_audio_add_device(spec);
    return start_engine().ok();
  }();
  return ok;
}

const char* const kNote = R"({"freq":110,"velocity":0.8,"durationSec":0.25,"delaySec":0})";

void BM_DispatchBassNoteFromJsonText(benchmark::State& state) {
  if (!engine_running()) {
    state.SkipWithError("engine did not start");
    return;
  }
  std::int64_t refused = 0;
  bool answered_ok = false;
  InvokeResponder responder{[&](std::string) { answered_ok = true; },
                            [&](nlohmann::json) { answered_ok = false; }};
  for (auto _ : state) {
    Invocation inv{"native_bass_note", nlohmann::json::parse(kNote), responder};
    command_dispatcher(std::move(inv));
    refused += answered_ok ? 0 : 1;
  }
  // A full queue answers at once too; count it rather than hide it.
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_DispatchBassNoteFromJsonText);

void BM_DispatchBassNoteParsed(benchmark::State& state) {
  if (!engine_running()) {
    state.SkipWithError("engine did not start");
    return;
  }
  const nlohmann::json args = nlohmann::json::parse(kNote);
  InvokeResponder responder{[](std::string) {}, [](nlohmann::json) {}};
  for (auto _ : state) {
    command_dispatcher(Invocation{"native_bass_note", args, responder});
  }
}
BENCHMARK(BM_DispatchBassNoteParsed);

void BM_AudioDataAnswerEncoded(benchmark::State& state) {
  AudioData data = audio_data_default();
  for (std::size_t i = 0; i < data.wave.size(); ++i)
    data.wave[i] = 0.001f * static_cast<float>(i) - 0.1f;
  for (std::size_t i = 0; i < data.fft_db.size(); ++i)
    data.fft_db[i] = -3.7f * static_cast<float>(i);
  std::size_t bytes = 0;
  InvokeResponder responder{[&](std::string text) { bytes = text.size(); }, [](nlohmann::json) {}};
  for (auto _ : state) {
    respond_audio_data(responder, data);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AudioDataAnswerEncoded);

// The largest body the channel reads, all of it "[": refused at the first level too deep.
void BM_DepthCheckDeepBody(benchmark::State& state) {
  const std::string body(ipc_max_body_bytes, '[');
  for (auto _ : state) benchmark::DoNotOptimize(invoke_check_json_depth(body).ok());
}
BENCHMARK(BM_DepthCheckDeepBody);

void BM_DepthCheckNoteArguments(benchmark::State& state) {
  const std::string_view body = kNote;
  for (auto _ : state) benchmark::DoNotOptimize(invoke_check_json_depth(body).ok());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DepthCheckNoteArguments);

// A body that passes has to be read to its end: the largest the channel reads, of note
// arguments, shallow throughout, with strings, numbers and brackets as a real one has them.
void BM_DepthCheckLargeShallowBody(benchmark::State& state) {
  const std::string piece = std::string(kNote) + ",[\"saw\",[1,2]],";
  std::string body = "[";
  while (body.size() + piece.size() + 5 <= ipc_max_body_bytes) body += piece;
  body += "null]";
  for (auto _ : state) benchmark::DoNotOptimize(invoke_check_json_depth(body).ok());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DepthCheckLargeShallowBody)->Unit(benchmark::kMicrosecond);

}  // namespace
