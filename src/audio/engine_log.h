// The engine log: every line to standard error with "[native audio] ", and, once a worker has
// opened it, to "quenvar-synth-engine.log" in the temporary folder with a wall-clock stamp.
#pragma once

#include <string>
#include <string_view>

// Makes a new log file in place of the last one and writes its first line. Worker thread, at
// its start.
void open_engine_log();
// Writes one line; never fails. Takes the holder's lock: not for the render path.
void engine_log(std::string_view message);
// "[seconds.mmm] " stamp text for a time since the epoch in nanoseconds (negative gives 0.000).
std::string engine_log_stamp(long long ns_since_epoch);
// Full path of the log file in the current temporary folder.
std::string engine_log_path();
