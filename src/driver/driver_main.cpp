// quenvar-synth-driver: drives the engine without a window. One JSON request per line on
// standard input, one JSON answer per line on standard output, through the same dispatcher
// the page's commands reach.
//   {"cmd": NAME, "args": {...}}      args may be absent; "bytes": "<base64>" sends raw bytes
//   {"sleep": SECONDS}                waits, then answers {"ok":null}
// Answers: {"ok": VALUE} or {"err": VALUE}. A line longer than 1 MiB, or nested more than 64
// levels deep, is answered with an error and the driver reads on. At the end of its input it
// stops a running recording and waits (at most 10 s) until every recording is written; when one
// did not end as a whole file, the driver exits with status 3.
#include <fmt/format.h>
#include <glib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "audio/engine.h"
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
    "  A request is one line of at most 1 MiB, nested at most 64 levels deep.\n"
    "  At the end of input a running recording is stopped, and the driver waits (at most 10 s)\n"
    "  until every recording is written, or its file removed and said why.\n"
    "  Exit status: 0 at the end of input, 1 when the answers can no longer be written, 2 for\n"
    "  bad options, 3 when a recording it started was lost: not written (a full disk, its file\n"
    "  deleted, ...), cut short, or not finished within the 10 s. A recording replaced by a\n"
    "  newer one, or stopped early, is not lost.\n"
    "  --output  pulse (the default: the PulseAudio server's default sink) or virtual\n"
    "  --rate    sample rate of the virtual device (default 48000)\n"
    "  --pace    realtime (default) or fast: how the virtual device asks for audio\n";

// Requests are small; a longer line is refused without keeping it.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
constexpr int kMaxSleepSeconds = 86400;
// How long the end of input waits for the recordings to be written.
constexpr auto kRecordingsBound = std::chrono::seconds(10);
// A script's recordings are its output: one lost in any way must not look like success.
constexpr int kRecordingLostStatus = 3;

// Waits for the recordings (stopping the running one); answers `status`, or
// kRecordingLostStatus when one did not end as a whole file, at the bound or before it.
int finish_recordings(int status) {
  return engine_finish_recordings(kRecordingsBound).lost == 0 ? status : kRecordingLostStatus;
}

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

// False when the answer could not be written (nobody reads standard output any more).
bool write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

enum class LineRead { Line, TooLong, End };

// One line of standard input without its line break. Past the cap the rest of the line is
// read and dropped, so an endless line costs no memory.
LineRead read_line(std::string& line) {
  line.clear();
  bool any = false, too_long = false;
  for (int c; (c = getc_unlocked(stdin)) != EOF;) {
    any = true;
    if (c == '\n') return too_long ? LineRead::TooLong : LineRead::Line;
    if (line.size() < kMaxLineBytes) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
  if (!any) return LineRead::End;
  return too_long ? LineRead::TooLong : LineRead::Line;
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

// The parser's reason, cut to its first clause: "[json.exception.parse_error.101] parse error at
// line 1, column 9: syntax error while parsing value - unexpected '}'; expected '[', '{', or a
// literal" gives "unexpected '}'". What it read last is left out: the byte says where.
std::string parse_reason(const nlohmann::detail::exception& e) {
  if (e.id == 406) return "number out of range";  // valid JSON, but beyond a double
  std::string_view what = e.what();
  if (const std::size_t dash = what.find(" - "); dash != std::string_view::npos) {
    what.remove_prefix(dash + 3);
  }
  return std::string(what.substr(0, what.find("; ")));
}

// Builds the value as json::parse does and keeps why and where the line stopped being JSON: the
// byte counts from 1, and is one past the last when the line ends too soon.
struct RequestParser : nlohmann::detail::json_sax_dom_parser<json> {
  using json_sax_dom_parser::json_sax_dom_parser;
  std::string error;
  std::size_t error_byte = 0;

  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& e) {
    error = fmt::format("{} at byte {}", parse_reason(e), byte);
    error_byte = byte;
    return false;
  }
};

// The value of a base64 character, or -1 for one outside the alphabet.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Why `text` is not strict base64 (RFC 4648: its alphabet, "=" padding only at the end, a
// length in whole groups of four, zero bits where the padding leaves them unused), or none.
// The decoder takes anything and skips what it does not know, so a typo would send some
// other payload.
std::optional<std::string> base64_problem(std::string_view text) {
  if (text.size() % 4 != 0) return std::string("its length is not a multiple of 4");
  std::size_t padding = 0;
  while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::string("more than two '=' at its end");
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') return fmt::format("'=' at character {}, before its end", i + 1);
    if (base64_value(c) < 0) {
      return fmt::format("character {} is not in the base64 alphabet", i + 1);
    }
  }
  // Before "==" the last character carries 2 bits of the final byte, before "=" 4 bits of it:
  // the rest must be zero, or two texts would decode to the same bytes.
  if (padding > 0) {
    const std::size_t last = text.size() - padding - 1;
    const int unused_mask = padding == 2 ? 0x0F : 0x03;
    if ((base64_value(text[last]) & unused_mask) != 0) {
      return fmt::format("character {} has unused bits set", last + 1);
    }
  }
  return std::nullopt;
}

