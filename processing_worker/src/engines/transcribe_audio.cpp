/*
 * Turns one audio stream of a media file into timed subtitle cues. Once the operation, manifests
 * and environment have been checked, ffmpeg decodes the wanted window to 16 kHz mono samples and
 * pipes them straight into a recogniser child, whose output lines are grouped into cues. A cue
 * goes out as a channel update when it closes, and the whole list is later written to a staged
 * folder. That folder is published after both children have ended well and a last look for a stop.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "engines.hpp"
#include <velmor_processing_worker/child_process.hpp>
#include <velmor_processing_worker/staged_output.hpp>
#include <velmor_processing_worker/subtitle_writers.hpp>
#include <velmor_processing_worker/task_failure.hpp>
#include <velmor_processing_worker/task_runner.hpp>

namespace velmor::processing_worker {
namespace transcribe_audio_task {
namespace {

namespace fs = std::filesystem;

constexpr const char* backend = "asr";
// Bounds how long a silent recogniser can delay the next look for a stop.
constexpr std::chrono::milliseconds stopCheck{100};
constexpr std::int64_t cuePauseMs = 300;
constexpr std::int64_t longestCueMs = 7'000;

[[noreturn]] void unavailable() {
  throw TaskFailure("backendUnavailable", fmt::format("Processing backend {} is unavailable", backend), backend);
}

// The returned reference points into the operation, which must therefore outlive its use.
const std::string& text(const Json& operation, const char* key) {
  const auto found = operation.find(key);
  if (found == operation.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    invalidRequest(fmt::format("Invalid \"{}\"", key));
  }
  return found->get_ref<const std::string&>();
}

// Both bounds are inclusive: with 0 and 63, stream 63 passes and 64 is refused.
std::int64_t integer(const Json& operation, const char* key, std::int64_t low, std::int64_t high) {
  const auto found = operation.find(key);
  if (found == operation.end() || !found->is_number_integer() || found->get<std::int64_t>() < low ||
      found->get<std::int64_t>() > high) {
    invalidRequest(fmt::format("Invalid \"{}\"", key));
  }
  return found->get<std::int64_t>();
}

std::int64_t maximumSeconds() {
  const char* value = std::getenv("VELMOR_ASR_MAXIMUM_DURATION_SECONDS");
  if (value == nullptr) return 172'800;
  char* end = nullptr;
  const long long seconds = std::strtoll(value, &end, 10);
  // The whole value must be a positive number: "600" gives 600, while "600s" and "-5" fall back to
  // the default of 172,800.
  return end != value && *end == '\0' && seconds > 0 ? seconds : 172'800;
}

// The padding keeps the fraction right: 1,005 ms becomes "1.005", where an unpadded 5 would read
// as half a second.
std::string seconds(std::int64_t ms) { return fmt::format("{}.{:03}", ms / 1'000, ms % 1'000); }

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // Flushing here brings out a write error that the destructor would swallow. A file that could
  // not be opened fails here too, since the stream stays in its failed state.
  if (!out.flush()) throw TaskFailure("internalFailure", "Cannot write " + path.filename().string());
}

}  // namespace
}  // namespace transcribe_audio_task

std::string transcribeAudio(WorkerChannel& channel, const Json& operation) {
  using namespace transcribe_audio_task;
  requireMembers(operation, {"type", "source", "destination", "model", "provider", "language", "audioStream",
                             "sourceDurationMs", "sourceStartMs", "sourceSeekMs", "execution"});
  const std::string& source = text(operation, "source");
  const std::string& destination = text(operation, "destination");
  const std::string& model = text(operation, "model");
  const std::string& language = text(operation, "language");
  const std::int64_t stream = integer(operation, "audioStream", 0, 63);
  const std::int64_t durationMs = integer(operation, "sourceDurationMs", 1, 604'800'000);
  const std::int64_t startMs = integer(operation, "sourceStartMs", 0, 604'800'000);
  const std::int64_t seekMs = integer(operation, "sourceSeekMs", 0, 604'800'000);
  // "auto" takes the same path as "en": no language is passed to the recogniser, and the written
  // files say "en".
  if (language != "auto" && language != "en") {
    // These languages are valid requests that this backend cannot serve, so they report
    // backendUnavailable. Anything else, such as "fr", is an invalidRequest.
    if (language == "zh" || language == "ja" || language == "ko" || language == "yue") unavailable();
    invalidRequest(fmt::format("Unsupported language \"{}\"", language));
  }
  // The default limit comes to 172,800,000 ms, which is tighter than the 604,800,000 accepted by
  // the range check above.
  if (durationMs > maximumSeconds() * 1'000) invalidRequest("Window is longer than the recognition limit");
  // Whatever its name suggests, this file is read as a JSON manifest and must name the
  // pocketsphinx engine; it also holds the three model paths used below.
  const Json manifest = readModelManifest(fs::path(model) / "ggml-model.bin", "pocketsphinx");
  // Called for its check alone; a missing or foreign manifest ends the task before a child starts.
  readModelManifest(fs::path(model) / "silero_vad.onnx", "energy-vad");
  const auto modelPath = [&](const char* key) {
    const auto found = manifest.find(key);
    if (found == manifest.end() || !found->is_string()) invalidRequest("Unsupported model file");
    return found->get<std::string>();
  };
  const std::string hmm = modelPath("hmm");
  const std::string lm = modelPath("lm");
  const std::string dict = modelPath("dict");
  if (!fs::is_regular_file(source)) invalidRequest("Source file is missing");
  const char* ffmpeg = std::getenv("VELMOR_FFMPEG_EXECUTABLE");
  const char* worker = std::getenv("VELMOR_ASR_WORKER");
  // Tested ahead of the staged output and the children, so a missing setting ends the task before
  // either exists.
  if (ffmpeg == nullptr || worker == nullptr || *ffmpeg == '\0' || *worker == '\0') unavailable();
  std::fprintf(stderr, "velmor-processing-worker: recognition by pocketsphinx (en-us) behind an energy detector\n");

  StagedOutput output{fs::path(destination)};
  channel.progress("transcribing", 0, durationMs);
  std::vector<TimedText> cues;
  std::int64_t decodedMs = -1;
  {
    // "file:" keeps ffmpeg from reading the path as another protocol.
    Pipe audio;
    // Placing -ss before -i makes ffmpeg seek in the input instead of decoding up to that point.
    // The output is raw 16-bit mono, 32,000 bytes for a second of sound, written directly to the
    // pipe.
    ChildProcess decoder({ffmpeg,
                          "-nostdin",
                          "-hide_banner",
                          "-loglevel",
                          "error",
                          "-ss",
                          seconds(seekMs),
                          "-i",
                          "file:" + source,
                          "-map",
                          fmt::format("0:a:{}", stream),
                          "-vn",
                          "-t",
                          seconds(durationMs),
                          "-ac",
                          "1",
                          "-ar",
                          "16000",
                          "-f",
                          "s16le",
                          "-"},
                         {.standardInput = -1, .pipeOutput = false, .outputFd = audio.write});
    // While the parent holds a write end, the recogniser would see no end of input after ffmpeg
    // exits, and the read loop would not finish.
    audio.closeWrite();
    ChildProcess recogniser({worker, hmm, lm, dict}, {.standardInput = audio.read, .pipeOutput = true, .outputFd = -1});
    // With the recogniser holding the remaining read end, its death breaks the pipe for ffmpeg.
    // Otherwise ffmpeg could block on a full pipe and the later wait would hang.
    audio.closeRead();
    std::optional<TimedText> open;
    std::int64_t reported = 0;
    const auto close = [&] {
      if (!open) return;
      // A cue is cut at the window's end: in a 5,000 ms window, 4,800 to 5,200 becomes 4,800 to
      // 5,000, and a cue starting at 5,000 has no length left and is dropped.
      open->endMs = std::min(open->endMs, durationMs);
      if (open->startMs < open->endMs) {
        channel.update(
            {{"type", "transcriptionCue"}, {"startMs", open->startMs}, {"endMs", open->endMs}, {"text", open->text}});
        cues.push_back(*open);
      }
      open.reset();
    };
    std::string line;
    for (;;) {
      channel.throwIfStopped();
      const ChildProcess::Read read = recogniser.readLine(line, stopCheck);
      if (read == ChildProcess::Read::end) break;
      // A timeout is no error, just a chance to go round and check for a stop.
      if (read == ChildProcess::Read::timeout) continue;
      long long first = 0;
      long long last = 0;
      int consumed = 0;
      // %n stores the characters read so far and does not count towards the result of 2. For the
      // line word 120 480 "hi" it gives 13, where the JSON string begins; it stays 0 if matching
      // ended earlier.
      if (std::sscanf(line.c_str(), "word %lld %lld %n", &first, &last, &consumed) == 2 && consumed > 0) {
        const Json word = Json::parse(line.substr(static_cast<std::size_t>(consumed)), nullptr, false);
        if (!word.is_string()) continue;
        // Cues never overlap: a word starts no earlier than the previous one ended.
        const std::int64_t previousEnd = open ? open->endMs : (cues.empty() ? 0 : cues.back().endMs);
        const std::int64_t start = std::max<std::int64_t>(first, previousEnd);
        // A word lasts at least 10 ms after its start has been moved: with a previous end of 900,
        // a word from 880 to 905 becomes 900 to 910.
        const std::int64_t end = std::max<std::int64_t>(last, start + 10);
        // Tested before the word is added, so a word that would stretch the cue past 7,000 ms
        // opens the next one. With a cue ending at 1,400, a word at 1,699 joins it and one at
        // 1,700 starts a new cue.
        if (open && (start - open->endMs >= cuePauseMs || end - open->startMs > longestCueMs)) close();
        if (!open) {
          open = TimedText{start, end, word.get<std::string>()};
        } else {
          open->endMs = end;
          open->text += " " + word.get<std::string>();
        }
        // Word ends and progress lines share one high-water mark, so the reported value does not
        // go backwards or pass the window.
        if (end > reported && end <= durationMs) {
          reported = end;
          channel.progress("transcribing", reported, durationMs);
        }
      } else if (std::sscanf(line.c_str(), "progress %lld", &first) == 1) {
        if (first > reported && first <= durationMs) {
          reported = first;
          channel.progress("transcribing", reported, durationMs);
        }
      } else if (std::sscanf(line.c_str(), "done %lld", &first) == 1) {
        // If no such line arrives, the value stays at -1 and the run counts as failed, even with
        // an exit code of 0.
        decodedMs = first;
      }
    }
    // No later word comes to close the last cue, so it is closed here.
    close();
    const int recogniserExit = recogniser.wait();
    const int decoderExit = decoder.wait();
    // Looked at before the exit codes, so that a stop is reported as such and not as a child's
    // failure.
    channel.throwIfStopped();
    // The recogniser is judged first: its early death can make ffmpeg fail on the broken pipe, and
    // the source would then be blamed wrongly.
    if (recogniserExit != 0 || decodedMs < 0) {
      throw TaskFailure("backendFailure", "Speech recognition worker failed", backend);
    }
    if (decoderExit != 0) invalidRequest("Cannot decode the source audio stream");
  }
  // The source may end before the window does: 60,000 ms asked and 42,500 decoded records 42,500.
  const std::int64_t windowMs = std::min(decodedMs, durationMs);
  if (windowMs <= 0) invalidRequest("Source audio stream is empty");
  Json cueList = Json::array();
  for (const TimedText& cue : cues)
    cueList.push_back({{"startMs", cue.startMs}, {"endMs", cue.endMs}, {"text", cue.text}});
  writeFile(output.folder() / "transcript.json", Json{{"schemaVersion", 1},
                                                      {"engine", "pocketsphinx"},
                                                      {"sourcePath", source},
                                                      {"audioStream", stream},
                                                      {"sourceStartMs", startMs},
                                                      {"durationMs", windowMs},
                                                      {"detectedLanguages", {"en"}},
                                                      {"cues", cueList}}
                                                     .dump());
  writeFile(output.folder() / "subtitles.json",
            Json{{"schemaVersion", 1}, {"language", "en"}, {"cues", cueList}}.dump());
  writeFile(output.folder() / "subtitles.srt", srtOf(cues));
  writeFile(output.folder() / "subtitles.vtt", vttOf(cues));
  // Speech may end well before the window, so the last step to full is reported here.
  channel.progress("transcribing", durationMs, durationMs);
  // The last point where a stop still prevents the output; after publish() the result is reported
  // as completed.
  channel.throwIfStopped();
  output.publish();
  return destination;
}

}  // namespace velmor::processing_worker
