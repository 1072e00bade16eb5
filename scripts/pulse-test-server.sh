# Sourced by the test scripts: a private PulseAudio server with two null sinks,
# "Speakers_A" at 48,000 Hz (default) and "Headphones_B" at 44,100 Hz.
# pulse_test_server_start exports what clients need; pulse_test_server_stop ends it by its pid.

pulse_test_server_start() {
  if ! command -v pulseaudio >/dev/null 2>&1; then
    echo "pulse-test-server: no pulseaudio here; sound tests run on the virtual device only" >&2
    export QS_NO_PULSE=1
    return 0
  fi
  QS_PULSE_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR=$QS_PULSE_DIR
  export PULSE_RUNTIME_PATH=$QS_PULSE_DIR/pulse PULSE_STATE_PATH=$QS_PULSE_DIR/pulse-state
  export PULSE_SERVER=unix:$PULSE_RUNTIME_PATH/native
  mkdir -p -m 700 "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --log-target=file:"$QS_PULSE_DIR/pa.log" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native" \
    -L "module-null-sink sink_name=a rate=48000 channels=2 sink_properties=device.description=Speakers_A" \
    -L "module-null-sink sink_name=b rate=44100 channels=2 sink_properties=device.description=Headphones_B" \
    </dev/null >/dev/null 2>&1 &
  QS_PULSE_PID=$!
  export QS_PULSE_PID
  for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl set-default-sink a >/dev/null 2>&1 || true
}

pulse_test_server_stop() {
  if [ -n "${QS_PULSE_PID:-}" ]; then
    kill -TERM "$QS_PULSE_PID" 2>/dev/null || true
    wait "$QS_PULSE_PID" 2>/dev/null || true
    unset QS_PULSE_PID
  fi
  [ -n "${QS_PULSE_DIR:-}" ] && rm -rf "$QS_PULSE_DIR"
  return 0
}
