// The program's one handler of page commands: matches the name against the 26 commands, reads
// the arguments in table order, runs the body and answers the call. Main thread.
#pragma once

#include <string>

#include "audio/stats.h"
#include "audio/visualizer.h"
#include "host/invoke.h"

// True once the call is answered (exactly once); false, unanswered, for an unknown name.
bool command_dispatcher(Invocation invocation);

// {"fft_db":[64 numbers],"wave":[256 numbers]} in that key order, no blanks; a value that is
// not finite is written as null.
std::string dispatcher_audio_data_json(const AudioData& data);
void respond_audio_data(InvokeResponder& responder, const AudioData& data);
void respond_engine_stats(InvokeResponder& responder, const EngineStatsSnapshot& stats);
