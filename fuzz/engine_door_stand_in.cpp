// The engine door for the fuzzer: no worker, no threads, no recording writers. A start reports
// success; a post checks what the worker would be handed and aborts on anything it must never
// see.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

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

// The reservations handed over and not yet posted or removed; one thread runs it all.
std::map<std::uint64_t, Reservation>& reserved() {
  static std::map<std::uint64_t, Reservation> r;
  return r;
}

// Removes the file the reservation made, and nothing put at its name since.
void remove_reserved(const Reservation& r) {
  struct stat made {};
  struct stat named {};
  if (::fstat(r.file, &made) == 0 &&
      ::fstatat(r.dir, r.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      made.st_dev == named.st_dev && made.st_ino == named.st_ino)
    ::unlinkat(r.dir, r.name.c_str(), 0);
}

}  // namespace

// No writer runs here: the stand-in worker removes each reserved file when its start is posted,
// so nothing stays pending.
std::uint64_t recording_pending_add(Reservation&& reservation) {
  static std::uint64_t last = 0;
  reserved().emplace(++last, std::move(reservation));
  return last;
}

ReservedFile recording_pending_remove(std::uint64_t id, RecordingEnd) noexcept {
  const auto it = reserved().find(id);
  if (it == reserved().end()) return ReservedFile::Gone;
  remove_reserved(it->second);
  reserved().erase(it);
  return ReservedFile::Removed;
}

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
      const auto it = reserved().find(m.recording);
      if (it == reserved().end()) fail("recording without a pending reservation");
      const Reservation& r = it->second;
      if (r.path != m.text) fail("recording path is not its reservation's");
      struct stat made {};
      struct stat named {};
      if (::fstat(r.file, &made) != 0 || !S_ISREG(made.st_mode) || made.st_size != 0 ||
          ::lstat(m.text.c_str(), &named) != 0 || named.st_ino != made.st_ino ||
          named.st_dev != made.st_dev)
        fail("recording path not reserved as an empty file");
      // A worker would fill the file; removing it keeps a long run from piling up names.
      remove_reserved(r);
      reserved().erase(it);
      break;
    }
    default:
      if (!m.text.empty()) fail("text on a kind that carries none");
  }
  return ok_status();
}
