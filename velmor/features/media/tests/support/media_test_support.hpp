#pragma once
// What the media pane's tests share: the real projects notifier over a settings database and
// project folders in a temporary folder (the workspace tests' support), media made by the ffmpeg
// command, a file manager that records what it was asked to show, a picker whose dialog answers
// from a script, and the one application of the program with its fonts pinned (Inter, DejaVu and
// Noto CJK) at the plug-in tests' 1.5 scale.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "workspace_test_support.hpp"
#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::ui {
class ThemeScope;
}

namespace velmor::features::media::testing {

namespace fs = std::filesystem;
using workspace::testing::makeClip;
using workspace::testing::makeStill;
using workspace::testing::WorkspaceFixture;
using MadeProject = WorkspaceFixture::MadeProject;

// fontconfig pointed at the pinned fonts, then the plug-in tests' application (made once).
QApplication& mediaApplication();

// A 1 s sine tone, made by ffmpeg.
void makeTone(const fs::path& file);

class RecordingFileManager final : public workspace::FileManager {
 public:
  std::vector<fs::path> shown;
  async::Task<void> reveal(fs::path file) override {
    shown.push_back(std::move(file));
    co_return;
  }
};

// The file picker's dialog cannot be shown here: every pick gives the scripted files, or cancels.
class PickerScript {
 public:
  PickerScript();
  ~PickerScript();
  PickerScript(const PickerScript&) = delete;
  PickerScript& operator=(const PickerScript&) = delete;
  void give(std::vector<fs::path> files);
  void cancel();
  // Picks wait, as an open dialog does, until `release`.
  void hold();
  void release();
  [[nodiscard]] int picks() const noexcept;

  struct Script;

 private:
  std::shared_ptr<Script> script_;
};

// An asset saved into a made project: metadata {"kind": kind} and the extra fields.
struct AssetSpec {
  std::string id{};
  std::string name{};
  std::string kind{};
  fs::path file;
  project::Json extra = project::Json::object();
};

struct MediaFixture {
  // `clock` false leaves the process's frame clock to a native test host; `engine` puts the engine
  // itself behind the runtime (media probes, as a processed result needs).
  explicit MediaFixture(bool clock = true, std::vector<providers::Override> extra = {}, bool engine = false);
  ~MediaFixture();

  workspace::Projects& projects();
  const workspace::ProjectState& state();
  MadeProject makeProject(const std::string& name, const std::vector<AssetSpec>& assets);
  bool open(const MadeProject& project);
  [[nodiscard]] std::shared_ptr<MediaBrowserController> controller(const std::string& projectId);
  [[nodiscard]] fs::path file(const std::string& leaf) const { return base.folder / leaf; }

  // Runs the executor, Qt's events and frames until nothing is left.
  void settle();
  // Turns Qt's events and the executor until `done` (false after 60 s).
  bool waitFor(const std::function<bool()>& done);
  // The task's value once it ended, Qt's events and the executor turned together.
  template <class T>
  T run(async::Task<T> task) {
    if (!waitFor([&] { return task.done(); })) throw std::runtime_error("the task did not end in time");
    return task.result();
  }

  WorkspaceFixture base;
  std::shared_ptr<RecordingFileManager> files = std::make_shared<RecordingFileManager>();
  std::unique_ptr<providers::ProviderContainer> container{};
  std::unique_ptr<ui::ManualFrameSource> frames{};
  std::unique_ptr<ui::FrameClock> clock{};
};

// A themed, English root window for the views, on the fixture's executor.
[[nodiscard]] std::unique_ptr<ui::ThemeScope> themedRoot(async::Executor& executor, bool dark = false,
                                                         QWidget* parent = nullptr);

// The descendants of `root` of type T (widgets here carry no meta-object of their own).
template <class T>
std::vector<T*> descendants(const QWidget* root) {
  std::vector<T*> found;
  for (QWidget* child : root->findChildren<QWidget*>()) {
    if (auto* typed = dynamic_cast<T*>(child)) found.push_back(typed);
  }
  return found;
}
// The one descendant named `name`, or null.
[[nodiscard]] QWidget* named(const QWidget* root, const QString& name);

}  // namespace velmor::features::media::testing
