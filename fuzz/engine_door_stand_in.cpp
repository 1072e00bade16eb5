// The engine door for the fuzzer: no worker, no threads, no recording writers. A start reports
// success; a post checks what the worker would be handed and aborts on anything it must never
// see.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "audio/engine.h"
#include "audio/recording.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "posted message breaks the worker's contract: %s\n", what);
  std::abort();
}

bool known_osc(std::string_view s) {
  for (std::string_view n : {"saw", "tri", "sine", "square", "sawtooth", "triangle", "fatsaw",
                             "fattri", "fatsine", "fatsquare", "fatsawtooth", "fattriangle"}) {
    if (s == n) return true;
  }
  return false;
}

}  // namespace

// No writer runs here: the stand-in worker removes each reserved file at once, so nothing stays
// pending.
void recording_pending_add(const std::string&) {}
void recording_pending_settle(const std::string&) noexcept {}

Result<std::string> start_engine() {
  return std::string("fuzz engine started");
}

Status post_engine_message(EngineMessage m) {
  if (static_cast<std::uint32_t>(m.kind) >= kMessageKindCount) fail("unknown kind");
  if (m.count > kMaxMessageNumbers) fail("too many numbers");
  for (int i = 0; i < m.count; ++i) {
    // Every range the bodies enforce lies within [-24, 20000].
    if (!std::isfinite(m.v[i]) || m.v[i] < -24.0f || m.v[i] > 20000.0f) fail("number out of range");
  }
  switch (m.kind) {
    case MessageKind::DrumHit:
      if (m.text.size() > 64) fail("drum sample name over 64 bytes");
      break;
    case MessageKind::BassConfigSet:
    case MessageKind::PadConfigSet:
    case MessageKind::LeadConfigSet:
      if (!known_osc(m.text)) fail("unknown oscillator name");
      break;
    case MessageKind::StartRecording: {
      if (m.v[0] < 1.0f || m.v[0] > 600.0f) fail("recording duration out of range");
      if (m.text.empty()) fail("recording without a path");
      struct stat st {};
      if (::lstat(m.text.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
        fail("recording path not reserved as an empty file");
      // A worker would fill the file; removing it keeps a long run from piling up names.
      ::unlink(m.text.c_str());
      break;
    }
    default:
      if (!m.text.empty()) fail("text on a kind that carries none");
  }
  return ok_status();
}
