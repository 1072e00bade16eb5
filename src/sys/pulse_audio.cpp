// The `pulse` audio output backend (libpulse). Until it is written, it reports no device.
#include "sys/audio_output.h"

namespace {

std::optional<AudioDevice> pulse_default_output_device() { return std::nullopt; }
Result<std::string> pulse_device_name(const AudioDevice&) { return Error{"not available"}; }
Result<OutputConfig> pulse_default_output_config(const AudioDevice&) {
  return Error{"not available"};
}
Result<AudioStream*> pulse_build_output_stream(const AudioDevice&, const OutputConfig&,
                                               StreamCallbacks) {
  return Error{"not available"};
}
Status pulse_play(AudioStream*) { return Error{"not available"}; }
void pulse_drop(AudioStream*) {}

const AudioBackend kPulse{"PulseAudio",        pulse_default_output_device, pulse_device_name,
                          pulse_default_output_config, pulse_build_output_stream, pulse_play,
                          pulse_drop};

}  // namespace

const AudioBackend& pulse_audio_backend() { return kPulse; }
