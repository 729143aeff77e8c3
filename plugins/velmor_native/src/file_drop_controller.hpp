#pragma once
// Files dropped on the view, routed to the drop regions the UI registers: each region has its own
// channel "velmor_native/file_drop/<id>" and gets "enter", "move", "exit" and "drop" events while a
// drag it accepts is over it. Regions are never removed, only made inactive; where they overlap the
// later-registered one wins.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_shell/drop_target.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor_native::detail {

namespace ui = velmor::ui_engine;
namespace win32 = velmor::win32;

struct DropRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<std::vector<std::string>> allowedExtensions;
  std::optional<std::int64_t> maximumFileCount;
};

// Whether a region takes these files: not empty, not over its count, each with an allowed
// extension (the text after the name's last "."; a name that starts with "." has none).
[[nodiscard]] bool regionAccepts(const DropRegion& region, const std::vector<std::string>& files);
// The region a "setRegion" argument describes; none (inactive) for anything invalid.
[[nodiscard]] std::optional<DropRegion> parseRegion(const ui::ChannelValue& arguments);

class FileDropTarget final : public velmor::shell::IDropTarget {
 public:
  FileDropTarget(win32::HWND view, ui::BinaryMessenger& messenger);

  std::uint32_t AddRef() noexcept override;
  std::uint32_t Release() noexcept override;
  velmor::com::HRESULT DragEnter(velmor::shell::DataObject data, std::uint32_t keyState, win32::POINT point,
                                 std::uint32_t* effect) override;
  velmor::com::HRESULT DragOver(std::uint32_t keyState, win32::POINT point, std::uint32_t* effect) override;
  velmor::com::HRESULT DragLeave() override;
  velmor::com::HRESULT Drop(velmor::shell::DataObject data, std::uint32_t keyState, win32::POINT point,
                            std::uint32_t* effect) override;

  // Ends a drag in progress with "exit" and removes every channel handler.
  void shutdown();

 private:
  ~FileDropTarget();
  void onMainCall(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result);
  void ensureRegion(const std::string& id);
  void onRegionCall(std::size_t index, const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result);
  void updateFor(win32::POINT screen, bool copyAllowed);
  [[nodiscard]] int regionUnderCursor() const;
  void resetDrag();
  void sendToCurrent(const char* phase);

  std::atomic<std::uint32_t> references_{1};
  win32::HWND view_;
  ui::BinaryMessenger& messenger_;
  ui::MethodChannel main_;
  std::map<std::string, std::size_t> index_;
  std::vector<std::unique_ptr<ui::MethodChannel>> channels_;
  std::vector<std::optional<DropRegion>> regions_;
  std::vector<std::string> files_;
  int current_ = -1;
  std::int64_t sessions_ = 0;
  double cursorX_ = 0;
  double cursorY_ = 0;
};

class FileDropController {
 public:
  FileDropController(win32::HWND view, ui::BinaryMessenger& messenger);
  ~FileDropController();
  FileDropController(const FileDropController&) = delete;
  FileDropController& operator=(const FileDropController&) = delete;

 private:
  FileDropTarget* target_;
  win32::HWND view_;
  bool registered_ = false;
};

}  // namespace velmor_native::detail
