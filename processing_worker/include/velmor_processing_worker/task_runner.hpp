#pragma once
// One run of the worker: "ready", the task line, "accepted", the engine, one terminal event.

#include <filesystem>
#include <string>

#include <velmor_processing_worker/worker_channel.hpp>

namespace velmor::processing_worker {

// The process exit code: 0 after "completed", "cancelled" or "failed"; 1 when the input ended.
int runWorker(WorkerChannel& channel);

// The model package's manifest when it names `engine`; invalidRequest "Unsupported model file"
// for any other content.
Json readModelManifest(const std::filesystem::path& model, const std::string& engine);

// The members a task may carry; invalidRequest naming the first other one.
void requireMembers(const Json& operation, std::initializer_list<const char*> allowed);

}  // namespace velmor::processing_worker
