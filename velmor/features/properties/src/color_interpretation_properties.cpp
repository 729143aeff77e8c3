/*
 * Lets the user choose how the colors of one video track are read, from "auto" or six fixed color
 * spaces, with a reset button and a status line. State gathers the stored choice from the session
 * and the detected spaces from the preview controller into a ColorSelection, and fills the row
 * again only when that differs from the last one. A pick travels back through change(), which
 * writes it with the property commands and schedules a refresh, so the row shows what the session
 * holds and not what was clicked. bind() ties the view to a session and a preview, and has to run
 * again when either is replaced.
 */
#include <velmor/features/properties/color_interpretation_properties.hpp>

#include <array>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/color_interpretation_controls.hpp>
#include <velmor/shared/prepared_media.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties {

namespace {

using native_bridge::RenderColorSpace;
using Detected = std::optional<std::vector<std::optional<RenderColorSpace>>>;

using detail::kResetGlyph;
// The order here is the order of the options after "auto".
constexpr std::array<RenderColorSpace, 6> kSpaces{RenderColorSpace::rec709,    RenderColorSpace::sRGB,
                                                  RenderColorSpace::displayP3, RenderColorSpace::rec2020HLG,
                                                  RenderColorSpace::rec2020PQ, RenderColorSpace::linearRec2020};

// What the view selects; it updates only when this changes.
struct ColorSelection {
  // Empty means no stored choice, which the row shows as "auto".
  std::optional<RenderColorSpace> stored;
  // Two levels of absence: an empty outer optional means nothing was reported for the asset, an
  // empty entry means the track at that index has no known color space.
  Detected detected;
  // Part of the comparison so that a closing session counts as a change and the row loses its
  // callbacks.
  bool open = false;
  friend bool operator==(const ColorSelection&, const ColorSelection&) = default;
};

}  // namespace

// --- the row -------------------------------------------------------------------------------------

ColorInterpretationControls::ColorInterpretationControls(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)) {
  setObjectName("media-color");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // The status line wraps, so the height depends on the width the row is given.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  const ui::ThemeData& t = ui::AppTheme::of(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  label_ = new QLabel(texts.mediaInputColorSpace());
  label_->setObjectName("media-color-label");
  label_->setToolTip(texts.mediaColorInterpretationScope());
  label_->setFont(ui::fontOf(ui::AppTheme::propertyLabelStyle(t)));
  row->addWidget(label_);
  ui::AppSelect<std::string>::Config select;
  select.label = detail::utf8(texts.mediaInputColorSpace());
  select.emptyLabel = detail::utf8(texts.noMatchingOptions());
  select.filled = true;
  select.height = ui::AppTheme::propertyInputHeight(t);
  select_ = new ui::AppSelect<std::string>(std::move(select));
  select_->setObjectName("media-color-menu");
  row->addWidget(select_, 1);
  reset_ = new detail::WidgetSlot(QSize(24, 24));
  row->addWidget(reset_);
  column->addLayout(row);
  status_ = new QLabel;
  status_->setObjectName("media-color-status");
  status_->setWordWrap(true);
  status_->setFont(ui::fontOf(t.textTheme.bodySmall));
  QPalette palette = status_->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(t.scheme.onSurfaceVariantOr()));
  status_->setPalette(palette);
  column->addWidget(status_);
  apply();
}

void ColorInterpretationControls::setConfig(Config config) {
  config_ = std::move(config);
  apply();
}

// Starts from the select's current config, so the label, the empty text and the height set in the
// constructor stay, and only the value, options and callback are replaced.
void ColorInterpretationControls::apply() {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  ui::AppSelect<std::string>::Config select = select_->config();
  select.value = config_.value;
  select.options.clear();
  for (const Option& option : config_.options) select.options.emplace_back(option.value, detail::utf8(option.label));
  select.onChanged = config_.onChange;
  select_->setConfig(std::move(select));
  std::function<void()> reset;
  // Without a callback, or when the value is already "auto", the button gets an empty action. The
  // lambda holds its own copy of the callback, so it does not depend on a later config_.
  if (config_.onChange && config_.value != "auto") reset = [change = config_.onChange] { change("auto"); };
  reset_->setChild(detail::inspectorIconButton(this, kResetGlyph, texts.resetMediaColorInterpretation(),
                                               "media-color-reset", std::move(reset)));
  status_->setText(config_.status.value_or(QString()));
  // A hidden label takes no room in the layout, so the row shrinks to one line when there is no
  // status.
  status_->setVisible(config_.status.has_value());
  updateGeometry();
}

int ColorInterpretationControls::heightForWidth(int width) const { return detail::layoutHeightFor(this, width); }

bool ColorInterpretationControls::event(QEvent* event) {
  // A changed child alters this widget's own height as well, so the request is passed on to the
  // parent's layout.
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::event(event);
}

// --- the category view ---------------------------------------------------------------------------

struct ColorInterpretationProperties::State {
  explicit State(ColorInterpretationProperties* p) : view(p), refresh([this] { update(); }) {}

  ColorInterpretationProperties* view;
  const Config& config() const { return view->config_; }
  // Null while bind() is replacing the binding, and also when the binding has no controller.
  velmor::preview::PreviewController* preview() const { return binding ? binding->controller() : nullptr; }
  bool open() const { return !config().session->closing() && !config().session->disposed(); }

  ColorSelection select();
  void update();
  void change(const std::string& value);
  void bind();
  void bindNotifiers();

  detail::PanelRefresh refresh;
  std::unique_ptr<detail::PreviewBinding> binding;
  // The selection the row was last filled from; clearing it makes the next update() fill the row
  // whatever it reads.
  std::optional<ColorSelection> last;
  // Counts the times the row was filled, not the calls of update().
  int updates = 0;
};

