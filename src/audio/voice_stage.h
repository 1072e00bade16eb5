// The voice stage's own record: every voice group's samples, banks, settings and the kick
// reference of the sidechain duck. The worker reaches it through the functions of stages.h.
#pragma once

#include <array>
#include <cstdint>

#include "audio/drums.h"
#include "audio/layers.h"
#include "audio/lead.h"
#include "audio/pad.h"
#include "audio/stages.h"
#include "audio/voice.h"

struct VoiceStage {
  DrumSamples drum_samples;
  LayerSamples layer_samples;
  BassBank bass{};
  PadBank pad{};
  LeadBank lead{};
  BassConfig bass_config;
  PadConfig pad_config;
  LeadConfig lead_config;
  DrumPool drums{};
  DrumConfig drum_config;
  std::array<DrumBusFx, 3> buses{};  // kick, snare, hat
  LayerVoices layers;
  LayerSettings settings;
  std::uint64_t last_kick_frame = 0;  // largest value: no kick yet
};

// A stage over given samples (tests and benchmarks use small or synthetic ones).
VoiceStagePtr voice_stage_from_samples(DrumSamples drums, LayerSamples layers);
