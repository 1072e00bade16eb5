// Fuzzes the command dispatcher. Input: the command name, a line break, then the arguments as
// JSON text; arguments that do not parse as JSON are sent as a raw bytes payload. Checks that
// a known name is answered exactly once with valid JSON and an unknown name not at all.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/dispatcher.h"
#include "sys/folders.h"

namespace {

std::string g_home;

void remove_home() {
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Recordings make their export folder under a home of the fuzzer's own, which goes at exit.
  const char* tmp = std::getenv("TMPDIR");
  std::string home = std::string(tmp && *tmp ? tmp : "/tmp") + "/qs-fuzz-home-XXXXXX";
  if (mkdtemp(home.data()) == nullptr) std::abort();
  g_home = home;
  std::atexit(remove_home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string name(input.substr(0, nl));
  const std::string_view rest = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  InvokeArgs args;
  nlohmann::json parsed = nlohmann::json::parse(rest, nullptr, false);
  if (parsed.is_discarded()) {
    args = std::vector<std::uint8_t>(rest.begin(), rest.end());
  } else {
    args = std::move(parsed);
  }

  int answers = 0;
  InvokeResponder responder{
      [&answers](std::string text) {
        ++answers;
        if (!nlohmann::json::accept(text)) std::abort();
      },
      [&answers](nlohmann::json error) {
        ++answers;
        if (!error.is_string()) std::abort();
      },
  };
  const bool handled = command_dispatcher(Invocation{name, std::move(args), std::move(responder)});
  if (handled ? answers != 1 : answers != 0) std::abort();
  return 0;
}
