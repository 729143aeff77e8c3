#pragma once
// File drop regions on the UI side: areas that take files dragged in from the desktop register a
// region with the window plug-in ("velmor_native/file_drop") and follow the drag through the
// region's own channel "velmor_native/file_drop/<id>".
//
// `NativeFileDropConnection` is one region's link: "ensureRegion", then "setRegion" with the
// rectangle (stale ones dropped through `generation`) and "release" of a drag session; a later
// connection on the same id takes the channel over, after which the earlier one neither sends nor
// handles events. `NativeFileDropRegion` is a view that keeps its rectangle and filter in step
// with the screen and turns the events into enter, exit and drop callbacks; a session it does not
// accept at enter is released at once. `NativeProjectDropRegion` does the same with a named policy
// and hands the callbacks `LocalMediaFile`s. Without the plug-in the regions stay inert.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include <velmor/integrations/platform/external_media_file.hpp>
#include <velmor_async/task.hpp>
#include <velmor_native/native_bounds_reporter.hpp>
#include <velmor_native/native_channel_binding.hpp>
#include <velmor_ui_engine/channel_value.hpp>

namespace velmor::native {

// A refused argument: its name and message.
class NativeArgumentError : public std::invalid_argument {
 public:
  NativeArgumentError(std::string name, const std::string& message);
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

class NativeDropConfiguration {
 public:
  // Extensions are lower-cased, deduplicated and sorted; none takes any extension. Throws
  // NativeArgumentError ("maximumFileCount" "Must be positive"; "allowedExtensions" "Extensions
  // must not be empty").
  explicit NativeDropConfiguration(std::optional<std::vector<std::string>> allowedExtensions = std::nullopt,
                                   std::optional<std::int64_t> maximumFileCount = std::nullopt);

  [[nodiscard]] const std::optional<std::vector<std::string>>& allowedExtensions() const noexcept {
    return allowedExtensions_;
  }
  [[nodiscard]] std::optional<std::int64_t> maximumFileCount() const noexcept { return maximumFileCount_; }

  // "x", "y", "width", "height", "allowedExtensions", "maximumFileCount", all always present.
  [[nodiscard]] ui_engine::ChannelMap regionArguments(const QRectF& rect) const;
  // Not empty, not over the count, each path's file-name extension (std::filesystem's: a name
  // that starts with its only "." has none) allowed.
  [[nodiscard]] bool accepts(const std::vector<std::string>& paths) const;
  [[nodiscard]] std::size_t hash() const noexcept;
  friend bool operator==(const NativeDropConfiguration&, const NativeDropConfiguration&) = default;

 private:
  std::optional<std::vector<std::string>> allowedExtensions_;
  std::optional<std::int64_t> maximumFileCount_;
};

enum class NativeFileDropPolicy { mediaLibrary, timeline, attachments };

// The timeline's: the timeline file extensions and at most one file; the others: no limit.
[[nodiscard]] const NativeDropConfiguration& configurationOf(NativeFileDropPolicy policy);
[[nodiscard]] const std::optional<std::vector<std::string>>& allowedExtensionsOf(NativeFileDropPolicy policy);
// False unless every file is a local file with a path; then the policy's configuration decides.
[[nodiscard]] bool policyAccepts(NativeFileDropPolicy policy,
                                 const std::vector<integrations::platform::ExternalMediaFile>& files);

enum class NativeFileDropPhase { enter, move, exit, drop };

struct NativeFileDropEvent {
  NativeFileDropPhase phase = NativeFileDropPhase::enter;
  std::int64_t session = 0;
  QPointF position;
  std::vector<std::string> files;
};

class NativeFileDropConnection : public std::enable_shared_from_this<NativeFileDropConnection> {
 public:
  static constexpr const char* mainChannel = "velmor_native/file_drop";
  using EventCallback = std::function<async::Task<void>(NativeFileDropEvent event)>;

