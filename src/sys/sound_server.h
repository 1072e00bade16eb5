// What the sound server (PulseAudio, or PipeWire's PulseAudio server) says about its default
// output: the exclusive output opens the card behind it, since that is the user's choice.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "sys/result.h"

// A sink's property list: key to text (properties that are not text are left out).
using SinkProperties = std::map<std::string, std::string>;

struct DefaultSink {
  std::string name;         // the server's name for the sink
  std::string description;  // the name the sound settings show
  SinkProperties properties;
};

// Asks the server now, never from a cache: the user may have chosen another output since.
// An error when no server could be reached or it did not answer in time; no sink when it
// answered without a default sink. Asked on the worker thread; refused on a stream's thread,
// where it would wait on itself.
Result<std::optional<DefaultSink>> sound_server_default_sink();
