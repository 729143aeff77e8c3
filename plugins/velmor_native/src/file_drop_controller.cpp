/*
 * Turns system drag callbacks into "enter", "move", "exit" and "drop" events for rectangular
 * regions that the app declares. The app first ensures a region by id on the main channel, then
 * sets its bounds and limits on a channel of its own. Each drag callback converts the cursor to
 * logical view coordinates, finds the accepting region under it and reports the change against the
 * current one. The current index, the dragged files and the cursor are shared by all these steps;
 * -1 stands for no current region. The controller registers the target with the window and takes
 * it down again.
 */
#include "file_drop_controller.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "arguments.hpp"
#include <velmor_win32/window_state.hpp>

namespace velmor_native::detail {
namespace {

using namespace velmor::com;
using namespace velmor::shell;
using velmor::ui_engine::ChannelList;
using velmor::ui_engine::ChannelMap;
using velmor::ui_engine::ChannelValue;

// The extension of a path's last element, ASCII letters lowered; none when the name has no "."
// or only a leading one.
std::optional<std::string> extensionOf(const std::string& path) {
  // The dot must lie after the first character of the name: "/a.b/file" and "/home/.profile" have
  // no extension, "/x/Photo.PNG" gives "png". "name." gives an empty one, which matches no list,
  // since empty entries are refused on parsing.
  const auto separator = path.find_last_of("/\\");
  const std::size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || dot <= nameStart) return std::nullopt;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

// The outputs may already be overwritten when this returns false, so the caller must drop them
// then. NaN and infinity are refused, as no later comparison with the cursor would make sense.
bool finiteNumbers(const ChannelMap& map, double& x, double& y, double& width, double& height) {
  const auto nx = anyNumber(map.find("x"));
  const auto ny = anyNumber(map.find("y"));
  const auto nw = anyNumber(map.find("width"));
  const auto nh = anyNumber(map.find("height"));
  if (!nx || !ny || !nw || !nh) return false;
  x = *nx, y = *ny, width = *nw, height = *nh;
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) && width > 0 &&
         height > 0;
}

// Null leaves `out` unset, which admits every extension, while an empty list is set and admits
// none. Entries are kept as sent and compared with a lowered extension without its dot, so they
// must be written like "png".
bool parseExtensions(const ChannelValue& value, std::optional<std::vector<std::string>>& out) {
  if (value.isNull()) return true;
  const auto* list = value.as<ChannelList>();
  if (list == nullptr) return false;
  std::vector<std::string> extensions;
  for (const ChannelValue& item : *list) {
    const auto* text = item.as<std::string>();
    if (text == nullptr || text->empty()) return false;
    extensions.push_back(*text);
  }
  out = std::move(extensions);
  return true;
}

ChannelList fileMaps(const std::vector<std::string>& files) {
  ChannelList list;
  for (const std::string& path : files) list.push_back(ChannelMap{{"path", path}});
  return list;
}

}  // namespace

// The files are judged as a whole: one with the wrong extension, or a third one where the maximum
// is 2, refuses the entire drag.
bool regionAccepts(const DropRegion& region, const std::vector<std::string>& files) {
  if (files.empty()) return false;
  if (region.maximumFileCount && static_cast<std::int64_t>(files.size()) > *region.maximumFileCount) return false;
  if (!region.allowedExtensions) return true;
  return std::all_of(files.begin(), files.end(), [&](const std::string& path) {
    const auto extension = extensionOf(path);
    return extension && std::find(region.allowedExtensions->begin(), region.allowedExtensions->end(), *extension) !=
                            region.allowedExtensions->end();
  });
}

std::optional<DropRegion> parseRegion(const ChannelValue& arguments) {
  const auto* map = arguments.as<ChannelMap>();
  if (map == nullptr) return std::nullopt;
  DropRegion region;
  if (!finiteNumbers(*map, region.x, region.y, region.width, region.height)) return std::nullopt;
  const ChannelValue* extensions = map->find("allowedExtensions");
  const ChannelValue* count = map->find("maximumFileCount");
  // Both keys must be present even when there is no limit; null is the way to say so, and a
  // missing key makes the whole region invalid.
  if (extensions == nullptr || count == nullptr) return std::nullopt;
  if (!parseExtensions(*extensions, region.allowedExtensions)) return std::nullopt;
  if (!count->isNull()) {
    if (!count->isInteger() || count->integerOr(0) <= 0) return std::nullopt;
    region.maximumFileCount = count->integerOr(0);
  }
  return region;
}

