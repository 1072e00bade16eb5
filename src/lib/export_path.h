// Where a recording is saved: Documents/"Quenvar Synth"/quenvar-synth-export-{seconds}.wav, or
// the same name with "-2", "-3", ... before ".wav" when that one is taken. Command thread.
#pragma once

#include <cstdint>
#include <string>

#include "audio/recording.h"
#include "sys/result.h"

// Names tried for one second: the plain name, then the suffixes -2 up to this number.
inline constexpr int kExportNameTries = 100;

// Creates the export folder (with its parents), opens it once and reserves the recording's file
// in it: an empty file made new for this recording under the first free name for
// `unix_seconds`, relative to the open folder, so nothing renamed meanwhile can move it
// elsewhere. Anything already at a name (a file, a folder, a link, even a dangling one) makes it
// take the next one, so no capture writes over another's file or through a link. The folder
// must be this user's (through a link of theirs, too), and the Documents path valid UTF-8, since
// the answer names the file as text. Answers the folder and the file, both open, and the file's
// path. "Could not resolve user Documents directory", "Could not create export dir: {reason}" or
// "Could not create export file: {reason}" on failure.
Result<Reservation> export_path_prepare(std::uint64_t unix_seconds);

// Whole seconds since 1970-01-01 UTC, rounded down; 0 for a clock before that.
std::uint64_t export_path_clock_seconds();

// Body of `native_start_recording`: clamps the duration into [1, 600] s, reserves the file,
// hands the reservation to the pending recordings, posts `StartRecording` with its id and
// answers the path, where the file exists (empty) from then on.
Result<std::string> native_start_recording(float duration_sec);
