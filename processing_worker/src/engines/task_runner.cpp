/*
 * Runs a single task for the worker process: it takes one line from the channel, checks its outer
 * shape, hands the operation to the engine function its type names, and reports the outcome. Bad
 * requests, engine errors and stops travel as exceptions to runWorker, which turns them into a
 * closing message and an exit code. The manifest and member checks at namespace level are also
 * called by the engines on their own operation.
 */
#include <velmor_processing_worker/task_runner.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "engines.hpp"
#include <velmor_processing_worker/task_failure.hpp>

namespace velmor::processing_worker {
namespace {

namespace fs = std::filesystem;

Json dispatch(WorkerChannel& channel, const Json& operation) {
  // Neither call is guarded because parseTask has already proved that type exists and is a string.
  const std::string& type = operation.at("type").get_ref<const std::string&>();
  if (type == "separateVocals") return separateVocals(channel, operation);
  if (type == "translateSubtitles") return translateSubtitles(channel, operation);
  if (type == "transcribeAudio") return transcribeAudio(channel, operation);
  if (type == "removeBackground") return removeBackground(channel, operation);
  if (type == "removeVideoBackground") return removeVideoBackground(channel, operation);
  invalidRequest(fmt::format("Unknown operation \"{}\"", type));
}

Json parseTask(const std::string& line) {
  // The false argument switches off parse exceptions, so broken text gives a discarded value for
  // the next check to refuse.
  Json task = Json::parse(line, nullptr, false);
  if (task.is_discarded() || !task.is_object()) invalidRequest("Task line is not a JSON object");
  for (const auto& [key, value] : task.items()) {
    if (key != "taskId" && key != "operation") invalidRequest(fmt::format("Unknown task member \"{}\"", key));
  }
  const auto id = task.find("taskId");
  if (id == task.end() || !id->is_number_integer() || id->get<std::int64_t>() != 1) {
    invalidRequest("Task id must be 1");
  }
  const auto operation = task.find("operation");
  if (operation == task.end() || !operation->is_object()) invalidRequest("Task operation must be an object");
  const auto type = operation->find("type");
  if (type == operation->end() || !type->is_string()) invalidRequest("Task operation has no type");
  return *operation;
}

}  // namespace

Json readModelManifest(const fs::path& model, const std::string& engine) {
  std::error_code error;
  if (!fs::exists(model, error)) invalidRequest("Model is missing");
  // A package folder holds its manifest under this name; a single-file model is the manifest.
  const fs::path file = fs::is_directory(model, error) ? model / "velmor-model.json" : model;
  const std::uintmax_t size = fs::file_size(file, error);
  Json manifest;
  // The size is checked before reading, so at most 65,536 bytes are loaded. A file error or a
  // larger file leaves the manifest null, which the object check below refuses.
  if (!error && size <= 65'536) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    manifest = Json::parse(bytes, nullptr, false);
  }
  if (manifest.is_discarded() || !manifest.is_object() || manifest.value("format", "") != "velmor-model" ||
      manifest.value("engine", "") != engine) {
    invalidRequest("Unsupported model file");
  }
  return manifest;
}

void requireMembers(const Json& operation, std::initializer_list<const char*> allowed) {
  for (const auto& [key, value] : operation.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || key == name;
    if (!known) invalidRequest(fmt::format("Unknown operation member \"{}\"", key));
  }
}

int runWorker(WorkerChannel& channel) {
  try {
    channel.ready();
    const std::optional<WorkerChannel::TaskLine> line = channel.readTaskLine();
    // Input that ends before a task arrives leaves nothing to answer, hence the bare exit code.
    if (!line) return 1;
    channel.watchInput();
    channel.accepted();
    try {
      if (line->tooLarge) invalidRequest("Task line is too large");
      const Json operation = parseTask(line->text);
      // Once published, the output is reported even when a stop came meanwhile.
      const Json value = dispatch(channel, operation);
      channel.completed("artifact", value);
      return 0;
    } catch (const TaskFailure& failure) {
      // A stop can surface as an engine failure, so it is looked for first; the TaskStopped thrown
      // here goes to the outer handler and wins over the failure.
      channel.throwIfStopped();
      std::fprintf(stderr, "velmor-processing-worker: %s: %s\n", failure.code().c_str(), failure.what());
      channel.failed(failure.code(), failure.what(), failure.backend());
      // A reported failure still exits with 0, since the message carries the outcome; 1 stands for
      // ended input.
      return 0;
    } catch (const std::exception& e) {
      channel.throwIfStopped();
      std::fprintf(stderr, "velmor-processing-worker: internal failure: %s\n", e.what());
      channel.failed("internalFailure", e.what(), std::nullopt);
      return 0;
    }
  } catch (const TaskStopped& stopped) {
    if (stopped.endOfInput) return 1;
    try {
      // Sending can itself throw TaskStopped, which must not escape the function.
      channel.cancelled();
    } catch (const TaskStopped&) {
      return 1;
    }
    return 0;
  }
}

}  // namespace velmor::processing_worker
