#pragma once
// ProjectPropertyRow: one row of the project's summary: the label on two fifths of the width, the
// value right-aligned on the rest, each cut with an ellipsis after three lines and showing its
// whole text as a tooltip; the two share their first baseline. Plain text only.

#include <QtCore/QString>
#include <QtWidgets/QWidget>

namespace velmor::features::properties {

namespace detail {
class ElidedText;
}  // namespace detail

class ProjectPropertyRow final : public QWidget {
 public:
  static constexpr int kMaxLines = 3;
  ProjectPropertyRow(const QString& label, const QString& value, QWidget* parent = nullptr);
  void setValue(const QString& value);
  [[nodiscard]] detail::ElidedText& labelText() const noexcept { return *label_; }
  [[nodiscard]] detail::ElidedText& valueText() const noexcept { return *value_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {280, heightForWidth(280)}; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* event) override;

 private:
  [[nodiscard]] int arrange(int width, bool apply);
  void restyle();
  detail::ElidedText* label_;
  detail::ElidedText* value_;
};

}  // namespace velmor::features::properties
