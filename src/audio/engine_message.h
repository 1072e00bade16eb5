// The message a page command posts to the audio worker: a kind and that kind's payload.
// Numbers are finite and already clamped when posted; a text payload is owned by the message.
#pragma once

#include <cstdint>
#include <string>

enum class MessageKind : std::uint32_t {
  BassNote = 0,
  DrumHit = 1,
  PadNote = 2,
  PadReleaseSet = 3,
  LeadNote = 4,
  BassConfigSet = 5,
  PadConfigSet = 6,
  LeadConfigSet = 7,
  DrumConfigSet = 8,
  DrumBusFxSet = 9,
  MasterInputGainSet = 10,
  MasterEqSet = 11,
  SaturationSet = 12,
  EffectsSet = 13,
  SubBassNote = 14,
  BellNote = 15,
  PluckNote = 16,
  ChoirNote = 17,
  SawLeadNote = 18,
  Crash = 19,
  Panic = 20,
  StartRecording = 21,
  StopRecording = 22,
};

inline constexpr std::uint32_t kMessageKindCount = 23;
// The widest payload: `DrumBusFxSet` with 18 numbers.
inline constexpr int kMaxMessageNumbers = 18;

// Payload numbers keep the order of the kind's table: e.g. a `BassNote` holds freq, velocity,
// duration_sec, delay_sec in v[0..3]; a `DrumHit` holds pitch, velocity, delay_sec and its
// sample name in `text`.
struct EngineMessage {
  MessageKind kind = MessageKind::Panic;
  std::uint8_t count = 0;  // numbers used in v
  float v[kMaxMessageNumbers] = {};
  std::string text;  // drum sample name, oscillator type name or recording path
  // StartRecording: the pending recording that holds the file (recording_pending_add); the path
  // in `text` is for the log, since it may name another file by the time the writer runs.
  std::uint64_t recording = 0;
};

// Builds a message from its numbers in table order.
template <class... F>
EngineMessage engine_message(MessageKind kind, F... numbers) {
  static_assert(sizeof...(F) <= kMaxMessageNumbers);
  EngineMessage m;
  m.kind = kind;
  m.count = static_cast<std::uint8_t>(sizeof...(F));
  int i = 0;
  ((m.v[i++] = static_cast<float>(numbers)), ...);
  return m;
}
