#!/usr/bin/env bash
# A walk over the app's screens as a user takes it, in the light and the dark
# theme, against one larkspur-devserver for the whole session: every tab, each
# settings page, Bob's chat with each tab of the attachment panel (the map
# with the server's tiles among them), the chat's info page and Escape back,
# the group, sealed and media chats, and a story and Escape back (last: a
# story seen changes the list's stories row above the chats). Each click
# must change the screen and leave the app running, and the dev server must
# answer every route the app calls on the way and still answer at the end.
# Waits for screen states with deadlines; the steps' points are those of the
# wide window (1180 × 780).
set -u
app=$1 devserver=$2 grab=$3 shots=$4
here=$(dirname "$0")
. "$here/lib.sh"
lk_setup

lk_xvfb 320 370 || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=$display
users=$work/users.log
lk_devserver --user-log "$users"
logged() { grep -qE "$1" "$users"; }
# Where two grabs differ in the chat pane, below its header and above the composer.
pane_changed() {
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  python3 "$here/changed_band.py" "$1" "$2" $((X + 344)) $((Y + 80)) $((X + WIDTH - 4)) $((Y + HEIGHT - 70))
}

# step NAME ACTION [ARGS] [@CHAT]: a click at X Y of the window, a key, or
# wheel turns down at X Y; then the screen must differ from the one before and
# come to rest ("moving" steps only differ: what they open keeps moving;
# "back" steps repeat their action until the chat pane shows again what it
# showed before the step before, as a user presses Escape again on a page that
# took the first press while opening). With
# @CHAT the app must ask for that chat's scheduled messages, as its chat view
# does when it opens: the click opened that chat.
steps=(
  "contacts click 40 719" "calls click 120 719" "music click 270 719" "settings click 338 719"
  "general click 106 606" "notifications click 106 654" "settings-down wheel 106 500 5"
  "privacy click 106 402" "data click 106 450" "sessions click 106 498" "appearance click 106 546"
  "language click 106 594" "stickers click 106 642" "settings-end wheel 106 500 10"
  "folders click 106 432" "server click 106 492"
  "chats click 200 719" "bob click 135 362 @1" "attach click 422 748" "location click 458 736"
  "checklist click 546 736" "poll click 634 736" "audio click 722 736" "contact click 810 736"
  "panel-closed key Escape" "chat-info click 480 24" "chat-info-closed key Escape"
  "garden click 135 424 @3" "sealed click 135 548 @5" "media moving click 135 486 @6"
  "sealed-again click 135 548 @5" "story moving click 244 146" "story-closed back key Escape"
)

for theme in light dark; do
  export HOME=$work/home-$theme XDG_CONFIG_HOME=$work/home-$theme/.config
  export XDG_DATA_HOME=$work/home-$theme/.local/share XDG_CACHE_HOME=$work/home-$theme/.cache
  mkdir -p "$HOME"
  opened=$(grep -c "GET /api/v1/ws" "$users")
  QT_QPA_PLATFORM=xcb LK_DEV_SERVER="http://127.0.0.1:$port" LK_DEV_LOGIN=alice LK_DEV_PASSWORD=larkspur \
    LK_DEV_THEME=$theme LK_DEV_TILES="http://127.0.0.1:$port/tiles/{z}/{x}/{y}.png" \
    "$app" >>"$work/app.log" 2>&1 &
  app_pid=$!
  socket() { [ "$(grep -c "GET /api/v1/ws" "$users")" -gt "$opened" ]; }
  await socket || fail "$theme: the event socket never opened"
  lk_window
  lk_still || fail "$theme: the window never came to rest"
  started=$(date +%s)
  for step in "${steps[@]}"; do
    set -- $step
    name=$1
    shift
    mode=
    case $1 in moving | back) mode=$1; shift ;; esac
    if [ "$mode" = moving ]; then
      # What a later "back" step compares with: on a busy machine two grabs of a
      # transition can match, so the pane must also match a grab of its own rest.
      settled() {
        cp "$work/still.png" "$work/settle-a.png"
        lk_still || return 1
        [ "$(pane_changed "$work/settle-a.png" "$work/still.png")" = 0 ]
      }
      await settled || fail "$theme: the chat pane never came to rest before $name"
      cp "$work/still.png" "$work/before.png"
    fi
    [ -f "$work/before.png" ] && cp "$work/before.png" "$work/earlier.png"
    cp "$work/still.png" "$work/before.png"
    chat=
    last=${!#}
    if [ "${last:0:1}" = @ ]; then
      chat=${last#@}
      set -- "${@:1:$#-1}"
    fi
    calls=$(grep -c "" "$users")
    act() {
      case $1 in
        click) xdotool mousemove --window "$wid" "$2" "$3" click 1 ;;
        key) xdotool key --clearmodifiers "$2" ;;
        wheel) xdotool mousemove --window "$wid" "$2" "$3" click --repeat "$4" --delay 30 5 ;;
      esac
    }
    act "$@"
    if [ "$mode" = moving ]; then
      differs() { "$grab" "$work/still.png" >/dev/null 2>&1; ! cmp -s "$work/still.png" "$work/before.png"; }
      await differs || fail "$theme: $name did not change the screen"
    elif [ "$mode" = back ]; then
      acted=$(date +%s%3N)
      returned() {
        "$grab" "$work/still.png" >/dev/null 2>&1 &&
          [ "$(pane_changed "$work/earlier.png" "$work/still.png")" = 0 ] && return 0
        if [ $(($(date +%s%3N) - acted)) -ge 1500 ]; then
          act "$@"
          acted=$(date +%s%3N)
        fi
        return 1
      }
      await returned "$@" || fail "$theme: $name did not bring back the screen before"
      lk_still || fail "$theme: the screen never came to rest after $name"
    else
      lk_still "$work/before.png" || { cp "$work/still.png" "$shots/e2e-walk-$theme-$name.png"; fail "$theme: $name did not change the screen, or it never came to rest"; }
    fi
    cp "$work/still.png" "$shots/e2e-walk-$theme-$name.png"
    chatCalled() { tail -n +"$((calls + 1))" "$users" | grep -qE "^alice GET /api/v1/chats/$chat/scheduled"; }
    [ -z "$chat" ] || await chatCalled || fail "$theme: $name opened another chat than chat $chat"
    kill -0 "$server_pid" 2>/dev/null || fail "$theme: the dev server ended at $name"
  done
  # The map showed the server's tiles.
  grep -qE '^GET /tiles/[0-9]+/[0-9]+/[0-9]+\.png' "$work/server.log" || fail "$theme: the map asked for no tile"
  echo "$theme: ${#steps[@]} steps in $(($(date +%s) - started)) s"
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null
done

# The server still answers.
curl -sf "http://127.0.0.1:$port/api/v1/server" >/dev/null || fail "the dev server no longer answers"
echo "the app called $(cut -d' ' -f2,3 "$users" | sed 's/?.*//; s/[0-9][0-9]*/N/g' | sort -u | wc -l) distinct routes"
exit 0
