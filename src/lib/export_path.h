// Where a recording is saved: Documents/"Quenvar Synth"/quenvar-synth-export-{seconds}.wav.
// Command thread.
#pragma once

#include <cstdint>
#include <string>

#include "sys/result.h"

// The export folder (created with its parents) and the file path for a recording started at
// `unix_seconds`; "Could not resolve user Documents directory" or "Could not create export
// dir: {system text}" on failure.
Result<std::string> export_path_prepare(std::uint64_t unix_seconds);

// Whole seconds since 1970-01-01 UTC, rounded down; 0 for a clock before that.
std::uint64_t export_path_clock_seconds();

// Body of `native_start_recording`: clamps the duration into [1, 600] s, prepares the path,
// posts `StartRecording` and answers the path.
Result<std::string> native_start_recording(float duration_sec);
