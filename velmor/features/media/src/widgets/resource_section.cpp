/*
 * Builds the row of resource section tabs, the placeholder shown for an empty section, and the
 * translated labels for filters, sorts, grid sizes and sections. The tab row recreates its buttons
 * from its config on each config or language change, lays them out by hand in a strip inside a
 * scroll area, and turns wheel input into horizontal movement. When the chosen section changes,
 * the scroll to its tab waits until after a frame, because it needs final geometry. The
 * placeholder works in a similar way: refresh() sets texts, fonts and colours, then runs the
 * layout again because wrapped text may have changed height.
 */
#include <velmor/features/media/resource_section.hpp>

#include <QtCore/QEvent>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "media_parts.hpp"
#include "media_texts.hpp"
#include <velmor/features/media/media_browser_layout.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {

// The switch has no default, so compilers that check enum switches can point out an enumerator
// added later. The return after it catches values outside the enum. The other label functions here
// and sectionGlyph() follow the same pattern.
QString mediaFilterLabel(const l10n::AppLocalizations& texts, MediaFilter filter) {
  switch (filter) {
    case MediaFilter::all:
      return texts.all();
    case MediaFilter::image:
      return texts.picture();
    case MediaFilter::video:
      return texts.video();
    case MediaFilter::audio:
      return texts.audio();
  }
  return texts.all();
}

QString mediaSortLabel(const l10n::AppLocalizations& texts, MediaSort sort) {
  switch (sort) {
    case MediaSort::importOrder:
      return texts.mediaSortImportOrder();
    case MediaSort::nameAscending:
      return texts.mediaSortNameAscending();
    case MediaSort::nameDescending:
      return texts.mediaSortNameDescending();
  }
  return texts.mediaSortImportOrder();
}

QString mediaGridSizeLabel(const l10n::AppLocalizations& texts, MediaGridSize size) {
  switch (size) {
    case MediaGridSize::small:
      return texts.mediaThumbnailSmall();
    case MediaGridSize::medium:
      return texts.mediaThumbnailMedium();
    case MediaGridSize::large:
      return texts.mediaThumbnailLarge();
  }
  // The fallback for an unknown size is the middle one, not the first enumerator handled above.
  return texts.mediaThumbnailMedium();
}

QString resourceSectionLabel(const l10n::AppLocalizations& texts, ResourceSection section) {
  switch (section) {
    case ResourceSection::imported:
      return texts.resourceMyMedia();
    case ResourceSection::audio:
      return texts.audio();
    case ResourceSection::text:
      return texts.text();
    case ResourceSection::stickers:
      return texts.resourceStickers();
    case ResourceSection::effects:
      return texts.resourceEffects();
    case ResourceSection::transitions:
      return texts.resourceTransitions();
  }
  return texts.resourceMyMedia();
}

// ---- ResourceSectionTabs -------------------------------------------------------------------------

