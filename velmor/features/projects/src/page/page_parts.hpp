#pragma once
// The editing page's plain parts: the layers that lay their children out and the placeholders
// that stand in an empty slot.

#include <exception>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/features/projects/editing_page.hpp>

namespace velmor::features::projects {

// A caught error's own text (its message), for a notice's details.
[[nodiscard]] std::string errorText(const std::exception_ptr& error);

// Every child fills it; the last raised one shows on top.
class FillStack final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void childEvent(QChildEvent* event) override;
};

// The workspace's layer: the frame fills it; the failure listener stands 12 from its top and end.
class WorkspaceLayer final : public QWidget {
 public:
  static constexpr int kListenerInset = 12;
  using QWidget::QWidget;
  void setParts(QWidget* frame, QWidget* listener);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  QPointer<QWidget> frame_;
  QPointer<QWidget> listener_;
};

// The editor area before the application gives an editor: the empty editor's title, if any.
class EditorPlaceholder final : public EditorAreaView {
 public:
  explicit EditorPlaceholder(QWidget* parent = nullptr);
  void setInputs(const EditorAreaInputs& inputs) override;
  [[nodiscard]] const EditorAreaInputs& inputs() const noexcept { return inputs_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  EditorAreaInputs inputs_;
};

// An assistant place before the application gives the agent surface.
class AssistantPlaceholder final : public AssistantSurfaceView {
 public:
  explicit AssistantPlaceholder(AssistantPlacement placement, QWidget* parent = nullptr);
  void setInputs(const AssistantSurfaceInputs& inputs) override;
  [[nodiscard]] AssistantPlacement placement() const noexcept { return placement_; }

 private:
  AssistantPlacement placement_;
};

}  // namespace velmor::features::projects
