#!/usr/bin/env bash
# run_app_bench.sh <program> <project maker> <work folder> <bench>
#   bench: full-app, full-app-capture (with the Xvfb capture helper), switch, switch-rapid or gesture
# run_app_bench.sh --clip <work folder>
#
# Runs one built-in bench in the real program as an outside driver does: a fresh HOME with its XDG
# folders, a project of three timelines made by the project maker over the work folder's clip (open
# on the first timeline when the program starts), then the program under Xvfb with the bench's
# variables. It waits until the bench has written its last file (and, for the gesture bench, until
# the trace holds the replayed scroll), ends the program and checks the files. With --clip it makes
# that clip once for all the benches: 62 s of testsrc2 at 30 fps, by ffmpeg.
set -euo pipefail
if [[ ${1-} == --clip ]]; then
  mkdir -p "$2"
  # Written beside its place and moved there, so a bench never finds half a clip.
  ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=30:duration=62 -c:v libx264 -preset ultrafast \
    -pix_fmt yuv420p "$2/testsrc2.part.mp4"
  mv -f "$2/testsrc2.part.mp4" "$2/testsrc2.mp4"
  exit 0
fi
# Under Xvfb (the script again): the program with the bench's variables, the wait for the bench's
# end (its last file or its failure, and for the gesture bench the trace flushed, which the program
# does every second; the poll bound is only against a hung program: a run takes 7 to 20 s), and the
# program ended again.
if [[ ${1-} == --drive ]]; then
  shift
  program=$1 out=$2 last=$3 bench=$4 trace=$5 log=$6
  shift 6
  : > "$log"
  finished() {
    [[ -f $out/error.txt ]] && return 0
    [[ -f $out/$last ]] || return 1
    [[ $bench != gesture ]] || grep -q '"type":"Wheel"' "$trace" 2>/dev/null
  }
  env "$@" "$program" > "$log" 2>&1 &
  pid=$! polls=0
  until finished; do
    kill -0 "$pid" 2>/dev/null || { echo "the program ended before the bench did" >> "$log"; break; }
    ((++polls < 1800)) || { echo "the bench did not end" >> "$log"; break; }
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exit 0
fi
program=$1 maker=$2 work=$3 bench=$4

run="$work/$bench"
rm -rf "$run"
home="$run/home"
mkdir -p "$home/Documents" "$home/.local/share" "$home/.config" "$home/.cache" "$run/runtime" "$run/out"
chmod 700 "$run/runtime"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$run/runtime" QT_QPA_PLATFORM=xcb
unset VELMOR_TEST_MODE QT_SCALE_FACTOR

fail() {
  echo "FAIL ($bench): $*" >&2
  for f in "$out/error.txt" "$out/progress.json" "$run/app.log" "$run/xvfb.log"; do
    [[ -f $f ]] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

out="$run/out/bench"
clip="$work/testsrc2.mp4"
[[ -f $clip ]] || fail "no clip: $clip (made by $0 --clip $work)"
"$maker" "$clip" 62 "$home/Documents/Bench.velmor" > "$run/project-id" || fail "no project"
trace="$run/out/trace/gesture.jsonl"
case $bench in
  full-app)
    vars=(VELMOR_FULL_APP_VIEWPORT_BENCH="$out" VELMOR_FULL_APP_VIEWPORT_ROUNDS=1
      VELMOR_FULL_APP_VIEWPORT_INPUT_COUNT=6 VELMOR_FULL_APP_VIEWPORT_EXPECTED_FRAMES=1860)
    last=meta.json ;;
  full-app-capture)
    vars=(VELMOR_FULL_APP_VIEWPORT_BENCH="$out" VELMOR_FULL_APP_VIEWPORT_ROUNDS=1
      VELMOR_FULL_APP_VIEWPORT_INPUT_COUNT=6 VELMOR_FULL_APP_VIEWPORT_NATIVE_ONLY=0
      VELMOR_FULL_APP_VIEWPORT_CAPTURE_HELPER="$(cd "$(dirname "$0")/../data" && pwd)/xvfb_capture_helper.sh")
    last=meta.json ;;
  switch) vars=(VELMOR_TIMELINE_SWITCH_BENCH="$out") last=done.json ;;
  switch-rapid) vars=(VELMOR_TIMELINE_SWITCH_BENCH="$out" VELMOR_TIMELINE_SWITCH_RAPID=1) last=done.json ;;
  gesture) vars=(VELMOR_TIMELINE_GESTURE_BENCH="$out" VELMOR_TIMELINE_GESTURE_TRACE="$trace") last=done.json ;;
  *) echo "unknown bench $bench" >&2; exit 2 ;;
esac