ResourceSectionTabs::ResourceSectionTabs(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), scroll_(std::make_unique<ui::ScrollController>()) {
  setObjectName(QStringLiteral("resource-section-tabs"));
  list_ = new QScrollArea;
  list_->setObjectName(QStringLiteral("resource-tabs-list"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The strip keeps the size arrangeRow() gives it. Were it resized to the viewport, there would
  // be no overflow and so nothing to scroll.
  list_->setWidgetResizable(false);
  row_ = new QWidget;
  list_->setWidget(row_);
  // A scroll area's wheel events arrive at its viewport, so the filter has to sit there and not on
  // `list_` itself.
  list_->viewport()->installEventFilter(this);
  scroll_->attach(list_);
  fade_ = new ui::ScrollEdgeFade({.controller = scroll_.get(), .child = list_, .axis = Qt::Horizontal}, this);
  rebuildTabs();
  revealAfterFrame();
}

// Pending frame callbacks hold only a weak pointer to `alive_`. It expires when this object's
// members are destroyed, and the callback then does nothing.
ResourceSectionTabs::~ResourceSectionTabs() {
  *alive_ = false;
  // `fade_` was given a raw pointer to the controller owned by `scroll_`. Left to QWidget's child
  // cleanup, it would be deleted only after the members, and so after the controller it refers to.
  delete fade_;
}

void ResourceSectionTabs::setConfig(Config config) {
  // Compared before the move below overwrites the old config. Only a change of section scrolls the
  // row, so other config updates leave the user's scroll position to the rebuild alone.
  const bool moved = config.section != config_.section;
  config_ = std::move(config);
  rebuildTabs();
  if (moved) revealAfterFrame();
}

int ResourceSectionTabs::scrollOffset() const { return list_->horizontalScrollBar()->value(); }
int ResourceSectionTabs::maxScrollOffset() const { return list_->horizontalScrollBar()->maximum(); }

QSize ResourceSectionTabs::sizeHint() const { return {row_->sizeHint().width(), kHeight}; }

// Replaces all buttons instead of updating them, so pointers to earlier tabs are invalid
// afterwards. `tabs_` ends up in the order of `kResourceSections`, which reveal() depends on.
void ResourceSectionTabs::rebuildTabs() {
  for (ui::AppStyledButton* tab : tabs_) delete tab;
  tabs_.clear();
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  for (const ResourceSection section : kResourceSections) {
    const bool selected = section == config_.section;
    ui::AppStyledButton::Config tab;
    tab.style = ui::AppTheme::timelineTabStyle(theme, selected);
    tab.text = resourceSectionLabel(texts, section).toStdString();
    tab.selected = selected;
    if (config_.onSelected) {
      // The callback is looked up in `config_` at the time of the press, not copied into the
      // button. Without a callback the button gets no press handler at all.
      tab.onPressed = [this, section] {
        if (config_.onSelected) config_.onSelected(section);
      };
    }
    // Made from the section's name and not from the translated label, so the key stays the same
    // when the language changes.
    tab.key = "resource-tab-" + std::string(name(section));
    auto* button = new ui::AppStyledButton(std::move(tab), row_);
    // A child created under a parent that is already visible stays hidden until it is shown
    // explicitly, which is the case on every rebuild after the first display.
    button->show();
    tabs_.push_back(button);
  }
  arrangeRow();
}

// Places the tabs from left to right at their hinted widths, centred vertically and no taller than
// the row. The strip is then sized to fit, which sets how far the list can scroll.
void ResourceSectionTabs::arrangeRow() {
  int x = 0;
  const int h = kHeight;
  for (ui::AppStyledButton* tab : tabs_) {
    const QSize hint = tab->sizeHint();
    const int top = std::max(0, (h - hint.height()) / 2);
    tab->setGeometry(x, top, hint.width(), std::min(h, hint.height()));
    x += hint.width() + kGap;
  }
  // The loop adds a gap after the last tab too, so one is taken off again. With no tabs this would
  // be negative, hence the clamp to 0.
  row_->resize(std::max(0, x - kGap), h);
}

void ResourceSectionTabs::resizeEvent(QResizeEvent*) {
  fade_->setGeometry(rect());
  // Positioned in the coordinates of `fade_`, so `fade_` must get its new geometry first.
  list_->setGeometry(fade_->rect());
  arrangeRow();
}

void ResourceSectionTabs::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) rebuildTabs();
  QWidget::changeEvent(event);
}

bool ResourceSectionTabs::eventFilter(QObject* watched, QEvent* event) {
  // Everything except wheel events on the viewport takes the normal path.
  if (watched != list_->viewport() || event->type() != QEvent::Wheel) return QWidget::eventFilter(watched, event);
  auto* wheel = static_cast<QWheelEvent*>(event);
  // Forward is positive, as the row's offset grows.
  const QPointF delta = !wheel->pixelDelta().isNull() ? QPointF(-wheel->pixelDelta())
                                                      : QPointF(-wheel->angleDelta()) / 120.0 * kWheelStep;
  // Touchpads that report pixels are followed exactly. Otherwise the angle counts, where 120 units
  // are one notch of a common wheel: an angle of -120 becomes a delta of plus one `kWheelStep`.
  QScrollBar* bar = list_->horizontalScrollBar();
  const std::optional<double> target = tabWheelTarget(bar->value(), bar->maximum(), delta.x(), delta.y());
  if (!target) {
    // Nothing moves here: the event goes on to the views around the row.
    wheel->ignore();
    // Returning true keeps the scroll area from handling the event itself, while the ignored state
    // lets Qt offer it to the parent widgets.
    return true;
  }
  bar->setValue(static_cast<int>(std::round(*target)));
  wheel->accept();
  return true;
}

// Waits for a frame because tab geometry and the scroll range may not be settled yet: in the
// constructor, for one, the row hasn't been given its size.
void ResourceSectionTabs::revealAfterFrame() {
  std::weak_ptr<bool> alive = alive_;
  ui::FrameClock::of(this).addPostFrameCallback([this, alive] {
    if (!alive.expired()) reveal();
  });
}

void ResourceSectionTabs::reveal() {
  // The enum's value serves as the index into `tabs_`, so the enumerators must count from 0 in the
  // same order as `kResourceSections`. An index past the end is dropped.
  const auto index = static_cast<std::size_t>(config_.section);
  if (index >= tabs_.size()) return;
  QScrollBar* bar = list_->horizontalScrollBar();
  // QRect::right() is the last pixel inside: a tab at 0 with width 60 has right() 59. The 1 added
  // below makes the end exclusive, 60.
  const QRect tab = tabs_[index]->geometry();
  const double target = tabRevealOffset({.offset = static_cast<double>(bar->value()),
                                         .maxOffset = static_cast<double>(bar->maximum()),
                                         .viewport = static_cast<double>(list_->viewport()->width()),
                                         .tabStart = static_cast<double>(tab.left()),
                                         .tabEnd = static_cast<double>(tab.right() + 1),
                                         .first = index == 0,
                                         .last = index + 1 == tabs_.size()});
  bar->setValue(static_cast<int>(std::round(target)));
}

