/*
 * Runs the custom title bar from two directions. Calls from the UI set the header height, the
 * flags and the control regions; messages of the top-level window are then answered from those
 * settings, and changes of the maximized or hovered state go back as "windowState". A press on the
 * maximize button is tracked across messages: it captures the mouse, and the toggle waits for a
 * release over the button. With the chrome off the settings are still stored, but window messages
 * pass through unanswered.
 */
#include "window_chrome_controller.hpp"

#include <algorithm>
#include <cmath>

#include "arguments.hpp"
#include <velmor_dwm/frame.hpp>
#include <velmor_win32/window_state.hpp>

namespace velmor_native::detail {
namespace {

using namespace velmor::win32;
using velmor::ui_engine::ChannelMap;
using velmor::ui_engine::ChannelValue;

constexpr const char* kPositiveHeight = "Expected a positive header height";

// The isfinite tests are needed for infinity, which would pass the sign checks. Zero sizes are
// valid.
bool validBounds(double x, double y, double width, double height) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) && width >= 0 &&
         height >= 0;
}

}  // namespace

WindowChromeController::WindowChromeController(HWND view, ui::BinaryMessenger& messenger)
    : view_(view), window_(messenger, "velmor_native/window"), controls_(messenger, "velmor_native/window_controls") {
  window_.SetMethodCallHandler([this](const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
    onWindowCall(call, std::move(result));
  });
  controls_.SetMethodCallHandler([this](const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
    onControlsCall(call, std::move(result));
  });
}

WindowChromeController::~WindowChromeController() {
  // The handlers hold a raw this, so they go before the members they use.
  window_.SetMethodCallHandler({});
  controls_.SetMethodCallHandler({});
}

// Looked up at each use instead of stored, so it gives the view's present top-level window.
HWND WindowChromeController::root() const { return GetAncestor(view_, GA_ROOT); }

// The two configuration calls answer through their own result; the three window commands share the
// Success at the end and work with the chrome off too.
void WindowChromeController::onWindowCall(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
  if (call.method == "configureChrome") return configureChrome(call.arguments, *result);
  if (call.method == "setHeaderInteractive") return setHeaderInteractive(call.arguments, *result);
  if (call.method == "minimize") {
    ShowWindow(root(), SW_MINIMIZE);
  } else if (call.method == "toggleMaximize") {
    toggleMaximize();
  } else if (call.method == "close") {
    // Posted, not sent: the reply goes out before WM_CLOSE is handled, and the message takes the
    // same interceptClose_ path as a close from outside.
    PostMessageW(root(), WM_CLOSE, 0, 0);
  } else {
    return result->NotImplemented();
  }
  result->Success();
}

void WindowChromeController::onControlsCall(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
  if (call.method == "setHeaderControlRegion") return setHeaderControlRegion(call.arguments, *result);
  result->NotImplemented();
}

void WindowChromeController::configureChrome(const ChannelValue& arguments, ui::MethodResult& result) {
  const auto* map = arguments.as<ChannelMap>();
  if (map == nullptr) return result.Error("invalid_arguments", kPositiveHeight);
  // An absent height means 46. The check below comes before the first assignment, so a refused
  // call leaves the former settings whole.
  const double height = chromeNumber(map->find("headerHeight")).value_or(46.0);
  if (!std::isfinite(height) || height <= 0) return result.Error("invalid_arguments", kPositiveHeight);
  const bool wasEnabled = enabled_;
  // A call replaces the whole configuration: a flag left out goes back to its default and does not
  // keep its last value.
  enabled_ = flagAt(*map, "enabled").value_or(false);
  headerHeight_ = height;
  interceptClose_ = flagAt(*map, "interceptClose").value_or(false);
  headerInteractive_ = flagAt(*map, "headerInteractive").value_or(true);
  if (enabled_ != wasEnabled) onChromeSwitched();
  result.Success(enabled_);
  // Sent even when nothing switched, so the UI learns the present state from a call of its own.
  publishWindowState();
}

void WindowChromeController::onChromeSwitched() {
  if (!enabled_) {
    // Drops a press in progress, as the release would no longer reach onLeftButtonUp once messages
    // are ignored. The capture is given up only if this window holds it.
    maximizePressed_ = false;
    if (GetCapture() == root()) ReleaseCapture();
    clearHover();
  }
  extendFrame();
}

void WindowChromeController::extendFrame() {
  // One margin is 1 while the chrome is on and 0 while it is off, so the same call sets and
  // withdraws the extension.
  velmor::dwm::DwmExtendFrameIntoClientArea(root(), {0, 0, enabled_ ? 1 : 0, 0});
}

void WindowChromeController::setHeaderInteractive(const ChannelValue& arguments, ui::MethodResult& result) {
  const auto* value = arguments.as<bool>();
  if (value == nullptr) return result.Error("invalid_arguments", "Expected a boolean");
  headerInteractive_ = *value;
  clearHover();
  result.Success();
}