# A display number of its own (-a searches upwards from it): other runs may start theirs now. When
# the virtual display did not start (two servers taking one number at once), so that the program
# never ran (no log), it is started once more on other numbers.
for attempt in 1 2; do
  xvfb-run -a -n $((100 + ($$ + 100 * attempt) % 800)) -e "$run/xvfb.log" -s "-screen 0 1920x1080x24" \
    "$0" --drive "$program" "$out" "$last" "$bench" "$trace" "$run/app.log" "${vars[@]}" && break
  [[ ! -e $run/app.log && $attempt -lt 2 ]] || fail "xvfb-run ended with an error"
done

[[ -f $out/error.txt ]] && fail "the bench failed: $(head -n 1 "$out/error.txt")"
[[ -f $out/$last ]] || fail "no $last"

check() { jq -e "$1" "$2" > /dev/null || fail "$2: $1 does not hold: $(jq -c . "$2" | head -c 2000)"; }
case $bench in
  full-app | full-app-capture)
    for f in inputs.csv phases.csv native-samples.jsonl progress.json meta.json; do
      [[ -s $out/$f ]] || fail "no $f"
    done
    check '.status == "passed" and .rounds == 1 and (.checks | length) == 5' "$out/meta.json"
    check ".projectId == \"$(cat "$run/project-id")\" and .timelineId == \"timeline-1\"" "$out/meta.json"
    check '.completedRounds == 1' "$out/progress.json"
    # The header and the inputs of the five workloads at 6 inputs: 2, 2, 6, 12 and 24.
    [[ $(wc -l < "$out/inputs.csv") -eq 47 ]] || fail "inputs.csv holds $(wc -l < "$out/inputs.csv") lines"
    [[ $(wc -l < "$out/phases.csv") -eq 6 ]] || fail "phases.csv holds $(wc -l < "$out/phases.csv") lines"
    jq -e 'has("qpcMs") and has("presented")' "$out/native-samples.jsonl" > /dev/null || fail "a native sample lacks its clock"
    if [[ $bench == full-app-capture ]]; then
      check '.nativeOnly == false' "$out/meta.json"
      # The helper recorded the preview's window over the run and was stopped.
      [[ -f $out/capture-ready && -f $out/capture-stop ]] || fail "the capture was not started and stopped"
      frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
        "$out/capture.mkv") || fail "capture.mkv is not a video"
      ((frames > 0)) || fail "capture.mkv holds no frame"
    fi ;;
  switch)
    check '(.rows | length) == 7' "$out/results.json"
    check '[.rows[].scenario] == ["cold-target","warm-return-1","warm-target-1","warm-return-2","warm-target-2","warm-return-3","warm-target-3"]' "$out/results.json"
    check '[.rows[].timelineId] == ["timeline-2","timeline-1","timeline-2","timeline-1","timeline-2","timeline-1","timeline-2"]' "$out/results.json"
    check '[.rows[] | .clickToUiPostFrameMs > 0 and .clickToDataMs > 0 and .clickToNativeFrameObservedMs > 0] | all' "$out/results.json"
    check '.rows[0].sessionCachedBeforeClick == false and ([.rows[1:][].sessionCachedBeforeClick] | all)' "$out/results.json"
    check '.complete == true' "$out/done.json" ;;
  switch-rapid)
    check '[.inputs[].timelineId] == ["timeline-2","timeline-1","timeline-3","timeline-1","timeline-2"]' "$out/rapid.json"
    check '.finalTimelineId == "timeline-2" and .latestWins == true and ([.states[] | .visible == .latestInput] | all)' "$out/rapid.json" ;;
  gesture)
    check '(.rows | length) == 4' "$out/results.json"
    check '[.rows[0:3][] | (.playheadPixelDrift | fabs) <= 0.001 and .timelineUnchanged] | all' "$out/results.json"
    check '.rows[0].scaleRatio != 1 and .rows[2].scaleRatio != 1' "$out/results.json"
    check '.rows[3] | (.playheadPixelDrift | fabs) >= 1 and .scaleRatio == 1 and .timelineUnchanged' "$out/results.json"
    check '.playheadTick == 35280000000' "$out/results.json"
    replay=$(grep '"source":"protocol-replay"' "$trace") || fail "no replayed event in the trace"
    echo "$replay" | jq -se '[.[] | select(.type != "Wheel") | .device == 7200 and (.kind | test("touchpad|trackpad"; "i"))] | (length > 0 and all)' > /dev/null ||
      fail "the replayed gestures are not of device 7200, a trackpad: $replay"
    echo "$replay" | jq -se '[.[] | select(.type == "Wheel") | .control] == [true]' > /dev/null ||
      fail "the replayed scroll is not one with control held: $replay"
    # UTC to the microsecond: the fractions do not all end in three zeros, as milliseconds would.
    echo "$replay" | jq -se '([.[].at | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{6}Z$")] | all) and
      ([.[].at | test("000Z$") | not] | any)' > /dev/null || fail "the trace's times are not UTC to the microsecond: $replay" ;;
esac
echo "passed ($bench)"
