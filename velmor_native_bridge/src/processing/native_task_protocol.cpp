/*
 * Splits a native task's output into lines and runs each line through a strict state machine. The
 * framer takes a chunk, yields its complete lines and keeps an unfinished tail for the next chunk.
 * The protocol expects ready, then accepted, then any number of progress or update events, then
 * one closing event. Success is stored as a result and failure as a pending exception, while a
 * breach of the protocol is thrown at once.
 */
#include "native_task_protocol.hpp"

#include <cstring>
#include <filesystem>

#include <velmor_native_bridge/validation/json_integer.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::native_bridge::detail {
namespace {

using Json = nlohmann::json;

// The pointer refers into the object and is valid only while that object lives. A member holding
// JSON null gives a pointer, not nullptr, so callers must still check the type.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool isInteger(const Json* value, std::int64_t expected) {
  if (value == nullptr) return false;
  const std::optional<std::int64_t> integer = jsonInteger(*value);
  return integer && *integer == expected;
}

const std::string* text(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Only joins text: a relative path is put after the current directory, and parts such as ".." stay
// in it.
std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::string base = std::filesystem::current_path().string();
  if (!base.ends_with('/')) base.push_back('/');
  return base + path;
}

}  // namespace

// Overwrites the previous chunk, so next must be called until it returns nothing before another
// append; lines not yet taken would be lost.
void NativeLineFramer::append(const char* data, std::size_t size) {
  chunk_.assign(data, size);
  offset_ = 0;
}

