/*
 * Serves the channel's calls: handle() passes the dialog methods on and runs the file methods
 * itself. Each file method checks its arguments, then the path or session, and replies before it
 * returns. A streamed write goes through startWrite, which opens the file and returns an
 * identifier, any number of writeChunk calls with that identifier, and then finishWrite or
 * cancelWrite; the open streams live in sessions_ between calls. The direct writes work on
 * existing files only, since a missing path is refused before opening.
 */
#include <kestrune/kestrune_plugin.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <kestrune/file_entry.hpp>

#include "arguments.hpp"
#include <velmor_shell/file_dialog.hpp>

namespace kestrune {
namespace {

using detail::Arguments;
using velmor::ui_engine::ChannelBytes;
using velmor::ui_engine::ChannelValue;

// Process-wide: identifiers are never reused while the process lives.
std::atomic<std::uint64_t> nextSession{1};

std::string osText(int error) {
  const char* text = std::strerror(error);
  return text == nullptr || *text == '\0' ? "unknown error" : text;
}

// The path check of the writing methods; false when it replied.
bool checkExistingFile(const std::string& path, ui::MethodResult& result, bool writing) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) {
    result.Error("path_not_found", "The provided path does not exist.", path);
    return false;
  }
  const int again = ::stat(path.c_str(), &status);
  // Saved at once because later calls may change errno; it is used only when the second stat
  // failed.
  const int error = errno;
  if (again == 0 && S_ISDIR(status.st_mode)) {
    result.Error("not_a_file", "The provided path is a directory, not a file.", path);
    return false;
  }
  // When the caller is not writing, this failure is let through: getFileSize makes its own stat
  // call and answers "read_failed" with the system's text.
  if (again != 0 && writing) {
    result.Error("write_failed", osText(error), path);
    return false;
  }
  return true;
}

// Empty: the mode is unknown.
std::optional<std::ios::openmode> writeMode(const std::string& mode) {
  // "replace" empties the file as soon as it is opened, before the first byte is written; "append"
  // puts all output at the end.
  if (mode == "replace") return std::ios::binary | std::ios::out | std::ios::trunc;
  if (mode == "append") return std::ios::binary | std::ios::out | std::ios::app;
  return std::nullopt;
}

