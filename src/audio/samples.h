// The engine's compiled-in sample files and the Ogg Vorbis front end that turns one into mono
// samples. Decoding runs once, at the worker's set-up (it allocates).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "sys/result.h"

struct SampleFile {
  const char* name;  // file name without ".ogg", e.g. "drum-kick"
  const unsigned char* data;
  std::size_t size;
};

// The nine files of dist/samples as compiled into the program.
std::span<const SampleFile> sample_files() noexcept;
// The compiled-in bytes of one file by name; empty when there is no such file.
std::span<const unsigned char> sample_file_bytes(std::string_view name) noexcept;

// A whole Ogg Vorbis file in memory to mono samples at the file's own rate; several channels
// are averaged frame by frame. A malformed packet is skipped.
Result<std::vector<float>> decode_ogg_mono(std::span<const unsigned char> bytes);
