/*
 * Translates the cues of a subtitle document one by one through a single child process and keeps
 * their times. The operation, manifest and document are checked first, then the child must
 * announce itself before any text is sent. From there the two run in lockstep, one request line
 * and one answer line for each cue. Results gather in memory, are written to a staged folder as
 * JSON, SRT and VTT after the last cue, and are then published; a failure or stop on the way
 * leaves by exception before that step.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <fmt/format.h>

#include "engines.hpp"
#include <velmor_processing_worker/child_process.hpp>
#include <velmor_processing_worker/staged_output.hpp>
#include <velmor_processing_worker/subtitle_writers.hpp>
#include <velmor_processing_worker/task_failure.hpp>
#include <velmor_processing_worker/task_runner.hpp>

namespace velmor::processing_worker {
namespace translate_subtitles_task {
namespace {

namespace fs = std::filesystem;

constexpr const char* backend = "m2m100";
constexpr std::chrono::milliseconds stopCheck{100};

[[noreturn]] void unavailable() {
  throw TaskFailure("backendUnavailable", fmt::format("Processing backend {} is unavailable", backend), backend);
}

// Returns a reference into the operation, so the caller must keep the operation alive while using
// it.
const std::string& text(const Json& operation, const char* key) {
  const auto found = operation.find(key);
  if (found == operation.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    invalidRequest(fmt::format("Invalid \"{}\"", key));
  }
  return found->get_ref<const std::string&>();
}

std::vector<TimedText> readDocument(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  // Bounds the memory used for parsing; a document of exactly 16,777,216 bytes is still accepted.
  if (error || size > 16U * 1024 * 1024) invalidRequest("Cannot read the subtitle document");
  std::ifstream in(path, std::ios::binary);
  const Json document =
      Json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
  // find is kept to objects, and end() merely fills the other branch. The next condition tests
  // is_object first, so that filler is not taken for a found member.
  const auto cues = document.is_object() ? document.find("cues") : document.end();
  if (!document.is_object() || cues == document.end() || !cues->is_array()) {
    invalidRequest("Cannot read the subtitle document");
  }
  std::vector<TimedText> out;
  for (const Json& cue : *cues) {
    // One malformed cue refuses the whole document. The type tests come first because the get
    // calls below would otherwise throw a JSON error and be reported as an internal failure.
    if (!cue.is_object() || !cue.contains("startMs") || !cue["startMs"].is_number_integer() || !cue.contains("endMs") ||
        !cue["endMs"].is_number_integer() || !cue.contains("text") || !cue["text"].is_string()) {
      invalidRequest("Cannot read the subtitle document");
    }
    out.push_back({cue["startMs"].get<std::int64_t>(), cue["endMs"].get<std::int64_t>(), cue["text"]});
  }
  return out;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.flush()) throw TaskFailure("internalFailure", "Cannot write " + path.filename().string());
}

}  // namespace
}  // namespace translate_subtitles_task

std::string translateSubtitles(WorkerChannel& channel, const Json& operation) {
  using namespace translate_subtitles_task;
  requireMembers(operation,
                 {"type", "source", "destination", "model", "sourceLanguage", "targetLanguage", "execution"});
  const std::string& source = text(operation, "source");
  const std::string& destination = text(operation, "destination");
  const std::string& model = text(operation, "model");
  const std::string& from = text(operation, "sourceLanguage");
  const std::string& to = text(operation, "targetLanguage");
  // The file is read as a JSON manifest naming the apertium engine; only the check matters, so the
  // result is dropped.
  readModelManifest(fs::path(model) / "model.bin", "apertium");
  const std::vector<TimedText> cues = readDocument(source);
  const char* workerPath = std::getenv("VELMOR_M2M100_WORKER");
  if (workerPath == nullptr || *workerPath == '\0') unavailable();

  // The sub-worker answers "ready <pair>" or "unavailable" first, then one translation a line.
  StagedOutput output{fs::path(destination)};
  Pipe requests;
  ChildProcess translator({workerPath, from, to}, {.standardInput = requests.read, .pipeOutput = true, .outputFd = -1});
  // The parent keeps just the write end, so the read end goes away with the child and no request
  // can wait in a pipe that nobody empties.
  requests.closeRead();
  // Returns once a full line has arrived and looks for a stop at least every 100 ms while waiting.
  // Each call expects an answer, so an end of output is a failure here, whatever the child's exit
  // code.
  const auto answer = [&](std::string& line) {
    for (;;) {
      channel.throwIfStopped();
      const ChildProcess::Read read = translator.readLine(line, stopCheck);
      if (read == ChildProcess::Read::line) return;
      if (read == ChildProcess::Read::end) {
        translator.wait();
        throw TaskFailure("backendFailure", "Translation worker failed", backend);
      }
    }
  };
  std::string line;
  answer(line);
  // The child's own refusal is reported as backendUnavailable, while any other unexpected greeting
  // counts as a broken worker.
  if (line == "unavailable") unavailable();
  if (!line.starts_with("ready ")) throw TaskFailure("backendFailure", "Translation worker failed", backend);
  // The offset skips the six characters of "ready ", whose presence was checked just above.
  std::fprintf(stderr, "velmor-processing-worker: translation by apertium %s\n", line.c_str() + 6);

  // At least 1, so that an empty document does not report progress as 0 of 0.
  const std::int64_t total = std::max<std::int64_t>(1, static_cast<std::int64_t>(cues.size()));
  channel.progress("translating", 0, total);
  // The three lists hold the same cues in the same order: this one also carries the source text,
  // the next has the result alone, and the last feeds the SRT and VTT writers.
  Json translated = Json::array();
  Json document = Json::array();
  std::vector<TimedText> timed;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // Dumping as JSON escapes line breaks inside a cue, so a two-line cue still travels as one
    // request line; the added newline ends it.
    const std::string request = Json(cues[i].text).dump() + "\n";
    // A short count is a failure too, since the child would be left waiting for the rest of the
    // line.
    if (::write(requests.write, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      throw TaskFailure("backendFailure", "Translation worker failed", backend);
    }
    // With one request under way at a time, the answer belongs to cue i without needing an id.
    answer(line);
    const Json reply = Json::parse(line, nullptr, false);
    if (!reply.is_string()) throw TaskFailure("backendFailure", "Translation worker failed", backend);
    std::string result = reply.get<std::string>();
    // A cue the engine leaves empty keeps its source text.
    if (result.find_first_not_of(" \t\r\n") == std::string::npos) result = cues[i].text;
    translated.push_back(
        {{"startMs", cues[i].startMs}, {"endMs", cues[i].endMs}, {"sourceText", cues[i].text}, {"text", result}});
    document.push_back({{"startMs", cues[i].startMs}, {"endMs", cues[i].endMs}, {"text", result}});
    timed.push_back({cues[i].startMs, cues[i].endMs, result});
    channel.progress("translating", static_cast<std::int64_t>(i + 1), total);
  }
  // Closing the input tells the child that no more requests follow. It must come before wait(), or
  // each side could wait for the other.
  requests.closeWrite();
  translator.wait();
  writeFile(output.folder() / "translation.json", Json{{"schemaVersion", 1},
                                                       {"provider", "m2m100418m"},
                                                       {"engine", "apertium"},
                                                       {"sourceLanguage", from},
                                                       {"targetLanguage", to},
                                                       {"cues", translated}}
                                                      .dump());
  writeFile(output.folder() / "subtitles.json",
            Json{{"schemaVersion", 1}, {"language", to}, {"cues", document}}.dump());
  writeFile(output.folder() / "subtitles.srt", srtOf(timed));
  writeFile(output.folder() / "subtitles.vtt", vttOf(timed));
  // The loop reported nothing for an empty document, so its total of 1 is reached here.
  if (cues.empty()) channel.progress("translating", 1, 1);
  // Last look for a stop before the output becomes visible at the destination.
  channel.throwIfStopped();
  output.publish();
  return destination;
}

}  // namespace velmor::processing_worker
