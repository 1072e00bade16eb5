// Voice side of the worker. Until the voices exist every group is silent.
#include "audio/stages.h"

struct VoiceStage {};

void VoiceStageDeleter::operator()(VoiceStage* s) const noexcept { delete s; }

Result<VoiceSetup> voice_stage_new(float) { return VoiceSetup{VoiceStagePtr(new VoiceStage), 0, 0}; }
bool voice_stage_handle(VoiceStage&, EngineMessage&, std::uint64_t, float) noexcept { return false; }
VoiceFrame voice_stage_frame(VoiceStage&, std::uint64_t, float) noexcept { return {}; }
std::optional<std::uint64_t> voice_stage_last_kick_frame(const VoiceStage&) noexcept {
  return std::nullopt;
}
void voice_stage_panic(VoiceStage&) noexcept {}
void voice_stage_rate_changed(VoiceStage&, float) noexcept {}
void voice_stage_publish_stats(const VoiceStage&) noexcept {}