void writeBytes(std::ofstream& stream, const ChannelBytes& bytes) {
  // An empty payload is valid but its data pointer may be null, so the stream is left alone.
  if (!bytes.empty())
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

KestrunePlugin::KestrunePlugin(ui::BinaryMessenger& messenger) : channel_(messenger, "kestrune") {
  channel_.SetMethodCallHandler([this](const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
    handle(call, std::move(result));
  });
}

KestrunePlugin::~KestrunePlugin() {
  // The handler holds this object: no call may reach it once it is gone.
  channel_.SetMethodCallHandler({});
  // An open dialog answers now, while the engine can still deliver it.
  velmor::shell::cancelFileDialog();
  sessions_.clear();
}

// pick and save take ownership of the result because they may answer after this function has
// returned. The others borrow it and must reply before returning, since it is destroyed here.
void KestrunePlugin::handle(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
  const std::string& m = call.method;
  if (m == "pick") return pick(call.arguments, std::move(result));
  if (m == "save") return save(call.arguments, std::move(result));
  if (m == "write") return write(call.arguments, *result);
  if (m == "startWrite") return startWrite(call.arguments, *result);
  if (m == "writeChunk") return writeChunk(call.arguments, *result);
  if (m == "finishWrite") return finishWrite(call.arguments, *result);
  if (m == "cancelWrite") return cancelWrite(call.arguments, *result);
  if (m == "getFileSize") return getFileSize(call.arguments, *result);
  result->NotImplemented();
}

void KestrunePlugin::write(const ChannelValue& arguments, ui::MethodResult& result) {
  const Arguments args(arguments);
  const std::string path = args.textOr("path");
  if (path.empty()) return result.Error("invalid_args", "A non-empty file path is required.");
  const ChannelBytes* bytes = args.bytes("bytes");
  if (bytes == nullptr) return result.Error("invalid_args", "A byte payload is required.", path);
  // A missing mode, or one that is not a string, counts as "replace"; an unknown string is an
  // error.
  const std::string modeText = args.textOr("mode", "replace");
  const auto mode = writeMode(modeText);
  if (!mode) return result.Error("invalid_args", "Unknown write mode.", modeText);
  if (!checkExistingFile(path, result, true)) return;
  std::ofstream stream(path, *mode);
  if (!stream.is_open()) return result.Error("write_failed", "Unable to open the file for writing.", path);
  writeBytes(stream, *bytes);
  // Buffered bytes may reach the file only on close, so the stream is checked afterwards; checking
  // earlier could miss a full disk.
  stream.close();
  if (stream.fail()) return result.Error("write_failed", "Unable to write the file.", path);
  result.Success(fileEntry(path).toMap());
}

void KestrunePlugin::startWrite(const ChannelValue& arguments, ui::MethodResult& result) {
  const Arguments args(arguments);
  const std::string path = args.textOr("path");
  if (path.empty()) return result.Error("invalid_args", "A non-empty file path is required.");
  const std::string modeText = args.textOr("mode", "replace");
  const auto mode = writeMode(modeText);
  if (!mode) return result.Error("invalid_args", "Unknown write mode.", modeText);
  if (!checkExistingFile(path, result, true)) return;
  auto session = std::make_unique<WriteSession>();
  session->path = path;
  session->stream.open(path, *mode);
  if (!session->stream.is_open()) return result.Error("write_failed", "Unable to open the file for writing.", path);
  // fetch_add returns the value before the addition, so the first identifier in a process is
  // "write-1". The session is stored only once its file is open, so a failed start leaves nothing
  // behind.
  const std::string id = "write-" + std::to_string(nextSession.fetch_add(1));
  sessions_.emplace(id, std::move(session));
  result.Success(id);
}

void KestrunePlugin::writeChunk(const ChannelValue& arguments, ui::MethodResult& result) {
  const Arguments args(arguments);
  const std::string id = args.textOr("sessionId");
  if (id.empty()) return result.Error("invalid_args", "A non-empty sessionId is required.");
  const ChannelBytes* bytes = args.bytes("bytes");
  if (bytes == nullptr) return result.Error("invalid_args", "A byte payload is required.", id);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return result.Error("write_session_not_found", "The write session was not found.", id);
  WriteSession& session = *found->second;
  writeBytes(session.stream, *bytes);
  // After a failure the session stays in the map with its stream still in the failed state, so
  // later chunks fail too until the caller finishes or cancels it.
  if (session.stream.fail()) return result.Error("write_failed", "Unable to write the file.", session.path);
  result.Success();
}

void KestrunePlugin::finishWrite(const ChannelValue& arguments, ui::MethodResult& result) {
  const Arguments args(arguments);
  const std::string id = args.textOr("sessionId");
  if (id.empty()) return result.Error("invalid_args", "A non-empty sessionId is required.");
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return result.Error("write_session_not_found", "The write session was not found.", id);
  // The session leaves the map before the close, so its identifier is spent whether or not the
  // close succeeds, and a second finishWrite answers "write_session_not_found".
  std::unique_ptr<WriteSession> session = std::move(found->second);
  sessions_.erase(found);
  session->stream.close();
  // This also reports a failure left by an earlier chunk, because close does not clear the
  // stream's error state.
  if (session->stream.fail()) return result.Error("write_failed", "Unable to write the file.", session->path);
  result.Success(fileEntry(session->path).toMap());
}

// Erasing the session closes its file and keeps what was written; the earlier content is not
// restored. An unknown identifier succeeds as well, so cancelling twice does no harm.
void KestrunePlugin::cancelWrite(const ChannelValue& arguments, ui::MethodResult& result) {
  const Arguments args(arguments);
  const std::string id = args.textOr("sessionId");
  if (id.empty()) return result.Error("invalid_args", "A non-empty sessionId is required.");
  sessions_.erase(id);
  result.Success();
}

void KestrunePlugin::getFileSize(const ChannelValue& arguments, ui::MethodResult& result) {
  const Arguments args(arguments);
  const std::string path = args.textOr("path");
  if (path.empty()) return result.Error("invalid_args", "A non-empty file path is required.");
  if (!checkExistingFile(path, result, false)) return;
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return result.Error("read_failed", osText(errno), path);
  result.Success(static_cast<std::int64_t>(status.st_size));
}

// Without a registrar or a messenger nothing is registered, and the caller is not told.
void registerKestrune(ui::PluginRegistrarRef registrar) {
  if (registrar == nullptr || registrar->messenger() == nullptr) return;
  registrar->AddPlugin(std::make_unique<KestrunePlugin>(*registrar->messenger()));
}

}  // namespace kestrune
