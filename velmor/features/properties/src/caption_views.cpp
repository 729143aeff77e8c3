// The caption panel's views: the category tabs, the Captions list with its search, and the Text
// view's inputs, built for the panel's shape and configured from its reading and scrub.
#include <algorithm>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>

#include "caption_state.hpp"
#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/fields.hpp>

namespace velmor::features::properties {

namespace {

using Category = CaptionProperties::Category;

using detail::kDeleteGlyph;
constexpr char32_t kWrapGlyph = 0xE484;  // text-align-left
// Upper limit, in seconds, of the start and duration fields.
constexpr double kTimeMaximum = 9'000'000'000'000;
// Sequence ticks in one second. The fields show seconds, so a start of 705'600'000 ticks reads as
// 0.5.
constexpr double kCaptionTicksPerSecond = 1'411'200'000;

// Wraps an answer that is already known as the task a number input's onSubmit returns. The command
// has run before this is called, and the bool is a by-value parameter, so the coroutine refers to
// nothing that could go away.
async::Task<bool> answered(bool applied) { co_return applied; }

QWidget* section(QWidget* child) {
  ui::AppPropertySection::Config s;
  s.child = child;
  return new ui::AppPropertySection(std::move(s));
}

QWidget* group(const QString& title, std::vector<QWidget*> actions, QWidget* child) {
  ui::AppPropertyGroup::Config g;
  g.title = detail::utf8(title);
  g.actions = std::move(actions);
  g.child = child;
  return section(new ui::AppPropertyGroup(std::move(g)));
}

QWidget* row(std::vector<QWidget*> children) {
  ui::AppPropertyRow::Config c;
  c.children = std::move(children);
  return new ui::AppPropertyRow(std::move(c));
}

// A column of heightForWidth children, stretched to the width.
QWidget* column(std::vector<QWidget*> children) {
  // The layout gives the children to the returned widget. The closing stretch takes the spare
  // height, so the children stay together at the top.
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (QWidget* child : children) layout->addWidget(child);
  layout->addStretch(1);
  return body;
}

}  // namespace

// --- the frame -----------------------------------------------------------------------------------

void CaptionProperties::State::clearWidgets() {
  // Takes down the built views and forgets each pointer into them. The panel's layout and the
  // state that must survive a rebuild (search text, wrap choice, scrub) stay.
  if (frame != nullptr) {
    // The old views may be the ones whose handler runs now (a tab, a row): out of the tree at once,
    // deleted after it.
    QWidget* old = frame;
    // When the panel is going away, deletion can't wait for the event loop: the views' handlers
    // capture this state and would outlive it.
    if (disposing) {
      delete old;
    } else {
      old->hide();
      old->setParent(nullptr);
      old->deleteLater();
      // Entries whose frame has since been deleted read as null and are dropped here, so the list
      // doesn't grow with each rebuild.
      std::erase_if(retired, [](const QPointer<QWidget>& w) { return w.isNull(); });
      retired.emplace_back(old);
    }
  }
  if (disposing) {
    // Retired frames have no parent, so the panel's own destruction would not reach them. A
    // pointer that is already null makes the delete do nothing.
    for (const QPointer<QWidget>& old : retired) delete old.data();
    retired.clear();
  }
  // These pointed into the old frame. The null values also tell filter() and applyText() which
  // view is absent, so a new member that points into the frame has to be reset here too.
  frame = nullptr;
  list = nullptr;
  noMatches = nullptr;
  wrapSlot = nullptr;
  textInput = nullptr;
  colorInput = nullptr;
  strokeColorInput = nullptr;
  fields.clear();
  transform = nullptr;
}

// Builds the frame for the shape in shown, filled from reading, so both must be current before the
// call. The widgets are made first and get their live content in the last two calls.
void CaptionProperties::State::build() {
  clearWidgets();
  // The layout is made on the first build and kept, since a widget takes only one; later builds
  // just add the new frame to it.
  if (panel->layout() == nullptr) {
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  QWidget* body = nullptr;
  // With the caption gone there are no tabs and no inputs. The list and textInput stay null, so
  // the calls at the end have nothing to fill.
  if (!shown.found) {
    body = new detail::InspectorMessage(detail::textsOf(panel).captionDeleted(), panel);
    body->setObjectName(QStringLiteral("caption-deleted"));
  } else {
    ui::WorkspacePanel::Config w;
    w.header = buildTabs();
    w.headerHeight = panel->config_.headerHeight;
    // The Text view reads reading.caption without a check, so a shape that asks for it needs a
    // reading that holds a caption.
    w.body = shown.category == Category::captions ? buildList() : buildText();
    body = new ui::WorkspacePanel(std::move(w), panel);
  }
  frame = body;
  panel->layout()->addWidget(body);
  body->show();
  if (list != nullptr) filter();
  // Needed for a fresh Text view, not just for updates: buildTextGroups() leaves the text and
  // color inputs without a context or a submit handler, and this call supplies them.
  applyText();
}

QWidget* CaptionProperties::State::buildTabs() {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  ui::CompactPanelTabs<Category>::Config c;
  c.items = panel->categories();
  c.selected = shown.category;
  // The texts are held by reference, so they must outlive the tabs.
  c.labelOf = [&texts](const Category& item) {
    return detail::utf8(item == Category::captions ? texts.captions() : texts.text());
  };
  c.onSelected = [this](const Category& item) { choose(item); };
  c.keyOf = [](const Category& item) {
    return std::string("caption-property-tab-") + (item == Category::captions ? "captions" : "text");
  };
  // Made under the panel, so its tabs take the inspector theme from the start.
  return new ui::CompactPanelTabs<Category>(std::move(c), panel);
}

// --- Captions ------------------------------------------------------------------------------------

void CaptionProperties::State::buildWrapToggle() {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  // Label and pressed state are fixed when the button is made, so each change makes a new one. The
  // label names what a click will do: while lines wrap it offers the single line.
  wrapSlot->setChild(detail::inspectorIconButton(
      panel, kWrapGlyph, wrapLines ? texts.captionSingleLine() : texts.captionWrapLines(), "caption-wrap-toggle",
      [this] {
        wrapLines = !wrapLines;
        if (list != nullptr) list->setWrap(wrapLines);
        // Comes last because it replaces the button whose handler is running.
        buildWrapToggle();
      },
      wrapLines));
}

QWidget* CaptionProperties::State::buildList() {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(8, 8, 8, 0);
  layout->setSpacing(8);
  auto* top = new QHBoxLayout;
  top->setSpacing(4);
  ui::AppTextField::Config s;
  // The controller belongs to the state, not to this view, so the typed search is still there
  // after a rebuild.
  s.controller = &searchText;
  s.textInputAction = ui::TextInputAction::search;
  s.onChanged = [this](const std::string& text) {
    // Brought to lower case to be compared with each cue's lower text, and trimmed so that stray
    // blanks don't hide matches: "  Hello " searches for "hello".
    query = QString::fromStdString(text).trimmed().toLower();
    filter();
  };
  auto* search = new ui::AppTextField(std::move(s), body);
  search->setObjectName(QStringLiteral("caption-search"));
  search->lineEdit()->setPlaceholderText(texts.searchOptions(texts.captions()));
  top->addWidget(search, 1);
  wrapSlot = new detail::WidgetSlot(QSize(24, 24), body);
  buildWrapToggle();
  top->addWidget(wrapSlot, 0, Qt::AlignVCenter);
  layout->addLayout(top);
  list = new detail::CaptionCueList([this](const std::string& id) { selectCue(id); }, body);
  list->setWrap(wrapLines);
  layout->addWidget(list, 1);
  // Shares the place of the list. Both get the same stretch, and filter() shows exactly one of
  // them.
  noMatches = new detail::InspectorMessage(texts.noMatchingCaptions(), body);
  noMatches->setObjectName(QStringLiteral("caption-no-matches"));
  layout->addWidget(noMatches, 1);
  return body;
}

// Derives the rows from the cues and the query, then hands them to the list. It runs after a
// build, on each edit of the search and from applyList().
void CaptionProperties::State::filter() {
  listed.clear();
  for (std::size_t i = 0; i < reading.cues.size(); ++i) {
    const detail::CaptionCue& cue = reading.cues[i];
    if (query.isEmpty() || cue.lower.contains(query)) {
      // The number is the cue's place among all cues, not among the matches: if only the third cue
      // matches, its row still says 3.
      listed.push_back({cue.id, static_cast<int>(i) + 1, cue.text});
    }
  }
  if (list == nullptr) return;
  list->setRows(listed);
  list->setCurrent(captionId());
  // A role without any cues also ends here with the message, even when the query is empty.
  list->setVisible(!listed.empty());
  noMatches->setVisible(listed.empty());
}

void CaptionProperties::State::applyList() {
  // The check keeps the rows from being worked out while the Text view is shown.
  if (list != nullptr) filter();
}

// --- Text ----------------------------------------------------------------------------------------

std::vector<detail::CaptionNumber> CaptionProperties::State::numbers() const {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  // Callers make sure a caption was read; the value is taken without a check.
  const editor::EditorCaption& c = *reading.caption;
  const std::string seconds = detail::utf8(texts.seconds());
  // The values follow the member order of CaptionNumber: field, label, value, minimum, maximum,
  // step, unit, decimals, inlineLabel, prefix. The outline may be at most as wide as the font is
  // tall, so with a font size of 48 its maximum is 48, and it moves with the font size because
  // this list is made anew for each update. A duration starts at 0.001 s and so can't be set to
  // zero.
  return {
      {"fontSize", texts.fontSize(), c.fontSize(), 1, 1024, 0.2, "px", 2, false, std::nullopt},
      {"strokeWidth", texts.outlineWidth(), c.style().strokeWidth, 0, c.fontSize(), 0.05, "px", 2, false, std::nullopt},
      {"positionY", texts.vertical(), c.style().positionY, -0.5, 0.5, 0.002, std::nullopt, 3, true, "Y"},
      {"start", texts.start(), static_cast<double>(reading.start) / kCaptionTicksPerSecond, 0, kTimeMaximum, 0.01,
       seconds, 3, false, std::nullopt},
      {"duration", texts.duration(), static_cast<double>(reading.duration) / kCaptionTicksPerSecond, 0.001,
       kTimeMaximum, 0.01, seconds, 3, false, std::nullopt},
  };
}

PropertyNumberInput::Config CaptionProperties::State::numberConfig(const detail::CaptionNumber& spec) {
  PropertyNumberInput::Config c;
  c.key = "caption-" + spec.field;
  c.label = detail::utf8(spec.label);
  c.unit = spec.unit;
  c.inlineLabel = spec.inlineLabel;
  c.prefix = spec.prefix;
  c.decimalPlaces = spec.decimals;
  const bool scrubbed = scrub && scrub->field == spec.field;
  // During a scrub the dragged field shows the scrub's value, since the reading may still hold the
  // old one. The other fields keep showing the reading.
  c.value = scrubbed ? scrub->value : spec.value;
  c.enabled = true;
  // One scrub makes all number fields busy, while scrubbing is set just for the dragged one.
  c.busy = scrub.has_value();
  c.scrubbing = scrubbed;
  c.operationKey = context();
  // The handlers hold copies of the spec's values, because the list from numbers() is gone once
  // the inputs are configured.
  c.onSubmit = [this, spec](double value) { return answered(submitNumber(spec, value)); };
  c.onScrubStart = [this, field = spec.field, value = spec.value, step = spec.step] {
    return startScrub(field, value, step);
  };
  c.onScrubUpdate = [this, minimum = spec.minimum, maximum = spec.maximum](double distance) {
    updateScrub(distance, minimum, maximum);
  };
  c.onScrubEnd = [this] { endScrub(); };
  c.onScrubCancel = [this] { clearScrub(); };
  return c;
}

QWidget* CaptionProperties::State::buildTextGroups() {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  // The text and color inputs start with an empty context and no handler; applyText() completes
  // them at the end of build().
  textInput = new detail::CaptionTextInput({.key = "caption-text",
                                            .text = reading.caption->text(),
                                            .context = {},
                                            .lines = 3,
                                            .leading = nullptr,
                                            .onSubmit = {}});
  auto* remove = detail::inspectorIconButton(panel, kDeleteGlyph, texts.deleteCaption(), "caption-delete",
                                             [this] { deleteCue(); });
  colorInput = new detail::CaptionColorInput(
      {.key = "caption-color", .text = reading.caption->style().color, .context = {}, .onSubmit = {}});
  strokeColorInput = new detail::CaptionColorInput(
      {.key = "caption-strokeColor", .text = reading.caption->style().strokeColor, .context = {}, .onSubmit = {}});
  // Registered by field name, both for the arrangement below and for later updates. The names used
  // below must match those in numbers(), as operator[] would insert a null widget for an unknown
  // one.
  for (const detail::CaptionNumber& spec : numbers()) fields[spec.field] = new PropertyNumberInput(numberConfig(spec));
  std::vector<QWidget*> children{group(texts.content(), {remove}, textInput), section(row({fields["fontSize"]})),
                                 group(texts.color(), {}, colorInput),
                                 group(texts.outlineColor(), {}, strokeColorInput),
                                 section(row({fields["strokeWidth"]}))};
  // The picture inputs appear only when the configuration brings them. They are made under the
  // panel and move into the column with the other children.
  if (panel->config_.transform) {
    transform = new PictureProperties(*panel->config_.transform, panel);
    children.push_back(transform);
  }
  children.push_back(group(texts.captionBaseline(), {}, row({fields["positionY"]})));
  children.push_back(section(new detail::FieldPair(fields["start"], fields["duration"], 180)));
  return column(std::move(children));
}

QWidget* CaptionProperties::State::buildText() {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("caption-text-scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The body follows the viewport's width, so with the horizontal bar off the inputs are laid out
  // to fit and only the height scrolls.
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  QWidget* body = buildTextGroups();
  body->setAutoFillBackground(false);
  scroll->setWidget(body);
  return scroll;
}

void CaptionProperties::State::applyText() {
  // textInput stands for the whole Text view: the color inputs and number fields are made and
  // cleared together with it.
  if (textInput == nullptr || !reading.caption) return;
  // Taken once, so the text and color inputs are tied to the same context.
  const PropertyOperationKey key = context();
  const editor::EditorCaption& c = *reading.caption;
  textInput->setConfig({.key = "caption-text",
                        .text = c.text(),
                        .context = key,
                        .lines = 3,
                        .leading = nullptr,
                        .onSubmit = [this](const std::string& text) { return submitText("text", text); }});
  colorInput->setConfig(
      {.key = "caption-color", .text = c.style().color, .context = key, .onSubmit = [this](const std::string& text) {
         return submitText("color", text);
       }});
  strokeColorInput->setConfig(
      {.key = "caption-strokeColor",
       .text = c.style().strokeColor,
       .context = key,
       .onSubmit = [this](const std::string& text) { return submitText("strokeColor", text); }});
  // Expects the same field names as at the build; at() throws for a name that has no input.
  for (const detail::CaptionNumber& spec : numbers()) fields.at(spec.field)->setConfig(numberConfig(spec));
}

}  // namespace velmor::features::properties
