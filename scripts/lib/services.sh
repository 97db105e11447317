# Private services for the tests: Xvfb, a D-Bus session with gnome-keyring, and PulseAudio with
# null sinks. Each is started in a temporary folder and stopped by its process id.
# Source this file, call kiv_services_start, and trap kiv_services_stop on EXIT.

KIV_SERVICE_PIDS=()
KIV_SERVICE_DIR=""

kiv_services_start() {
  KIV_SERVICE_DIR=$(mktemp -d /tmp/kiv-services-XXXXXX)
  # GTK would otherwise start an accessibility bus of its own that outlives the tests.
  export NO_AT_BRIDGE=1
  kiv_start_xvfb || return 1
  kiv_start_dbus_keyring
  kiv_start_pulse
}

kiv_start_xvfb() {
  # Xvfb picks the display itself: it skips every number whose socket or lock is taken, also by a
  # server this shell cannot see in /tmp (another container on the same network namespace, a
  # private /tmp), and writes the number to the descriptor once clients can connect.
  local number_file="$KIV_SERVICE_DIR/xvfb.display" log="$KIV_SERVICE_DIR/xvfb.log"
  local timeout_steps=200  # 0.05 s each
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp +extension RANDR \
    3>"$number_file" >"$log" 2>&1 &
  local pid=$!
  KIV_SERVICE_PIDS+=("$pid")
  local display=""
  for _ in $(seq 1 "$timeout_steps"); do
    display=$(sed -n '1{/^[0-9][0-9]*$/p}' "$number_file" 2>/dev/null)
    [ -n "$display" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$display" ]; then
    echo "services: Xvfb did not start (log $log):" >&2
    sed 's/^/  /' "$log" >&2 2>/dev/null || true
    return 1
  fi
  export DISPLAY=":$display"
}

kiv_start_dbus_keyring() {
  local address_file="$KIV_SERVICE_DIR/dbus.address"
  dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
    3>"$address_file" 4>"$KIV_SERVICE_DIR/dbus.pid"
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$address_file")
  KIV_SERVICE_PIDS+=($(cat "$KIV_SERVICE_DIR/dbus.pid"))
  # The keyring asks for its password on standard input and unlocks the login collection.
  mkdir -p "$KIV_SERVICE_DIR/keyring-home"
  local out
  out=$(echo -n "kiv-test-password" | HOME="$KIV_SERVICE_DIR/keyring-home" \
        XDG_DATA_HOME="$KIV_SERVICE_DIR/keyring-home/.local/share" \
        gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null || true)
  local pid
  pid=$(echo "$out" | sed -n 's/^GNOME_KEYRING_PID=//p')
  # Newer keyrings do not print their pid; ask the bus who owns the secrets service once the
  # daemon has claimed it.
  for _ in $(seq 1 100); do
    [ -n "$pid" ] && break
    pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null \
          | sed -n 's/^ *uint32 //p' || true)
    [ -n "$pid" ] || sleep 0.05
  done
  if [ -n "$pid" ]; then KIV_SERVICE_PIDS+=("$pid"); fi
  export KIV_TEST_KEYRING=1
}

kiv_start_pulse() {
  local dir="$KIV_SERVICE_DIR/pulse"
  mkdir -p "$dir/state"
  cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speaker rate=48000 channels=2 norewinds=1
load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 norewinds=1
load-module module-remap-source master=mic_feed.monitor source_name=mic
set-default-sink speaker
set-default-source mic
PA
  export PULSE_RUNTIME_PATH="$dir" PULSE_STATE_PATH="$dir/state" PULSE_SERVER="unix:$dir/native"
  export KIV_PULSE_CONFIG="$dir/default.pa"
  pulseaudio -n -F "$dir/default.pa" --daemonize=yes --use-pid-file=yes --exit-idle-time=-1 \
    --disallow-exit --log-target=file:"$dir/pulse.log" >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do
    [ -f "$dir/pid" ] && [ -S "$dir/native" ] && break
    sleep 0.05
  done
  if [ -f "$dir/pid" ]; then KIV_SERVICE_PIDS+=($(cat "$dir/pid")); fi
}

kiv_services_stop() {
  local pid
  for pid in "${KIV_SERVICE_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  # PulseAudio takes about two seconds to leave after SIGTERM.
  for _ in $(seq 1 60); do
    local alive=0
    for pid in "${KIV_SERVICE_PIDS[@]}"; do
      kill -0 "$pid" 2>/dev/null && alive=1
    done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${KIV_SERVICE_PIDS[@]}"; do
    kill -9 "$pid" 2>/dev/null || true
  done
  KIV_SERVICE_PIDS=()
  if [ -n "$KIV_SERVICE_DIR" ]; then rm -rf "$KIV_SERVICE_DIR"; fi
}
