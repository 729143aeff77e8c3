#!/bin/sh
# The full-app viewport bench's capture helper for a virtual X display (Xvfb).
#   helper PID                      prints "VelmorD3D11Preview 1 left top right bottom" of the pid's
#                                   native preview window (its top-level window when the preview
#                                   has no X window of its own)
#   helper DIR PID LEFT TOP RIGHT BOTTOM
#                                   records that screen region into DIR/capture.mkv with ffmpeg's
#                                   x11grab, creates DIR/capture-ready, and exits 0 once
#                                   DIR/capture-stop appears and the recording is closed
set -eu

if [ $# -eq 1 ]; then
  window=$(xdotool search --pid "$1" --classname VelmorD3D11Preview 2>/dev/null | tail -n 1 || true)
  if [ -z "$window" ]; then
    window=$(xdotool search --pid "$1" --onlyvisible 2>/dev/null | tail -n 1 || true)
  fi
  if [ -z "$window" ]; then
    echo "no window of process $1" >&2
    exit 2
  fi
  eval "$(xdotool getwindowgeometry --shell "$window")"
  echo "VelmorD3D11Preview 1 $X $Y $((X + WIDTH)) $((Y + HEIGHT))"
  exit 0
fi

if [ $# -ne 6 ]; then
  echo "usage: $0 PID | DIR PID LEFT TOP RIGHT BOTTOM" >&2
  exit 64
fi
directory=$1
left=$3
top=$4
# x264 wants even sizes.
width=$(( ($5 - left) / 2 * 2 ))
height=$(( ($6 - top) / 2 * 2 ))
ffmpeg -nostdin -loglevel error -y -f x11grab -framerate 60 -video_size "${width}x${height}" \
  -i "${DISPLAY}+${left},${top}" -c:v libx264 -preset ultrafast "$directory/capture.mkv" &
recorder=$!
touch "$directory/capture-ready"
while [ ! -f "$directory/capture-stop" ]; do
  if ! kill -0 "$recorder" 2>/dev/null; then
    wait "$recorder" || exit 3
    exit 3
  fi
  sleep 0.05
done
# ffmpeg closes the file properly on an interrupt.
kill -INT "$recorder" 2>/dev/null || true
wait "$recorder" || true
exit 0