// Adds, replaces or removes one region. regionIds_ and regions_ are parallel vectors, so both
// change at the same index: with "a" and "c" stored, "b" is inserted at index 1 in both. A null
// rect removes the region and succeeds for an unknown id as well, while an absent rect is an
// error.
void WindowChromeController::setHeaderControlRegion(const ChannelValue& arguments, ui::MethodResult& result) {
  const auto* map = arguments.as<ChannelMap>();
  const std::string* id = map == nullptr ? nullptr : textAt(*map, "id");
  const ChannelValue* rect = map == nullptr ? nullptr : map->find("rect");
  if (id == nullptr || rect == nullptr) return result.Error("invalid_arguments", "Expected id and rect");
  const auto at = std::lower_bound(regionIds_.begin(), regionIds_.end(), *id);
  const auto index = at - regionIds_.begin();
  const bool known = at != regionIds_.end() && *at == *id;
  if (rect->isNull()) {
    if (known) {
      regionIds_.erase(at);
      regions_.erase(regions_.begin() + index);
    }
    return result.Success();
  }
  const auto* bounds = rect->as<ChannelMap>();
  if (bounds == nullptr) return result.Error("invalid_arguments", "Invalid rect");
  velmor::dwm::HeaderControlRegion region;
  // An absent coordinate counts as 0, so a rect without "width" is stored with no width.
  region.x = chromeNumber(bounds->find("x")).value_or(0);
  region.y = chromeNumber(bounds->find("y")).value_or(0);
  region.width = chromeNumber(bounds->find("width")).value_or(0);
  region.height = chromeNumber(bounds->find("height")).value_or(0);
  if (!validBounds(region.x, region.y, region.width, region.height)) {
    return result.Error("invalid_arguments", "Invalid control bounds");
  }
  const std::string* role = textAt(*map, "role");
  // Taken anew from this call: an update of a maximize region without its role makes it a plain
  // one.
  region.isMaximize = role != nullptr && *role == "maximize";
  if (known) {
    regions_[index] = region;
  } else {
    regionIds_.insert(at, *id);
    regions_.insert(regions_.begin() + index, region);
  }
  result.Success();
}

void WindowChromeController::toggleMaximize() { ShowWindow(root(), IsZoomed(root()) ? SW_RESTORE : SW_SHOWMAXIMIZED); }

void WindowChromeController::clearHover() {
  // Publishes just when a hover ends, so callers may call it freely without sending repeated
  // states.
  if (!maximizeHovered_) return;
  maximizeHovered_ = false;
  publishWindowState();
}

void WindowChromeController::publishWindowState() {
  window_.InvokeMethod("windowState",
                       ChannelMap{{"maximized", IsZoomed(root())}, {"maximizeHovered", maximizeHovered_}});
}

// Reads the window rectangle, view origin and DPI afresh for each test, so a moved window or a new
// DPI needs no update elsewhere.
LRESULT WindowChromeController::hitTest(POINT screen) const {
  const HWND top = root();
  velmor::dwm::HitTestFrame frame;
  GetWindowRect(top, &frame.window);
  ClientToScreen(view_, &frame.viewOrigin);
  frame.dpi = GetDpiForWindow(top);
  frame.border = velmor::dwm::resizeBorderForDpi(frame.dpi);
  frame.maximized = IsZoomed(top);
  frame.headerInteractive = headerInteractive_;
  frame.headerHeight = headerHeight_;
  return velmor::dwm::hitTest(screen, frame, regions_);
}

// An empty result leaves the message to further handling; a value is the answer to it.
std::optional<LRESULT> WindowChromeController::handleTopLevelMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!enabled_) return std::nullopt;
  switch (message) {
    case WM_SIZE:
      publishWindowState();
      return std::nullopt;
    case WM_CLOSE:
      if (!interceptClose_) return std::nullopt;
      window_.InvokeMethod("requestClose", ChannelValue());
      // Answering here keeps the window open; closing is now up to the UI.
      return 0;
    case WM_CANCELMODE:
    case WM_CAPTURECHANGED:
      // Losing the capture ends the press, so a later release does not toggle the window.
      maximizePressed_ = false;
      return std::nullopt;
    case WM_NCHITTEST:
      return hitTest(pointFromLParam(lParam));
    case WM_NCMOUSEMOVE:
      return onMouseMove(wParam);
    case WM_NCMOUSELEAVE:
      clearHover();
      return std::nullopt;
    case WM_NCLBUTTONDOWN:
    // A fast second click arrives as a double-click message and counts as a press too. Answering 0
    // keeps the default button handling out, and the capture brings the release here as
    // WM_LBUTTONUP even outside the button.
    case WM_NCLBUTTONDBLCLK:
      if (static_cast<LRESULT>(wParam) != HTMAXBUTTON) return std::nullopt;
      maximizePressed_ = true;
      SetCapture(root());
      return 0;
    case WM_LBUTTONUP:
      return onLeftButtonUp(lParam);
    case WM_DWMCOMPOSITIONCHANGED:
      extendFrame();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<LRESULT> WindowChromeController::onMouseMove(WPARAM hitCode) {
  const bool hovered = static_cast<LRESULT>(hitCode) == HTMAXBUTTON;
  // Moves arrive in streams; the UI is told only when the pointer enters or leaves the button.
  if (hovered != maximizeHovered_) {
    maximizeHovered_ = hovered;
    publishWindowState();
  }
  return std::nullopt;
}

std::optional<LRESULT> WindowChromeController::onLeftButtonUp(LPARAM clientPoint) {
  if (!maximizePressed_) return std::nullopt;
  POINT point = pointFromLParam(clientPoint);
  // WM_LBUTTONUP carries client coordinates, unlike WM_NCHITTEST, and hitTest expects a screen
  // point.
  ClientToScreen(root(), &point);
  const LRESULT code = hitTest(point);
  maximizePressed_ = false;
  ReleaseCapture();
  // Done before the toggle, so the state published on the resulting WM_SIZE does not still show a
  // hover.
  clearHover();
  if (code == HTMAXBUTTON) toggleMaximize();
  return 0;
}

}  // namespace velmor_native::detail
