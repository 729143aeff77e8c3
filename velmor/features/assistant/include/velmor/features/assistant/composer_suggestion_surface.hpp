#pragma once
// The composer's suggestion surface: it wraps the composer's text field, opens a menu of reference
// options while a trigger query is active at the caret, and binds the composer's keys: Enter sends
// (or picks the highlighted option while the menu is open; nothing while the input method composes),
// Arrow Up and Down move the highlight with wrap-around, Escape closes the menu and keeps that same
// query closed, Meta+Z and Meta+Shift+Z undo and redo the document.
//
// The menu is a panel of the kit's overlay layer with the field as its anchor; it never takes the
// focus: keys come through the field, and a press outside the field and the menu closes it through
// the layer's own filter. Near the top of the window it opens below the field, else above.

#include <functional>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/features/assistant/composer_text_field.hpp>
#include <velmor/features/assistant/composer_triggers.hpp>
#include <velmor_ui/menu.hpp>

class QScrollArea;

namespace velmor::features::assistant {

// One row of the menu: a group header (28 high as the first row, else 36) or an option (40 high).
struct SuggestionRow {
  bool header = false;
  ComposerOptionGroup group = ComposerOptionGroup::media;
  int optionIndex = -1;  // in the filtered options
  int height = 40;
  friend bool operator==(const SuggestionRow&, const SuggestionRow&) = default;
};
[[nodiscard]] std::vector<SuggestionRow> suggestionRows(const std::vector<ComposerOption>& options);

class SuggestionList;

class ComposerSuggestionSurface final : public QWidget {
 public:
  static constexpr int kListInset = 6;
  struct Config {
    ComposerDocumentController* controller = nullptr;
    double menuWidth = 320;
    std::optional<QString> projectId;
    std::vector<project::AssetDocument> assets;
    std::vector<project::TimelineSummary> timelines;
    std::function<void()> onSend;
    // Makes the field; the surface takes it over.
    std::function<ComposerTextField*(QWidget* parent, ComposerDocumentController* controller)> fieldBuilder;
    // Wraps the field in the composer's frame (a panel's card or row), taking the field over; the
    // surface lays out the frame, and the menu stays anchored to the surface. Without one the
    // field fills the surface.
    std::function<QWidget*(QWidget* parent, ComposerTextField* field)> frameBuilder{};
  };
  explicit ComposerSuggestionSurface(Config config, QWidget* parent = nullptr);
  ~ComposerSuggestionSurface() override;

  // A new configuration: another document moves the listener there and is evaluated at once; new
  // assets or timelines rebuild the catalogue.
  void setConfig(Config config);

  [[nodiscard]] ComposerTextField* field() const noexcept { return field_; }
  [[nodiscard]] QWidget* frame() const noexcept { return frame_; }
  [[nodiscard]] const std::optional<ComposerTriggerQuery>& query() const noexcept { return query_; }
  [[nodiscard]] const std::vector<ComposerOption>& options() const noexcept { return options_; }
  [[nodiscard]] const std::vector<SuggestionRow>& rows() const noexcept { return rows_; }
  [[nodiscard]] int highlighted() const noexcept { return highlighted_; }
  [[nodiscard]] bool menuOpen() const noexcept;
  [[nodiscard]] ui::AnchoredMenu* menu() const noexcept { return menu_; }
  [[nodiscard]] SuggestionList* list() const noexcept { return list_; }
  // Where the menu list is scrolling to (its current offset when still).
  [[nodiscard]] int scrollTarget() const noexcept;
  [[nodiscard]] bool opensBelow() const noexcept { return below_; }

  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;
  [[nodiscard]] bool hasHeightForWidth() const override;
  [[nodiscard]] int heightForWidth(int width) const override;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  friend class SuggestionList;
  [[nodiscard]] std::vector<ComposerOption> optionsFor(const ComposerTriggerQuery& query);
  void onDocumentChanged();
  void bind();
  void unbind() noexcept;
  void showMenu();
  void hideMenu();
  void placeMenu();
  void select(const ComposerOption& option);
  void selectCurrent();
  void move(int delta);
  void dismiss(bool suppress);
  void scrollHighlightIntoView();
  bool handleKey(QKeyEvent* event);

  Config config_;
  ComposerTextField* field_ = nullptr;
  QWidget* frame_ = nullptr;
  providers::ChangeNotifier::ListenerId listener_ = 0;
  std::optional<ComposerTriggerQuery> query_;
  std::optional<ComposerTriggerQuery> dismissed_;
  std::vector<ComposerOption> catalogue_;
  QString catalogueTrigger_;
  bool catalogueStale_ = true;
  std::vector<ComposerOption> options_;
  std::vector<SuggestionRow> rows_;
  int highlighted_ = 0;
  QPointer<ui::AnchoredMenu> menu_;
  QWidget* menuContent_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  SuggestionList* list_ = nullptr;
  QWidget* empty_ = nullptr;
  bool below_ = false;
  bool closingMenu_ = false;
  std::uint64_t scrollTicker_ = 0;
  int scrollFrom_ = 0;
  int scrollTo_ = 0;
  std::optional<std::chrono::steady_clock::time_point> scrollStart_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The menu's rows, painted in one widget: only the rows in view are drawn.
class SuggestionList final : public QWidget {
 public:
  explicit SuggestionList(ComposerSuggestionSurface* surface, QWidget* parent = nullptr);
  // "agent-suggestion-group-<group>" or "agent-suggestion-<kind>-<id>" of each row, in order.
  [[nodiscard]] std::vector<QString> rowKeys() const;
  // The rectangle of the row with that key, in this widget's coordinates (empty when there is none).
  [[nodiscard]] QRect rowRect(const QString& key) const;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  [[nodiscard]] int rowAt(int y) const;
  ComposerSuggestionSurface* surface_;
  int pressed_ = -1;
};

}  // namespace velmor::features::assistant