FileDropTarget::FileDropTarget(win32::HWND view, ui::BinaryMessenger& messenger)
    : view_(view), messenger_(messenger), main_(messenger, "velmor_native/file_drop") {
  // The handler captures `this`, so it has to be removed in shutdown().
  main_.SetMethodCallHandler([this](const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
    onMainCall(call, std::move(result));
  });
}

FileDropTarget::~FileDropTarget() = default;

std::uint32_t FileDropTarget::AddRef() noexcept { return ++references_; }

std::uint32_t FileDropTarget::Release() noexcept {
  // The count is kept in a local because no member may be read after the delete.
  const std::uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

// The app gets its "exit" before the handlers are removed. Clearing them matters because the
// object can live on while someone else still holds a reference.
void FileDropTarget::shutdown() {
  sendToCurrent("exit");
  current_ = -1;
  main_.SetMethodCallHandler({});
  for (auto& channel : channels_) channel->SetMethodCallHandler({});
}

void FileDropTarget::onMainCall(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
  const auto* map = call.arguments.as<ChannelMap>();
  if (call.method != "ensureRegion" || map == nullptr) return result->NotImplemented();
  const std::string* id = textAt(*map, "id");
  if (id == nullptr || id->empty()) return result->Error("invalid_arguments", "Expected a region id");
  ensureRegion(*id);
  result->Success();
}

// Asking again for a known id changes nothing. A region's index is its place in both `regions_`
// and `channels_`, and its handler captures that index, so the two must grow together and entries
// must not be removed or reordered. A new region is unset and cannot be hit until "setRegion".
void FileDropTarget::ensureRegion(const std::string& id) {
  if (index_.contains(id)) return;
  const std::size_t index = regions_.size();
  index_.emplace(id, index);
  regions_.emplace_back();
  auto channel = std::make_unique<ui::MethodChannel>(messenger_, "velmor_native/file_drop/" + id);
  channel->SetMethodCallHandler([this, index](const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
    onRegionCall(index, call, std::move(result));
  });
  channels_.push_back(std::move(channel));
}

void FileDropTarget::onRegionCall(std::size_t index, const ui::MethodCall& call,
                                  std::unique_ptr<ui::MethodResult> result) {
  if (call.method == "release") return result->Success();
  if (call.method != "setRegion") return result->NotImplemented();
  // Arguments that do not parse clear the region, and the call still succeeds.
  regions_[index] = parseRegion(call.arguments);
  // A change in the middle of a drag can make the current region refuse the files; it then gets
  // its "exit" at once. A mere move of the bounds is noticed at the next drag callback.
  if (current_ == static_cast<int>(index) && (!regions_[index] || !regionAccepts(*regions_[index], files_))) {
    sendToCurrent("exit");
    current_ = -1;
  }
  result->Success();
}

// Does nothing without a current region, so callers need not check. Positions are relative to the
// region: a cursor at x 130 over a region at x 100 sends 30. If the region was just cleared, the
// view's own coordinates are sent.
void FileDropTarget::sendToCurrent(const char* phase) {
  if (current_ < 0) return;
  const auto& region = regions_[current_];
  const bool withFiles = std::string_view(phase) == "enter" || std::string_view(phase) == "drop";
  ChannelMap event{{"phase", phase},
                   {"session", sessions_},
                   {"x", cursorX_ - (region ? region->x : 0)},
                   {"y", cursorY_ - (region ? region->y : 0)},
                   {"files", withFiles ? fileMaps(files_) : ChannelList{}}};
  channels_[current_]->InvokeMethod("event", event);
}

int FileDropTarget::regionUnderCursor() const {
  // Searched from the end, so the region ensured last wins where several overlap. One that refuses
  // the files is passed over and the one beneath can take them. Right and bottom edges are
  // excluded: x 100 with width 50 covers 100 up to but not including 150, so neighbours do not
  // share a point.
  for (int i = static_cast<int>(regions_.size()) - 1; i >= 0; --i) {
    const auto& region = regions_[i];
    if (!region) continue;
    const bool inside = region->x <= cursorX_ && cursorX_ < region->x + region->width && region->y <= cursorY_ &&
                        cursorY_ < region->y + region->height;
    if (inside && regionAccepts(*region, files_)) return i;
  }
  return -1;
}

void FileDropTarget::updateFor(win32::POINT screen, bool copyAllowed) {
  win32::POINT client = screen;
  // Without client coordinates no region can be chosen, so the current one is left.
  if (!win32::ScreenToClient(view_, &client)) {
    sendToCurrent("exit");
    current_ = -1;
    return;
  }
  const win32::UINT dpi = win32::GetDpiForWindow(view_);
  // Regions are given in logical units: at 144 dpi the scale is 1.5 and a client x of 300 becomes
  // 200.
  const double scale = dpi == 0 ? 1.0 : dpi / 96.0;
  cursorX_ = client.x / scale;
  cursorY_ = client.y / scale;
  const int hit = copyAllowed && !files_.empty() ? regionUnderCursor() : -1;
  if (hit == current_) {
    if (hit != -1) sendToCurrent("move");
    return;
  }
  // The "exit" must go out before `current_` and `sessions_` change, because it is addressed by
  // the one and numbered by the other. Going from one region straight to another thus ends session
  // 4, say, before session 5 begins.
  sendToCurrent("exit");
  current_ = hit;
  if (hit != -1) {
    ++sessions_;
    sendToCurrent("enter");
  }
}

void FileDropTarget::resetDrag() {
  sendToCurrent("exit");
  current_ = -1;
  files_.clear();
}

HRESULT FileDropTarget::DragEnter(DataObject data, std::uint32_t, win32::POINT point, std::uint32_t* effect) {
  if (effect == nullptr) return E_POINTER;
  // Ends whatever an earlier drag left open, so its files and region do not leak into this one.
  resetDrag();
  files_ = droppedFiles(data);
  // `effect` carries the allowed effects in and the chosen one out, so it is read here before it
  // is overwritten.
  updateFor(point, (*effect & DROPEFFECT_COPY) != 0);
  *effect = current_ >= 0 ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  return S_OK;
}

// No data comes with this call; the files remembered by DragEnter are used.
HRESULT FileDropTarget::DragOver(std::uint32_t, win32::POINT point, std::uint32_t* effect) {
  if (effect == nullptr) return E_POINTER;
  updateFor(point, (*effect & DROPEFFECT_COPY) != 0);
  *effect = current_ >= 0 ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  return S_OK;
}

HRESULT FileDropTarget::DragLeave() {
  resetDrag();
  return S_OK;
}

HRESULT FileDropTarget::Drop(DataObject data, std::uint32_t, win32::POINT point, std::uint32_t* effect) {
  if (effect == nullptr) return E_POINTER;
  // The files are read again and must equal those the region accepted on entry. If they differ,
  // copying counts as not allowed, so updateFor() sends "exit" and the drop is refused.
  const bool sameFiles = droppedFiles(data) == files_;
  updateFor(point, (*effect & DROPEFFECT_COPY) != 0 && sameFiles);
  if (current_ < 0) {
    *effect = DROPEFFECT_NONE;
    resetDrag();
    return S_OK;
  }
  // The "drop" closes the session by itself. The state is cleared by hand below because
  // resetDrag() would send an "exit" after it.
  sendToCurrent("drop");
  *effect = DROPEFFECT_COPY;
  current_ = -1;
  files_.clear();
  return S_OK;
}

// A failed registration is only logged: the target and its channels still answer the app, but no
// drags arrive.
FileDropController::FileDropController(win32::HWND view, ui::BinaryMessenger& messenger)
    : target_(new FileDropTarget(view, messenger)), view_(view) {
  registered_ = succeeded(RegisterDragDrop(view, target_));
  if (!registered_) std::cerr << "Velmor: native file drop registration failed." << std::endl;
}

// Revoking comes first so that no further drag reaches the target; then its handlers are removed,
// and last the controller gives up its own reference, which may delete it.
FileDropController::~FileDropController() {
  if (registered_) RevokeDragDrop(view_);
  target_->shutdown();
  target_->Release();
}

}  // namespace velmor_native::detail