ColorSelection ColorInterpretationProperties::State::select() {
  ColorSelection s;
  try {
    s.stored = config().session->mediaColorInterpretation(config().assetId, config().videoTrackIndex);
  } catch (const std::exception&) {
    // A stored entry this version cannot read counts as none: the select offers to replace it.
    s.stored.reset();
  }
  if (velmor::preview::PreviewController* p = preview()) s.detected = p->videoColorSpaces(config().assetId);
  s.open = open();
  return s;
}

// Returns early when the selection is unchanged, so notifications that do not concern this track
// leave an open row alone.
void ColorInterpretationProperties::State::update() {
  ColorSelection s = select();
  if (last && *last == s) return;
  last = s;
  ++updates;
  const l10n::AppLocalizations& texts = detail::textsOf(view);
  const std::int64_t track = config().videoTrackIndex;
  // The index must lie inside the detected list: with two entries, track 1 is loaded, while 2 and
  // -1 count as not loaded.
  const bool loaded = s.detected && track >= 0 && track < static_cast<std::int64_t>(s.detected->size());
  const std::optional<RenderColorSpace>* entry = loaded ? &(*s.detected)[static_cast<std::size_t>(track)] : nullptr;
  const bool detected = entry != nullptr && entry->has_value();
  ColorInterpretationControls::Config c;
  // A stored choice silences the "unknown" status but not the "not loaded" one, because a choice
  // can only be made once the asset is loaded.
  if (!loaded) {
    c.status = texts.colorInfoNotLoaded();
  } else if (!s.stored && !detected) {
    c.status = texts.unknownColorSpace();
  }
  c.value = s.stored ? std::string(native_bridge::name(*s.stored)) : "auto";
  QString automatic = texts.auto_();
  // The detected space is named beside "auto" even while a stored choice overrides it, so the user
  // sees what a reset would return to.
  if (detected) automatic += QStringLiteral(" \u00B7 ") + shared::mediaColorLabel(**entry, texts.linearRec2020());
  c.options.push_back({"auto", automatic});
  for (const RenderColorSpace space : kSpaces) {
    c.options.push_back(
        {std::string(native_bridge::name(space)), shared::mediaColorLabel(space, texts.linearRec2020())});
  }
  // Left empty while the track is not loaded or the session is closing, which also takes the
  // action from the reset button.
  if (loaded && s.open) c.onChange = [this](const std::string& value) { change(value); };
  view->controls_->setConfig(std::move(c));
}

// "auto" leaves the optional empty, which clears the choice; any other name has to parse, or
// nothing is written.
void ColorInterpretationProperties::State::change(const std::string& value) {
  std::optional<editor::MediaColorSpace> space;
  if (value != "auto") {
    space = editor::parseName<editor::MediaColorSpace>(value);
    if (!space) return;
  }
  try {
    editor::EditorPropertyCommands(*config().session).setMediaColor(config().assetId, config().videoTrackIndex, space);
  } catch (...) {
    detail::showFailureNotification(view, std::current_exception());
  }
  // Runs after a failure too, so the row is compared with the session again either way.
  refresh.schedule();
}

// The old binding is dropped before the new one is made, so the two never exist side by side.
void ColorInterpretationProperties::State::bind() {
  last.reset();
  binding.reset();
  binding = std::make_unique<detail::PreviewBinding>(config().container,
                                                     EditorPreviewKey{config().projectId, config().timelineId}, [this] {
                                                       // A call that arrives while the binding is still
                                                       // being constructed finds it null and is skipped;
                                                       // the bindNotifiers() after the construction covers
                                                       // it.
                                                       if (binding == nullptr) return;
                                                       bindNotifiers();
                                                     });
  bindNotifiers();
}

void ColorInterpretationProperties::State::bindNotifiers() {
  // Drops the earlier watches first, as the preview controller may have been replaced since.
  refresh.clear();
  refresh.watchSession(*config().session);
  if (velmor::preview::PreviewController* p = preview()) refresh.watch(*p);
  refresh.schedule();
}

ColorInterpretationProperties::ColorInterpretationProperties(Config config, QWidget* parent)
    : QWidget(parent), s_(std::make_unique<State>(this)), config_(std::move(config)) {
  setObjectName("color-interpretation-properties");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  controls_ = new ColorInterpretationControls({}, this);
  ui::AppPropertySection::Config section;
  section.child = controls_;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new ui::AppPropertySection(std::move(section)));
  // The controls must exist by now, because update() writes into them.
  s_->bind();
  s_->update();
}

ColorInterpretationProperties::~ColorInterpretationProperties() {
  // Stops refreshes first, then deletes the children while State is alive, since the row's
  // callbacks point into it. QWidget's own destructor would delete them only after the members are
  // gone.
  s_->refresh.clear();
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
}

void ColorInterpretationProperties::setConfig(Config config) {
  // Compared before config_ is overwritten. Another asset or track needs no new binding: clearing
  // the last selection is enough to fill the row for it.
  const bool rebind = config.projectId != config_.projectId || config.timelineId != config_.timelineId ||
                      config.session != config_.session || config.container != config_.container;
  config_ = std::move(config);
  if (rebind) s_->bind();
  s_->last.reset();
  s_->update();
}

void ColorInterpretationProperties::refreshNow() { s_->update(); }
int ColorInterpretationProperties::updates() const noexcept { return s_->updates; }
int ColorInterpretationProperties::heightForWidth(int width) const { return detail::layoutHeightFor(this, width); }

bool ColorInterpretationProperties::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::event(event);
}

}  // namespace velmor::features::properties
