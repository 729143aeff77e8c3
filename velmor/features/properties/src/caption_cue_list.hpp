#pragma once
// The rows of a caption role's cues: each its number among all cues, its text and a Select button;
// the row of the current cue highlighted. Only the rows in view exist as widgets (taken from a pool
// as the list scrolls), so a list of ten thousand cues costs what a screenful does. Rows show at
// most two lines, cut with an ellipsis, all of the same height; wrapped, each row is as high as its
// text. Rows are keyed "caption-list-", "caption-number-", "caption-content-" and
// "caption-action-" followed by the cue id.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QString>
#include <QtWidgets/QAbstractScrollArea>

namespace velmor::features::properties::detail {

struct CaptionListRow {
  std::string id;
  int number = 0;  // 1-based, among all cues of the role
  QString text;
};

class CaptionCueList final : public QAbstractScrollArea {
 public:
  explicit CaptionCueList(std::function<void(const std::string&)> onSelect, QWidget* parent = nullptr);
  ~CaptionCueList() override;

  void setRows(std::vector<CaptionListRow> rows);
  void setWrap(bool wrap);
  void setCurrent(const std::string& id);
  [[nodiscard]] const std::vector<CaptionListRow>& rows() const noexcept { return rows_; }
  [[nodiscard]] bool wrap() const noexcept { return wrap_; }
  // The row widgets made so far (in view or pooled).
  [[nodiscard]] int rowWidgets() const noexcept;
  // The y of a row in the list and its height, at the current width.
  [[nodiscard]] std::pair<int, int> rowSpan(std::size_t index) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool viewportEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class Row;
  void relayout();
  void measure();
  void place();
  [[nodiscard]] int fixedRowHeight() const;
  [[nodiscard]] int textWidth() const;

  std::function<void(const std::string&)> onSelect_;
  std::vector<CaptionListRow> rows_;
  std::vector<int> tops_;  // wrapped: each row's top, then the total height
  bool wrap_ = false;
  std::string current_;
  std::vector<Row*> pool_;
  int measuredWidth_ = -1;
};

}  // namespace velmor::features::properties::detail
