// quenvar-synth-driver: drives the engine without a window. One JSON request per line on
// standard input, one JSON answer per line on standard output, through the same dispatcher
// the page's commands reach.
//   {"cmd": NAME, "args": {...}}      args may be absent; "bytes": "<base64>" sends raw bytes
//   {"sleep": SECONDS}                waits, then answers {"ok":null}
// Answers: {"ok": VALUE} or {"err": VALUE}.
#include <fmt/format.h>
#include <glib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "host/invoke.h"
#include "lib/dispatcher.h"
#include "sys/audio_output.h"
#include "sys/core_audio.h"
#include "sys/virtual_audio.h"

namespace {

using nlohmann::json;

constexpr const char* kUsage =
    "usage: quenvar-synth-driver [--output pulse|virtual] [--rate HZ] [--pace realtime|fast]\n"
    "  Reads one JSON request per line on standard input and writes one JSON answer per line:\n"
    "    {\"cmd\": \"native_bass_note\", \"args\": {\"freq\": 110, ...}}  ->  {\"ok\": null}\n"
    "    {\"cmd\": \"native_panic\", \"bytes\": \"AAE=\"}   (a raw bytes payload, base64)\n"
    "    {\"sleep\": 1.5}   (waits, then answers {\"ok\": null})\n"
    "  --output  pulse (the default: the PulseAudio server's default sink) or virtual\n"
    "  --rate    sample rate of the virtual device (default 48000)\n"
    "  --pace    realtime (default) or fast: how the virtual device asks for audio\n";

struct Options {
  bool virtual_output = false;
  std::uint32_t rate = 48000;
  VirtualPace pace = VirtualPace::Realtime;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--output" && has_value) {
      const std::string v = argv[++i];
      if (v != "pulse" && v != "virtual") return std::nullopt;
      o.virtual_output = v == "virtual";
    } else if (arg == "--rate" && has_value) {
      char* end = nullptr;
      const unsigned long rate = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || rate < 8000 || rate > 384000) return std::nullopt;
      o.rate = static_cast<std::uint32_t>(rate);
    } else if (arg == "--pace" && has_value) {
      const std::string v = argv[++i];
      if (v == "realtime") {
        o.pace = VirtualPace::Realtime;
      } else if (v == "fast") {
        o.pace = VirtualPace::Fast;
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return o;
}

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string err_line(const json& value) {
  return "{\"err\":" + answer_json_text(value) + "}";
}

std::string run_command(const std::string& name, InvokeArgs args) {
  std::string answer;
  int answers = 0;
  InvokeResponder responder{
      [&](std::string text) {
        ++answers;
        answer = "{\"ok\":" + text + "}";
      },
      [&](json error) {
        ++answers;
        answer = err_line(error);
      },
  };
  if (!command_dispatcher(Invocation{name, std::move(args), std::move(responder)})) {
    return err_line(fmt::format("Command {} not found", name));  // as the host framework says it
  }
  return answers == 1 ? answer : err_line("the command was not answered exactly once");
}

std::string handle_request(const std::string& line) {
  const json req = json::parse(line, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    return err_line("invalid request: expected a JSON object on one line");
  }
  if (auto sleep = req.find("sleep"); sleep != req.end()) {
    if (!sleep->is_number() || !std::isfinite(sleep->get<double>()) || sleep->get<double>() < 0) {
      return err_line("invalid request: \"sleep\" must be a number of seconds, 0 or more");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(sleep->get<double>()));
    return "{\"ok\":null}";
  }
  auto cmd = req.find("cmd");
  if (cmd == req.end() || !cmd->is_string()) {
    return err_line("invalid request: \"cmd\" must be a command name");
  }
  InvokeArgs args = json::object();
  if (auto bytes = req.find("bytes"); bytes != req.end()) {
    if (!bytes->is_string()) return err_line("invalid request: \"bytes\" must be base64 text");
    gsize n = 0;
    guchar* raw = g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &n);
    args = std::vector<std::uint8_t>(raw, raw + n);
    g_free(raw);
  } else if (auto a = req.find("args"); a != req.end()) {
    args = *a;
  }
  return run_command(cmd->get<std::string>(), std::move(args));
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options->virtual_output) {
    audio_output_select(virtual_audio_backend());
    // A virtual binding without endpoints: exclusive mode is refused, so a virtual run never
    // plays to an idle sound card.
    core_audio_select(virtual_core_audio_binding());
    VirtualDeviceSpec spec;
    spec.name = "Virtual Output";
    spec.sample_rate = options->rate;
    spec.period_frames = options->rate / 100;  // 10 ms
    spec.pace = options->pace;
    spec.keep_played_frames = 0;  // nobody inspects what the driver played
    virtual_audio_add_device(spec);
  } else {
    audio_output_select(pulse_audio_backend());
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    write_line(handle_request(line));
  }
  // The engine's threads never stop; leave without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
