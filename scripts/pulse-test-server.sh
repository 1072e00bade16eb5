# Sourced by the test scripts: a private PulseAudio server with two null sinks,
# "Speakers_A" (sink a, 48,000 Hz, the default) and "Headphones_B" (sink b, 44,100 Hz).
# pulse_test_server_start exports what clients need (PULSE_SERVER and the runtime folders);
# pulse_test_server_stop ends it by its pid. No D-Bus, no systemd; it runs as root too.
# Test programs that change devices start a server of their own per process
# (tests/support/pulse_server.h); this one serves the rest of a test run.

pulse_test_server_start() {
  if ! command -v pulseaudio >/dev/null 2>&1 || ! command -v pactl >/dev/null 2>&1; then
    if dpkg-query -W -f='${Status}' pipewire-pulse 2>/dev/null | grep -q "install ok installed"; then
      echo "pulse-test-server: this desktop's sound server is pipewire-pulse, which installing" \
        "pulseaudio would remove; sound tests run on the virtual device only" >&2
    else
      echo "pulse-test-server: no pulseaudio here; sound tests run on the virtual device only" >&2
    fi
    export QS_NO_PULSE=1
    return 0
  fi
  QS_PULSE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qs-pulse.XXXXXX")
  export QS_PULSE_DIR
  export XDG_RUNTIME_DIR=$QS_PULSE_DIR
  export PULSE_RUNTIME_PATH=$QS_PULSE_DIR/pulse PULSE_STATE_PATH=$QS_PULSE_DIR/pulse-state
  export PULSE_SERVER=unix:$PULSE_RUNTIME_PATH/native
  # The server's and the clients' cookie live here too, not in the user's home.
  export PULSE_COOKIE=$QS_PULSE_DIR/cookie
  mkdir -p -m 700 "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --log-target=file:"$QS_PULSE_DIR/pa.log" \
    -L "module-native-protocol-unix auth-anonymous=1 auth-cookie=$PULSE_COOKIE socket=$PULSE_RUNTIME_PATH/native" \
    -L "module-null-sink sink_name=a rate=48000 channels=2 sink_properties=device.description=Speakers_A" \
    -L "module-null-sink sink_name=b rate=44100 channels=2 sink_properties=device.description=Headphones_B" \
    </dev/null >/dev/null 2>&1 &
  QS_PULSE_PID=$!
  export QS_PULSE_PID
  # It usually answers after about 0.2 s.
  local i
  for i in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then
      pactl set-default-sink a >/dev/null 2>&1 || true
      return 0
    fi
    kill -0 "$QS_PULSE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "pulse-test-server: the private server did not answer; its log:" >&2
  cat "$QS_PULSE_DIR/pa.log" >&2 2>/dev/null || true
  pulse_test_server_stop
  return 1
}

pulse_test_server_stop() {
  if [ -n "${QS_PULSE_PID:-}" ]; then
    kill -TERM "$QS_PULSE_PID" 2>/dev/null || true
    wait "$QS_PULSE_PID" 2>/dev/null || true
    unset QS_PULSE_PID
  fi
  if [ -n "${QS_PULSE_DIR:-}" ]; then
    rm -rf "$QS_PULSE_DIR"
    unset QS_PULSE_DIR
  fi
  return 0
}
