#!/usr/bin/env bash
# The theme as a user sees it: larkspur on a private Xvfb display, signed in
# to larkspur-devserver, once in the light theme and once in the dark one
# (LK_DEV_THEME). A click on Bob's row opens the chat; the screen shows Bob's
# bubbles in the theme's incoming colour and not the other theme's; a right
# click on one opens the message menu, drawn in the theme's menu colour; the
# attach key opens the attachment panel, a sheet in the theme's sheet colour.
# Waits for log lines and screen states with deadlines.
set -u
app=$1 devserver=$2 grab=$3 shots=$4
here=$(dirname "$0")
. "$here/lib.sh"
lk_setup

lk_xvfb 200 250 || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=$display

# The theme's colours: incoming bubble, menu, sheet (app/kit/theme.cpp).
declare -A theirs=([light]=ffffff [dark]=262629) menu=([light]=ffffff [dark]=242427) sheet=([light]=ffffff [dark]=1c1c1e)
other() { [ "$1" = light ] && echo dark || echo light; }
# Bob's chat, as e2e_send opens it: the second row, under Saved Messages and the stories bar.
bob=1
problems=()

near() {  # two RRGGBB within 8 a channel
  python3 -c 'import sys; a,b=sys.argv[1:3]; sys.exit(0 if all(abs(int(a[i:i+2],16)-int(b[i:i+2],16))<=8 for i in (0,2,4)) else 1)' "$1" "$2"
}

for theme in light dark; do
  # A fresh server and profile for each theme: the first run leaves Bob's chat read.
  requests=$work/requests-$theme.log
  lk_devserver --request-log "$requests"
  export HOME=$work/home-$theme XDG_CONFIG_HOME=$work/home-$theme/.config XDG_DATA_HOME=$work/home-$theme/.local/share
  export XDG_CACHE_HOME=$work/home-$theme/.cache
  mkdir -p "$HOME"
  asked() { grep -q "$1" "$requests" 2>/dev/null; }
  DISPLAY=$display QT_QPA_PLATFORM=xcb LK_DEV_SERVER="http://127.0.0.1:$port" LK_DEV_LOGIN=alice \
    LK_DEV_PASSWORD=larkspur LK_DEV_THEME=$theme "$app" >>"$work/app.log" 2>&1 &
  app_pid=$!
  await asked "^GET /api/v1/ws" || fail "$theme: the event socket never opened"
  lk_window
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  shot=$shots/e2e-theme-$theme
  clicked=0
  openBob() {
    asked "^POST /api/v1/chats/$bob/read" && return 0
    if [ $(($(date +%s) - clicked)) -ge 1 ]; then
      xdotool mousemove --window "$wid" 190 362 click 1
      clicked=$(date +%s)
    fi
    return 1
  }
  await openBob || fail "$theme: a click on Bob's row did not open the chat"

  # The chat pane's left half, above the composer: Bob's bubbles.
  pane="$((X + 340)) $((Y + 80)) $((X + 340 + (WIDTH - 340) / 2)) $((Y + HEIGHT - 90))"
  count() { python3 "$here/theme_probe.py" count "$1.png" $pane "$2"; }
  # Bubbles of either colour, in a pane that no longer moves (two grabs alike there).
  rm -f "$shot-chat.png" "$shot-last.png"
  bubbles() {
    [ -f "$shot-chat.png" ] && mv "$shot-chat.png" "$shot-last.png"
    "$grab" "$shot-chat.png" >/dev/null 2>&1 || return 1
    [ -f "$shot-last.png" ] || return 1
    [ "$(python3 "$here/theme_probe.py" shown "$shot-last.png" "$shot-chat.png" $pane)" = "none 0" ] || return 1
    [ "$(count "$shot-chat" "${theirs[$theme]}")" -ge 2000 ] || [ "$(count "$shot-chat" "${theirs[$(other $theme)]}")" -ge 2000 ]
  }
  await bubbles || fail "$theme: no bubbles of either theme in the chat"
  # Which colour fills the bubbles: a spot inside a fill of each, and the pixels of each.
  find() { python3 "$here/theme_probe.py" find "$shot-chat.png" $pane "$1"; }
  mine=$(count "$shot-chat" "${theirs[$theme]}")
  wrong=$(count "$shot-chat" "${theirs[$(other $theme)]}")
  at=$(find "${theirs[$theme]}")
  [ "$wrong" -gt "$mine" ] && at=$(find "${theirs[$(other $theme)]}")
  echo "$theme: bubble pixels in the theme's colour #${theirs[$theme]}: $mine, in the other's #${theirs[$(other $theme)]}: $wrong"
  [ "$mine" -gt "$wrong" ] ||
    problems+=("$theme: Bob's bubbles are #${theirs[$(other $theme)]} ($wrong px), not #${theirs[$theme]} ($mine px)")

  # The message menu, from a right click inside a bubble.
  [ -n "$at" ] || fail "$theme: no bubble to click"
  xdotool mousemove --window "$wid" $((340 + ${at% *})) $((80 + ${at#* })) click 3
  whole="$X $Y $((X + WIDTH)) $((Y + HEIGHT))"
  seen=
  # What changed in a box of the window once the popup is up: its colour.
  shown() {
    "$grab" "$shot-$1.png" >/dev/null 2>&1 || return 1
    seen=$(python3 "$here/theme_probe.py" shown "$shot-chat.png" "$shot-$1.png" $3)
    [ "${seen#* }" -ge 20000 ] && near "${seen% *}" "$2"
  }
  if ! await shown menu "${menu[$theme]}" "$whole"; then
    [ "${seen#* }" -ge 20000 ] 2>/dev/null || fail "$theme: a right click on a bubble opened no menu ($seen)"
    problems+=("$theme: the message menu is #${seen% *}, not #${menu[$theme]}")
  fi
  echo "$theme: message menu shows #${seen% *} (${seen#* } px changed), the theme's menu is #${menu[$theme]}"
  xdotool key --clearmodifiers Escape
  gone() {
    "$grab" "$shot-after.png" >/dev/null 2>&1 || return 1
    s=$(python3 "$here/theme_probe.py" shown "$shot-chat.png" "$shot-after.png" $whole)
    [ "${s#* }" -lt 20000 ]
  }
  await gone || fail "$theme: Escape did not close the menu"

  # The attachment panel from the composer's attach key, at the pane's bottom left.
  xdotool mousemove --window "$wid" 420 $((HEIGHT - 34)) click 1
  # The panel rises at the bottom of the window, centred: the box lies inside it.
  low="$((X + WIDTH / 2 - 150)) $((Y + HEIGHT - 200)) $((X + WIDTH / 2 + 150)) $((Y + HEIGHT - 40))"
  if ! await shown panel "${sheet[$theme]}" "$low"; then
    [ "${seen#* }" -ge 20000 ] 2>/dev/null || fail "$theme: the attach key opened no panel ($seen)"
    problems+=("$theme: the attachment panel is #${seen% *}, not #${sheet[$theme]}")
  fi
  echo "$theme: attachment panel shows #${seen% *} (${seen#* } px changed), the theme's sheet is #${sheet[$theme]}"

  kill "$app_pid" "$server_pid"
  wait "$app_pid" "$server_pid" 2>/dev/null
  app_pid= server_pid=
done

if [ ${#problems[@]} -gt 0 ]; then
  printf '%s\n' "${problems[@]}"
  exit 1
fi
exit 0