  [[nodiscard]] static std::shared_ptr<NativeFileDropConnection> create(std::string id, bool hidesSourceImage,
                                                                        EventCallback onEvent);
  NativeFileDropConnection(const NativeFileDropConnection&) = delete;
  NativeFileDropConnection& operator=(const NativeFileDropConnection&) = delete;

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] std::string channel() const { return std::string(mainChannel) + "/" + id_; }
  // Throws std::logic_error "Cannot bind a disposed drop connection" once disposed.
  void bind();
  async::Task<void> setRegion(std::optional<QRectF> rect, NativeDropConfiguration configuration);
  async::Task<ui_engine::ChannelValue> release(std::int64_t session);
  void dispose();
  [[nodiscard]] bool isOwner() const;
  [[nodiscard]] bool disposed() const noexcept { return disposed_; }
  [[nodiscard]] int generation() const noexcept { return generation_; }

 private:
  NativeFileDropConnection(std::string id, bool hidesSourceImage, EventCallback onEvent);
  async::Task<ui_engine::ChannelValue> handle(ui_engine::MethodCall call);

  std::string id_;
  bool hidesSourceImage_;
  EventCallback onEvent_;
  NativeChannelBinding binding_;
  bool disposed_ = false;
  int generation_ = 0;
};

class NativeFileDropRegion : public QWidget {
 public:
  using Paths = std::vector<std::string>;
  struct Callbacks {
    std::function<void(const Paths& files)> onEnter;
    std::function<void()> onExit;
    std::function<async::Task<void>(Paths files)> onDrop;
  };

  NativeFileDropRegion(std::string id, NativeDropConfiguration configuration, Callbacks callbacks, QWidget* child,
                       QWidget* parent = nullptr);
  ~NativeFileDropRegion() override;

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  // A new id ends a drag in progress (the old `onExit`), and registers the new id.
  void setId(std::string id);
  void setConfiguration(NativeDropConfiguration configuration);
  void setCallbacks(Callbacks callbacks);
  [[nodiscard]] bool dropEnabled() const noexcept { return enabled_; }
  void setDropEnabled(bool enabled);
  [[nodiscard]] std::optional<std::int64_t> currentSession() const noexcept { return session_; }
  [[nodiscard]] const std::shared_ptr<NativeFileDropConnection>& connection() const noexcept { return connection_; }
  [[nodiscard]] QWidget* child() const noexcept { return reporter_->child(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  [[nodiscard]] bool active() const;
  void connectRegion();
  void scheduleCheck();
  void afterFrame();
  void report(const std::optional<QRectF>& rect);
  void endSession();
  async::Task<void> handleDropEvent(NativeFileDropEvent event);
  void sendRegion(std::optional<QRectF> rect);

  std::string id_;
  NativeDropConfiguration configuration_;
  Callbacks callbacks_;
  bool enabled_ = true;
  std::shared_ptr<NativeFileDropConnection> connection_;
  NativeBoundsReporter* reporter_;
  std::optional<QRectF> lastRect_;
  std::optional<NativeDropConfiguration> lastConfiguration_;
  std::optional<std::int64_t> session_;
  bool checkScheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class NativeProjectDropRegion : public NativeFileDropRegion {
 public:
  using Files = std::vector<integrations::platform::LocalMediaFile>;
  struct MediaCallbacks {
    std::function<void(const Files& files)> onEnter;
    std::function<void()> onExit;
    std::function<async::Task<void>(Files files)> onDrop;
  };

  NativeProjectDropRegion(std::string id, NativeFileDropPolicy policy, MediaCallbacks callbacks, QWidget* child,
                          QWidget* parent = nullptr);

  [[nodiscard]] NativeFileDropPolicy policy() const noexcept { return policy_; }

 private:
  static Callbacks wrap(MediaCallbacks callbacks);
  NativeFileDropPolicy policy_;
};

}  // namespace velmor::native
