# Shared set-up for the scripts that drive larkspur on a private Xvfb display.
# Sourced; the caller sets app_pid, work and the like as it goes.

# Checks for the X tools, makes the shots folder and a fresh HOME under $work,
# and cleans up the app, the server and Xvfb on exit.
lk_setup() {
  command -v Xvfb >/dev/null || { echo "no Xvfb"; exit 1; }
  command -v xdotool >/dev/null || { echo "no xdotool (tools/deps installs it)"; exit 1; }
  mkdir -p "$shots"
  work=$(mktemp -d)
  touch "$work/.started"
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
  export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  app_pid= server_pid= x_pid=
  trap 'kill $app_pid $server_pid $x_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
}

fail() {
  echo "$1"
  # The last grabs stay for a look at what the screen showed.
  local kept=$shots/failed-$(basename "$0" .sh)
  local own
  own=$(find "$shots" -maxdepth 1 -name '*.png' -newer "$work/.started" 2>/dev/null)
  if compgen -G "$work/*.png" >/dev/null || [ -n "$own" ]; then
    mkdir -p "$kept" && echo "--- its last screens: $kept"
    cp "$work"/*.png $own "$kept"/ 2>/dev/null
  fi
  echo "--- server saw:"; cat "$work/server.log"
  echo "--- app said:"; cat "$work/app.log" 2>/dev/null
  local log
  for log in "$work"/*.log; do
    case $log in "$work/server.log" | "$work/app.log" | "$work/users.log" | "$work/requests"*) continue ;; esac
    echo "--- $(basename "$log" .log) said:"; cat "$log"
  done
  exit 1
}

# The one limit of every wait, in seconds: what takes several seconds on a quiet
# machine is well within it on one ten times slower.
lk_limit=${LK_E2E_LIMIT:-180}

# Polls a condition every 50 ms until it holds; gives up after $lk_limit
# seconds, or once the process $watch_pid (the app by default) has gone.
await() {
  local deadline=$(($(date +%s) + lk_limit)) pid=${watch_pid:-$app_pid}
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
}

# Waits until the screen shows the window drawn and two grabs in a row are
# alike (nothing moves any more); given a picture, until the screen differs
# from it too. The last grab is left in $work/still.png.
lk_still() {
  local before=${1:-}
  _lk_still() {
    "$grab" "$work/still-a.png" >/dev/null 2>&1 || return 1
    "$grab" "$work/still.png" >/dev/null 2>&1 || return 1
    cmp -s "$work/still-a.png" "$work/still.png" || return 1
    [ -z "$before" ] || ! cmp -s "$work/still.png" "$before"
  }
  await _lk_still
}

# Starts Xvfb on the first free display from $1 to $2; sets display and x_pid.
# Xvfb takes the display's lock file itself: a test that loses the display to
# another one started at the same moment sees another pid there and tries the
# next. -noreset: without it Xvfb resets once its last client leaves, and a
# client that connects meanwhile (the app's second start, xdotool) cannot open
# the display. Returns 1 when no display comes up.
lk_xvfb() {
  local n
  _lk_xvfb_up() {
    kill -0 "$x_pid" 2>/dev/null || return 0
    [ -e "/tmp/.X11-unix/X$n" ] && [ "$(tr -d ' \n' </tmp/.X$n-lock 2>/dev/null)" = "$x_pid" ]
  }
  for n in $(seq "$1" "$2"); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    x_pid=$!
    if watch_pid=$x_pid await _lk_xvfb_up && kill -0 "$x_pid" 2>/dev/null; then
      display=:$n
      return 0
    fi
    kill "$x_pid" 2>/dev/null
    wait "$x_pid" 2>/dev/null
  done
  return 1
}

# Starts $devserver on a free loopback port with any further arguments; sets
# port and server_pid and waits for its ready line (which follows all it
# tells of its seed).
lk_devserver() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$devserver" --port "$port" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  watch_pid=$server_pid await grep -q "listening on" "$work/server.log" || fail "the dev server did not start"
}

# Finds the app's window and focuses it; sets wid.
lk_window() {
  wid=$(xdotool search --sync --onlyvisible --pid "$app_pid" | head -1)
  [ -n "$wid" ] || fail "no window of larkspur"
  xdotool windowfocus --sync "$wid" || fail "windowfocus failed"
}

# lk_instance LOGIN DISPLAY [NAME=value]...: starts larkspur signed in as the
# demo login to the dev server on $port, on that display, with its own HOME
# under $work/LOGIN and the further environment; its output goes to
# $work/LOGIN.log. Sets instance_pid.
lk_instance() {
  local login=$1 on=$2 home=$work/$1
  shift 2
  mkdir -p "$home" "$work/$login-run" && chmod 700 "$work/$login-run"
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$work/$login-run" DISPLAY="$on" QT_QPA_PLATFORM=xcb \
    LK_DEV_SERVER="http://127.0.0.1:$port" LK_DEV_LOGIN="$login" LK_DEV_PASSWORD=larkspur "$@" \
    "$app" >>"$work/$login.log" 2>&1 &
  instance_pid=$!
}

# lk_shot DISPLAY FILE: a grab of that display's screen (the grabber's check
# for an active title bar aside).
lk_shot() {
  DISPLAY=$1 "$grab" "$2" >/dev/null 2>&1
  [ $? -le 1 ]
}
