#pragma once
// The update plug-in's controller: the channel "pramol", the state it shares with the operation
// workers, and the window messages that bring every change back to the platform thread.
//
// Handlers, the timer and the state-change message run on the platform thread; each operation runs
// on a detached worker thread that holds a share of the state, so the state outlives the
// controller while a worker still runs. The state's mutex guards every field but `alive` and the
// updater session (touched only by the one running worker) and is never held across a call into
// the updater or a post. Workers post only while `alive` is set and never touch the channel.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <pramol/update_types.hpp>

#include <velmor_ui_engine/method_channel.hpp>
#include <velmor_velopack/velopack.h>
#include <velmor_win32/win32.hpp>

namespace pramol {

namespace ui = velmor::ui_engine;
namespace win32 = velmor::win32;

inline constexpr win32::UINT_PTR kAutomaticCheckTimer = 52545;
inline constexpr win32::UINT kAutomaticCheckPeriodMs = 60'000;

// "pramol.statusChanged", registered once per process.
[[nodiscard]] win32::UINT statusChangedMessage();

// The updater's handles, used only by the worker that runs. Frees, in this order, the pending
// asset, the update information, the manager and the source.
class UpdaterSession {
 public:
  UpdaterSession() = default;
  ~UpdaterSession();
  UpdaterSession(const UpdaterSession&) = delete;
  UpdaterSession& operator=(const UpdaterSession&) = delete;

  [[nodiscard]] bool hasManager() const noexcept { return manager_ != nullptr; }
  [[nodiscard]] const std::string& appId() const noexcept { return appId_; }
  [[nodiscard]] const UpdateConfiguration& configuration() const noexcept { return configuration_; }

  [[nodiscard]] UpdateOperationResult initialise(const UpdateConfiguration& configuration);
  [[nodiscard]] UpdateOperationResult check();
  [[nodiscard]] UpdateOperationResult download(vpkc_progress_callback_t progress, void* userData);
  [[nodiscard]] UpdateOperationResult install(const InstallOptions& options);

 private:
  void refreshPending(UpdateOperationResult& result);
  void freeManager();

  vpkc_source_t* source_ = nullptr;
  vpkc_update_manager_t* manager_ = nullptr;
  vpkc_update_info_t* info_ = nullptr;
  vpkc_asset_t* pending_ = nullptr;
  UpdateConfiguration configuration_;
  std::string appId_;
};

class UpdateController {
 public:
  struct State {
    explicit State(win32::HWND root) : window(root) {}
    win32::HWND window;
    std::mutex mutex;
    std::atomic<std::uint8_t> alive{1};
    bool busy = false;
    bool configured = false;
    bool automaticChecks = false;
    UpdateConfiguration configuration;
    InstallOptions installOptions;
    std::u16string preferenceKey;
    bool installLaunched = false;
    UpdatePhase phase = UpdatePhase::idle;
    std::string availableVersion;
    std::string error;
    std::string releaseNotesMarkdown;
    std::string releaseNotesHtml;
    std::int64_t packageSize = 0;
    std::int32_t progress = 0;
    UpdaterSession updater;
  };

  UpdateController(win32::HWND window, ui::BinaryMessenger& messenger);
  ~UpdateController();
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  // The start rule of an operation (platform thread).
  void start(UpdateOperation operation);
  // Once; a second call does nothing.
  void shutdown(bool messengerAvailable);
  // The top-level window's messages: the timer and the state-change message are handled.
  [[nodiscard]] std::optional<win32::LRESULT> handleTopLevelMessage(win32::HWND window, win32::UINT message,
                                                                    win32::WPARAM wParam, win32::LPARAM lParam);

  // The status map, one consistent snapshot.
  [[nodiscard]] static ui::ChannelMap statusMap(State& state);
  // The updater's progress callback: stores the percentage (at most 100) and posts the change.
  static void reportProgress(void* state, std::size_t percent);
  // Posts the state-change message while the state is alive.
  static void postChange(State& state);

 private:
  void handle(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result);
  void ready(const ui::ChannelValue& argument, ui::MethodResult& result);
  void automaticChecks(const ui::ChannelValue& argument, ui::MethodResult& result);
  void operation(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result);
  bool startAllowed(UpdateOperation operation);
  void statusChanged();

  std::shared_ptr<State> state_;
  ui::MethodChannel channel_;
  std::unique_ptr<ui::MethodResult> pendingInstall_;
  bool initialized_ = false;
  bool shutDown_ = false;
};

namespace testing {
// The time in whole seconds since 1970 that the controller reads; empty restores the clock.
void setClock(std::function<std::uint32_t()> clock);
// The next `count` operations find no worker thread.
void failNextWorkerStarts(int count);
}  // namespace testing

}  // namespace pramol
