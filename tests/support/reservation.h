// A recording's file reserved as the recording command reserves it, for tests that hand the
// engine a capture without the command.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "audio/recording.h"

// Makes `path` new and empty in its folder, holds both open among the pending recordings and
// answers the id a StartRecording message carries; 0 when the file cannot be made.
inline std::uint64_t reserve_recording(const std::string& path) {
  const std::filesystem::path p(path);
  Reservation r;
  r.dir = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  r.name = p.filename().string();
  r.path = path;
  r.file =
      ::openat(r.dir, r.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (r.file < 0) {
    ADD_FAILURE() << "cannot reserve " << path << ": " << std::strerror(errno);
    return 0;
  }
  return recording_pending_add(std::move(r));
}
