/*
 * Runs the open and save dialogs and turns what the user chose into a reply. A request is checked
 * first, then COM is initialised, and the dialog is shown with a callback that shares ownership of
 * the reply and the apartment, so neither depends on the plug-in object or on the calling
 * function's locals. An open dialog's paths become sorted entries, either of the chosen files or
 * of a folder's contents. A save dialog's path receives the payload by way of a temporary file.
 */
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <kestrune/extensions.hpp>
#include <kestrune/file_entry.hpp>
#include <kestrune/folder_listing.hpp>
#include <kestrune/kestrune_plugin.hpp>

#include "arguments.hpp"
#include <velmor_com/apartment.hpp>
#include <velmor_shell/file_dialog.hpp>

namespace kestrune {
namespace {

using detail::Arguments;
using velmor::ui_engine::ChannelBytes;
using velmor::ui_engine::ChannelValue;
namespace com = velmor::com;
namespace shell = velmor::shell;

constexpr std::uint32_t kDisableOle1Dde = 0x4;

// The COM apartment around a dialog: held until the reply, released once if it was taken.
class Apartment {
 public:
  Apartment() : hr_(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED | kDisableOle1Dde)) {}
  ~Apartment() { release(); }
  // Undoes a successful initialisation once; called before the reply.
  void release() {
    // Every successful CoInitializeEx needs its own CoUninitialize, even when the thread had
    // already been initialised in the same mode.
    if (com::succeeded(hr_)) com::CoUninitialize();
    // This value is a failure code, so a second release, such as the destructor's, does nothing,
    // and failed() does not report it as an error.
    hr_ = com::RPC_E_CHANGED_MODE;
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  // RPC_E_CHANGED_MODE means the thread already runs in another apartment mode. The dialog goes
  // ahead there, and release() must not undo an initialisation that this object did not make.
  [[nodiscard]] bool failed() const { return !com::succeeded(hr_) && hr_ != com::RPC_E_CHANGED_MODE; }

 private:
  com::HRESULT hr_;
};

// The parsed arguments of a pick, copied into the dialog's callback. The enumerate and recursive
// flags count only when folders is set.
struct PickRequest {
  bool folders = false;
  bool enumerate = true;
  bool recursive = false;
  std::vector<std::string> extensions;
};

std::expected<std::vector<FileEntry>, std::string> collect(const PickRequest& request,
                                                           const std::vector<std::string>& paths) {
  std::vector<FileEntry> entries;
  if (request.folders) {
    // No usable folder yields an empty list, which is a success and not an error.
    if (paths.empty() || paths.front().empty()) return entries;
    // Without enumeration the folder itself is the single entry, and the extensions play no part.
    if (!request.enumerate) return std::vector<FileEntry>{directoryEntry(paths.front())};
    return listFolder(paths.front(), request.recursive, request.extensions);
  }
  for (const std::string& path : paths) {
    // A file chosen under "All files" that is not allowed is left out without a word.
    if (!path.empty() && matchesExtensions(path, request.extensions)) entries.push_back(fileEntry(path));
  }
  return entries;
}

// A cancelled dialog succeeds without a value, while a choice whose files were all filtered out
// succeeds with an empty list, so the caller can tell the two apart.
void answerPick(const PickRequest& request, const shell::FileDialogResult& chosen, ui::MethodResult& result) {
  if (chosen.cancelled) return result.Success();
  auto entries = collect(request, chosen.paths);
  if (!entries) return result.Error("enumeration_failed", entries.error());
  sortEntries(*entries);
  result.Success(toList(*entries));
}

// Refuses a missing or empty name, one with a separator of either kind, and one of whitespace
// alone: "clip.mp4" passes, "a/clip.mp4" and " \t" do not.
bool validFileName(const std::string* name) {
  if (name == nullptr || name->empty() || name->find_first_of("/\\") != std::string::npos) return false;
  return name->find_first_not_of(" \t\n\v\f\r") != std::string::npos;
}

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// The payload goes to a sibling temporary file that is renamed over the chosen one, so a failed
// write never destroys the old content; the chosen file's mode is kept. A link is written through.
void writeReplacing(const std::string& chosen, const ChannelBytes& bytes, ui::MethodResult& result) {
  // realpath gives null for a file that does not exist yet; the chosen path is then used as it
  // stands.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(chosen.c_str(), nullptr), &std::free);
  const std::string target = resolved ? std::string(resolved.get()) : chosen;
  const auto slash = target.rfind('/');
  // The temporary file sits in the target's own folder because rename cannot cross file systems:
  // "/data/clip.mp4" gives "/data/.clip.mp4.XXXXXX". mkstemp writes the real name over the X's in
  // place, and the later rename and unlink rely on that.
  std::string temporary = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." +
                          lastElement(target) + ".XXXXXX";
  Closer file{::mkstemp(temporary.data())};
  if (file.fd < 0) return result.Error("write_failed", "Unable to open the selected file for writing.", chosen);
  struct stat existing{};
  // The umask can only be read by setting it, so the old value is put back at once.
  const mode_t umaskNow = ::umask(0);
  ::umask(umaskNow);
  // mkstemp creates the file with access for its owner alone, so the mode is set by hand: the
  // existing file's, or for a new one what an ordinary create would give, such as 0666 & ~022 =
  // 0644.
  const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : (0666 & ~umaskNow);
  bool ok = ::fchmod(file.fd, mode) == 0;
  // write may take less than it was given: if 6 of 10 bytes go out, done is 6 and the next call
  // offers the remaining 4. An interrupted call is repeated, and a result of zero counts as a
  // failure, so the loop cannot spin. An empty payload skips the loop and leaves an empty file.
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the chosen name does not point at content that has
  // yet to reach the disk.
  ok = ok && ::fsync(file.fd) == 0;
  // The exchange leaves -1 behind, so Closer does not close the descriptor again. The close stands
  // before "&& ok" so that it runs after an earlier failure too.
  ok = ::close(std::exchange(file.fd, -1)) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return result.Error("write_failed", "Unable to write the selected file.", chosen);
  }
  result.Success(fileEntry(chosen).toMap());
}

shell::FileDialogOptions pickOptions(const Arguments& args, const PickRequest& request) {
  shell::FileDialogOptions options;
  options.pickFolders = request.folders;
  // Folder picking stays single because collect reads just the first path in that mode.
  options.allowMultiple = !request.folders && args.flag("allowMultiple", false);
  options.title = args.textOr("title");
  options.confirmButtonText = args.textOr("confirmButtonText");
  options.folder = args.textOr("initialDirectory");
  if (!request.folders) options.fileTypes = fileTypesFor(request.extensions);
  return options;
}

}  // namespace

