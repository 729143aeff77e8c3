#pragma once
// The editor's small shared views: the timeline panel's inert form (`EditorTimelineDefaults`),
// the empty stand-in of the media and properties panels (`EditorEmptyPanel`), and the region that
// keeps pointer and keyboard away from a panel while its project creates a timeline or its owner
// forces the block (`TimelineOperationRegion`).

#include <string>

#include <QtWidgets/QWidget>

#include <velmor/workspace/projects.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::timeline {

// The timeline panel while no timeline is open (with the tabs bar) or while a session loads
// (without it): the tool bar's commands shown disabled over an empty track area. No state; its
// commands take their texts and styles when built, so it is built again when either changes.
class EditorTimelineDefaults final : public QWidget {
 public:
  explicit EditorTimelineDefaults(bool showTabsBar, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build();

  bool showTabsBar_;
  QWidget* body_ = nullptr;
};

// An empty workspace panel with an inset of 12 across.
class EditorEmptyPanel final : public QWidget {
 public:
  explicit EditorEmptyPanel(QWidget* parent = nullptr);
};

// Whether a region of `projectId` is blocked: forced, or the projects state carries (also while
// reloading or failed) an active project of that id that is creating a timeline. `projectBusy`
// plays no part.
[[nodiscard]] bool operationRegionBlocked(const providers::AsyncValue<workspace::ProjectState>& state,
                                          const std::string& projectId, bool forced);

// Shows its content; while blocked a transparent cover over it takes every press, movement and
// wheel turn, and the keyboard focus is moved out of the content and kept out. Nothing is drawn
// differently. It watches only the blocked value of the projects state.
class TimelineOperationRegion final : public QWidget {
 public:
  TimelineOperationRegion(providers::ProviderContainer& container, std::string projectId, bool forced, QWidget* content,
                          QWidget* parent = nullptr);
  ~TimelineOperationRegion() override;

  void setForced(bool forced);
  [[nodiscard]] bool blocked() const noexcept { return blocked_; }
  [[nodiscard]] QWidget* content() const noexcept { return content_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Cover;
  void setStateBlocked(bool stateBlocked);
  void apply();

  std::string projectId_;
  bool forced_;
  bool stateBlocked_ = false;
  bool blocked_ = false;
  QWidget* content_;
  Cover* cover_;
  providers::Subscription watch_;
};

}  // namespace velmor::features::timeline