std::optional<std::string_view> NativeLineFramer::next() {
  // The last line was a view of partial_, so clearing it had to wait until the caller came back. A
  // returned line is therefore valid only until the next call to next or append.
  if (partialTaken_) {
    partial_.clear();
    partialTaken_ = false;
  }
  const char* const begin = chunk_.data() + offset_;
  const std::size_t available = chunk_.size() - offset_;
  const void* lf = available == 0 ? nullptr : std::memchr(begin, '\n', available);
  if (lf == nullptr) {
    // The limit also applies to an unfinished line, so a stream without line breaks can't grow the
    // buffer without end.
    if (partial_.size() + available > maximumNativeLineBytes) throw invalidResponse("Native event is too large");
    partial_.append(begin, available);
    offset_ = chunk_.size();
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
  if (partial_.size() + length > maximumNativeLineBytes) throw invalidResponse("Native event is too large");
  // Skips the line feed too. With the chunk "ab\ncd" the first call returns "ab" and moves the
  // offset to 3; the second stores "cd" and returns nothing. A following chunk "e\n" then yields
  // "cde".
  offset_ += length + 1;
  // A line that lies within one chunk is returned without copying. An empty line gives an empty
  // view, which differs from no value.
  if (partial_.empty()) return std::string_view(begin, length);
  partial_.append(begin, length);
  partialTaken_ = true;
  return std::string_view(partial_);
}

void NativeLineFramer::finish() const {
  // A joined line that was already handed out stays in partial_ until the next call, so the flag
  // keeps it from being taken for a truncated one.
  if (!partial_.empty() && !partialTaken_) throw invalidResponse("Truncated native event");
}

NativeTaskProtocol::NativeTaskProtocol(std::optional<std::string> destinationPath, std::string outputKind,
                                       Progress progress, Update onUpdate)
    : destinationPath_(std::move(destinationPath)),
      outputKind_(std::move(outputKind)),
      progress_(std::move(progress)),
      onUpdate_(std::move(onUpdate)) {}

NativeEventEffect NativeTaskProtocol::handle(std::string_view line) {
  if (!isValidUtf8(line)) throw invalidResponse("Native event is not valid UTF-8");
  // The last argument turns exceptions off; malformed text gives a discarded value, which is
  // tested next.
  const Json event = Json::parse(line.begin(), line.end(), nullptr, false);
  if (event.is_discarded() || !event.is_object()) throw invalidResponse("Native event must be a JSON object");
  const std::string* typeText = text(member(event, "type"));
  const std::string_view type = typeText != nullptr ? std::string_view(*typeText) : std::string_view();
  if (type == "ready") {
    // A second ready is refused in the same way as a wrong version, so the handshake can succeed
    // once only.
    if (ready_ || !isInteger(member(event, "protocolVersion"), 1)) {
      throw ProcessingException("protocolMismatch", "Unsupported processing protocol");
    }
    ready_ = true;
    return NativeEventEffect::ready;
  }
  if (type != "accepted" && type != "progress" && type != "update" && type != "completed" && type != "cancelled" &&
      type != "failed") {
    throw invalidResponse("Unknown native event");
  }
  // Covers the order for all task events: none before ready, none after a closing event, and only
  // for task id 1.
  if (!ready_ || finished_ || !isInteger(member(event, "taskId"), 1))
    throw invalidResponse("Invalid native task event");
  if (type == "accepted") {
    if (accepted_) throw invalidResponse("Duplicate native task acceptance");
    accepted_ = true;
  } else if (type == "progress") {
    requireAccepted();
    handleProgress(event);
  } else if (type == "update") {
    requireAccepted();
    const Json* update = member(event, "update");
    // Updates are refused outright when no callback was given, whereas progress without a callback
    // is still checked and recorded.
    if (update == nullptr || !update->is_object() || !onUpdate_) throw invalidResponse("Unexpected native task update");
    onUpdate_(*update);
  } else if (type == "completed") {
    requireAccepted();
    handleCompleted(event);
    // Set after the output has been accepted; if handleCompleted throws, the task isn't marked as
    // finished.
    finished_ = true;
  } else if (type == "cancelled") {
    requireAccepted();
    finished_ = true;
    // Kept for later instead of thrown, because cancellation is a valid end of the task and not a
    // protocol error.
    pendingFailure_.emplace("cancelled", "Processing cancelled");
  } else {
    requireAccepted();
    finished_ = true;
    const Json* error = member(event, "error");
    // A missing error is passed on as JSON null, which nativeFailure refuses by throwing.
    pendingFailure_.emplace(nativeFailure(error != nullptr ? *error : Json()));
  }
  return NativeEventEffect::none;
}

void NativeTaskProtocol::requireAccepted() const {
  if (!accepted_) throw invalidResponse("Native task event arrived before acceptance");
}

// Progress is tracked per stage: the total must stay the same and the completed count may not
// fall. After 3 of 10, another 3 of 10 passes, but 2 of 10 and 4 of 12 are refused. A new stage
// starts its own count.
void NativeTaskProtocol::handleProgress(const Json& event) {
  const Json* update = member(event, "update");
  if (update == nullptr || !update->is_object()) throw invalidResponse("Invalid native progress");
  const std::string* stage = text(member(*update, "stage"));
  std::int64_t completed = 0;
  std::int64_t total = 0;
  if (stage == nullptr || stage->empty() || !readJsonInteger(member(*update, "completedUnits"), completed) ||
      !readJsonInteger(member(*update, "totalUnits"), total) || total <= 0 || completed < 0 || completed > total) {
    throw invalidResponse("Invalid native progress");
  }
  std::pair<std::int64_t, std::int64_t>* entry = nullptr;
  for (auto& [name, last] : progressByStage_) {
    if (name == *stage) entry = &last;
  }
  if (entry != nullptr) {
    if (total != entry->second || completed < entry->first) {
      throw invalidResponse("Invalid native progress");
    }
    *entry = {completed, total};
  } else {
    progressByStage_.emplace_back(*stage, std::pair{completed, total});
  }
  // Called after the checks and the bookkeeping, so the callback sees only accepted numbers.
  if (progress_) progress_(*stage, completed, total);
}

void NativeTaskProtocol::handleCompleted(const Json& event) {
  const Json* output = member(event, "output");
  const std::string* kind = output != nullptr && output->is_object() ? text(member(*output, "type")) : nullptr;
  if (kind == nullptr || *kind != outputKind_) throw invalidResponse("Unexpected native output kind");
  const Json* value = member(*output, "value");
  if (outputKind_ == "artifact") {
    const std::string* path = text(value);
    // The reported path must match the requested destination after both are put in comparable
    // form, so a task can't point the result at another file. An artifact without a destination is
    // refused.
    if (!destinationPath_ || path == nullptr || !samePath(*path, *destinationPath_)) {
      throw invalidResponse("Unexpected output location");
    }
    result_ = ProcessingArtifactResult{fileUriOf(absolutePath(*path))};
    return;
  }
  if (value == nullptr || !value->is_array()) throw invalidResponse("Invalid native JSON output");
  std::string bytes;
  bytes.reserve(value->size());
  // JSON output arrives as an array of byte values: [123,125] becomes the text {} and then an
  // empty object. Values outside 0 to 255 are refused, since the cast to char would silently
  // change them.
  for (const Json& byte : *value) {
    const std::optional<std::int64_t> integer = jsonInteger(byte);
    if (!integer || *integer < 0 || *integer > 255) throw invalidResponse("Invalid native JSON output");
    bytes.push_back(static_cast<char>(*integer));
  }
  if (!isValidUtf8(bytes)) throw invalidResponse("Invalid native JSON output");
  WireMap object = WireMap::parse(bytes, nullptr, false);
  if (object.is_discarded() || !object.is_object()) throw invalidResponse("Invalid native JSON output");
  result_ = ProcessingJsonResult{std::move(object)};
}

// Returns the exception for a well-formed error and throws a different one when the error itself
// is malformed or has an unknown code.
ProcessingException nativeFailure(const Json& error) {
  const auto invalid = [] { return invalidResponse("Invalid native error"); };
  if (!error.is_object()) throw invalid();
  const std::string* code = text(member(error, "code"));
  if (code == nullptr) throw invalid();
  const Json* backendValue = member(error, "backend");
  const std::string* backend = text(backendValue);
  const std::string* message = text(member(error, "message"));
  // Comes before the checks on message and backend, so a cancellation is accepted without either.
  if (*code == "cancelled") return ProcessingException("cancelled", "Processing cancelled");
  if (*code == "backendUnavailable") {
    if (backend == nullptr) throw invalid();
    return ProcessingException("backendUnavailable", "Processing backend " + *backend + " is unavailable", *backend);
  }
  if (*code == "invalidRequest" || *code == "internalFailure") {
    // The backend is optional here: absent, null or text will do, but a number or object is
    // refused.
    const bool backendAccepted = backendValue == nullptr || backendValue->is_null() || backend != nullptr;
    if (message == nullptr || !backendAccepted) throw invalid();
    return ProcessingException(*code, *message, backend != nullptr ? std::optional(*backend) : std::nullopt);
  }
  if (*code == "backendFailure") {
    // Unlike the two codes above, this one must name its backend.
    if (message == nullptr || backend == nullptr) throw invalid();
    return ProcessingException(*code, *message, *backend);
  }
  throw invalid();
}

bool samePath(std::string_view a, std::string_view b) { return comparablePath(a) == comparablePath(b); }

}  // namespace velmor::native_bridge::detail