void pick(const ChannelValue& arguments, std::unique_ptr<ui::MethodResult> result) {
  const Arguments args(arguments);
  const std::string mode = args.textOr("selectionMode", "filesOnly");
  if (mode == "filesAndDirectories") {
    return result->Error("unsupported_mode",
                         "Windows file open dialog does not provide a single standard picker for mixed file and "
                         "directory selection.");
  }
  if (mode != "directoriesOnly" && mode != "filesOnly") return result->Error("invalid_args", "Unknown selection mode.");
  auto apartment = std::make_shared<Apartment>();
  if (apartment->failed()) return result->Error("picker_failed", "Unable to initialize COM.");
  PickRequest request;
  request.folders = mode == "directoriesOnly";
  request.enumerate = args.flag("enumerateDirectories", true);
  request.recursive = args.flag("recursive", false);
  request.extensions = normalizedExtensions(args.find("allowedExtensions"));
  // Shared, because the callback needs the reply when the dialog closes and this function needs it
  // if the dialog cannot be shown.
  std::shared_ptr<ui::MethodResult> reply(std::move(result));
  const bool shown = shell::showFileDialog(
      pickOptions(args, request),
      [request, reply, apartment](const shell::FileDialogResult& chosen) { answerPick(request, chosen, *reply); });
  if (!shown) reply->Error("picker_failed", "Windows file dialog failed.");
}

void save(const ChannelValue& arguments, std::unique_ptr<ui::MethodResult> result) {
  const Arguments args(arguments);
  const ChannelBytes* bytes = args.bytes("bytes");
  if (bytes == nullptr) return result->Error("invalid_args", "A byte payload is required.");
  if (!validFileName(args.text("suggestedName")))
    return result->Error("invalid_args", "A non-empty file name is required.");
  auto apartment = std::make_shared<Apartment>();
  if (apartment->failed()) return result->Error("save_failed", "Unable to initialize COM.");
  shell::FileDialogOptions options;
  options.save = true;
  options.title = args.textOr("title");
  options.fileName = args.textOr("suggestedName");
  options.folder = args.textOr("initialDirectory");
  const auto extensions = normalizedExtensions(args.find("allowedExtensions"));
  options.fileTypes = fileTypesFor(extensions);
  // The first extension in the caller's order becomes the default one.
  if (!extensions.empty()) options.defaultExtension = extensions.front();
  std::shared_ptr<ui::MethodResult> reply(std::move(result));
  // The bytes belong to the call's arguments, so the callback gets a copy that lives until the
  // dialog closes.
  auto payload = std::make_shared<ChannelBytes>(*bytes);
  const bool shown = shell::showFileDialog(options, [reply, payload, apartment](const shell::FileDialogResult& chosen) {
    if (chosen.cancelled) return reply->Success();
    if (chosen.paths.empty() || chosen.paths.front().empty()) {
      return reply->Error("save_failed", "Unable to resolve the selected save path.");
    }
    writeReplacing(chosen.paths.front(), *payload, *reply);
  });
  if (shown) return;
  // The callback's copy may still share the apartment, so it is released explicitly and not left
  // to the end of the scope.
  apartment->release();
  reply->Error("save_failed", "Windows save dialog failed.");
}

}  // namespace kestrune