// ---- ResourceLibraryEmpty ------------------------------------------------------------------------

namespace {

char32_t sectionGlyph(ResourceSection section) {
  switch (section) {
    case ResourceSection::imported:
      return detail::MediaGlyph::folder;
    case ResourceSection::audio:
      return detail::MediaGlyph::music;
    case ResourceSection::text:
      return detail::MediaGlyph::text;
    case ResourceSection::stickers:
      return detail::MediaGlyph::sticker;
    case ResourceSection::effects:
      return detail::MediaGlyph::effects;
    case ResourceSection::transitions:
      return detail::MediaGlyph::transitions;
  }
  return detail::MediaGlyph::folder;
}

// Plain text format keeps a label from being read as markup. Word wrap makes the height depend on
// the width, which the layout asks for through heightForWidth().
QLabel* centredLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setWordWrap(true);
  return label;
}

}  // namespace

ResourceLibraryEmpty::ResourceLibraryEmpty(ResourceSection section, QWidget* parent)
    : QWidget(parent), section_(section) {
  setObjectName(QStringLiteral("resource-library-empty"));
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(false);
  scroll_->viewport()->setAutoFillBackground(false);
  content_ = new QWidget;
  content_->setAutoFillBackground(false);
  scroll_->setWidget(content_);
  icon_ = new detail::MediaIcon(
      sectionGlyph(section), 28, [](const ui::ThemeData& t) { return detail::mutedColor(t); }, content_);
  text_ = centredLabel(content_);
  // Only the audio section has a hint. For the others `hint_` stays null, and each use has to
  // check for that.
  if (section == ResourceSection::audio) hint_ = centredLabel(content_);
  refresh();
}

QString ResourceLibraryEmpty::text() const { return text_->text(); }
QString ResourceLibraryEmpty::hint() const { return hint_ != nullptr ? hint_->text() : QString(); }

void ResourceLibraryEmpty::refresh() {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  text_->setText(texts.resourceLibraryEmpty(resourceSectionLabel(texts, section_)));
  text_->setFont(ui::fontOf(theme.textTheme.bodyMedium));
  QPalette palette = text_->palette();
  palette.setColor(QPalette::WindowText, ui::toQColor(theme.scheme.onSurface));
  text_->setPalette(palette);
  if (hint_ != nullptr) {
    hint_->setText(texts.resourceImportedAudioHint());
    hint_->setFont(ui::fontOf(theme.textTheme.bodySmall));
    QPalette muted = hint_->palette();
    muted.setColor(QPalette::WindowText, ui::toQColor(detail::mutedColor(theme)));
    hint_->setPalette(muted);
  }
  // Lays out again with the new texts and fonts even though the size is unchanged. The handler
  // doesn't use its event, so null is fine here.
  resizeEvent(nullptr);
}

// Works in two passes: it stacks icon, text and hint from the top with margins of 24, then moves
// them all down by the spare height. The first pass sets absolute positions, so the shifts don't
// add up over repeated calls.
void ResourceLibraryEmpty::resizeEvent(QResizeEvent*) {
  scroll_->setGeometry(rect());
  const int inner = std::max(0, width() - 48);
  int y = 24;
  // Centres the 28 pixel icon between the margins: a width of 248 leaves 200 inside, so x is 24 +
  // 86 = 110.
  icon_->setGeometry(24 + (inner - 28) / 2, y, 28, 28);
  y += 28 + 12;
  const int textHeight = text_->heightForWidth(inner);
  text_->setGeometry(24, y, inner, textHeight);
  y += textHeight;
  if (hint_ != nullptr) {
    y += 6;
    const int hintHeight = hint_->heightForWidth(inner);
    hint_->setGeometry(24, y, inner, hintHeight);
    y += hintHeight;
  }
  const int content = y + 24;
  // Centred while it fits, scrolled from the top once it does not.
  const int top = std::max(0, (height() - content) / 2);
  content_->setGeometry(0, 0, width(), std::max(height(), content));
  for (QWidget* child : {icon_, static_cast<QWidget*>(text_), static_cast<QWidget*>(hint_)}) {
    if (child != nullptr) child->move(child->x(), child->y() + top);
  }
}

void ResourceLibraryEmpty::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) refresh();
  QWidget::changeEvent(event);
}

}  // namespace velmor::features::media