std::string handle_request(const std::string& line) {
  // Before the parse, which would build every level.
  if (Status depth = invoke_check_json_depth(line); !depth) {
    return err_line("invalid request: " + depth.error());
  }
  json req;
  RequestParser parser(req, false);
  const bool parsed = json::sax_parse(line, &parser);
  // The parser takes a NUL byte for the end of the text and would pass over whatever follows
  // it. JSON has no raw NUL anywhere, so the first one is the error unless one comes before.
  if (const std::size_t nul = line.find('\0');
      nul != std::string::npos && (parsed || parser.error_byte > nul)) {
    return err_line(
        fmt::format("invalid request: not JSON (unexpected NUL character at byte {})", nul + 1));
  }
  if (!parsed) {
    return err_line(fmt::format("invalid request: not JSON ({})", parser.error));
  }
  if (!req.is_object()) {
    return err_line("invalid request: expected a JSON object on one line");
  }
  if (auto sleep = req.find("sleep"); sleep != req.end()) {
    // The wait is converted to whole clock ticks; a longer one would overflow them.
    const double seconds = sleep->is_number() ? sleep->get<double>() : -1;
    if (!(seconds >= 0 && seconds <= kMaxSleepSeconds)) {
      return err_line(fmt::format(
          "invalid request: \"sleep\" must be a number of seconds from 0 to {}", kMaxSleepSeconds));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return "{\"ok\":null}";
  }
  auto cmd = req.find("cmd");
  if (cmd == req.end() || !cmd->is_string()) {
    return err_line("invalid request: \"cmd\" must be a command name");
  }
  InvokeArgs args = json::object();
  if (auto bytes = req.find("bytes"); bytes != req.end()) {
    if (!bytes->is_string()) return err_line("invalid request: \"bytes\" must be base64 text");
    const std::string& text = bytes->get_ref<const std::string&>();
    if (std::optional<std::string> why = base64_problem(text)) {
      return err_line(fmt::format("invalid request: \"bytes\" must be base64 text ({})", *why));
    }
    gsize n = 0;
    guchar* raw = g_base64_decode(text.c_str(), &n);
    args = std::vector<std::uint8_t>(raw, raw + n);
    g_free(raw);
  } else if (auto a = req.find("args"); a != req.end()) {
    args = *a;
  }
  return run_command(cmd->get<std::string>(), std::move(args));
}

}  // namespace

int main(int argc, char** argv) {
  // Notices and engine lines go to standard error; when nobody reads it they are lost and the
  // command goes on, rather than the write ending the process.
  std::signal(SIGPIPE, SIG_IGN);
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
  for (LineRead r; (r = read_line(line)) != LineRead::End;) {
    std::string answer;
    if (r == LineRead::TooLong) {
      answer = err_line(fmt::format("invalid request: line longer than {} bytes", kMaxLineBytes));
    } else if (line.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    } else {
      answer = handle_request(line);
    }
    // Nobody reads the answers any more: stop rather than play the rest unheard.
    if (!write_line(answer)) std::_Exit(finish_recordings(1));
  }
  // A script's recordings are its output: the one running ends here as native_stop_recording
  // ends it, and each is written (or refused, or given up at the bound) before the driver goes.
  const int status = finish_recordings(0);
  // The engine's threads never stop; leave without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
