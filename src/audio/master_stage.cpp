// Master side of the worker. Until the master chain exists a frame is silence.
#include "audio/stages.h"

struct MasterStage {};

void MasterStageDeleter::operator()(MasterStage* s) const noexcept { delete s; }

MasterStagePtr master_stage_new(float) { return MasterStagePtr(new MasterStage); }
bool master_stage_handle(MasterStage&, EngineMessage&, std::uint64_t, float) noexcept { return false; }
void master_stage_begin_block(MasterStage&, float) noexcept {}
float master_stage_frame(MasterStage&, const VoiceFrame&, std::optional<std::uint64_t>,
                         std::uint64_t, float) noexcept {
  return 0.0f;
}
void master_stage_panic(MasterStage&, float) noexcept {}
void master_stage_rate_changed(MasterStage&, float) noexcept {}
