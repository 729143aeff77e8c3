/*
 * Edits a project's canvas size, frame duration and output colour space as drafts, and writes them
 * to the session only on save. The drafts are first read from the session, then the form is built
 * from them; each choice changes a draft and gives its select a fresh configuration. Typed sizes
 * live in the text controllers and are parsed only when saving. A successful save calls the close
 * callback, which in the modal form closes the dialog route; a failed one leaves the form open
 * with its messages.
 */
#include <velmor/features/properties/project_settings_dialog.hpp>

#include <charconv>
#include <exception>
#include <utility>

#include <QtCore/QRegularExpression>
#include <QtGui/QRegularExpressionValidator>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLineEdit>
#include <fmt/format.h>

#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/canvas_presets.hpp>
#include <velmor/l10n/app_messages.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_timeline/model/timeline_format.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/select.hpp>

namespace velmor::features::properties {

namespace {

using native_bridge::RenderColorSpace;
using FrameKey = std::pair<std::int64_t, std::int64_t>;

// Select value that stands for no preset; the draft itself then holds no label at all.
constexpr const char* kCustom = "custom";

// The fraction as a plain pair serves as the select's value, and frameConfig turns a chosen pair
// back into a RationalTime.
FrameKey keyOf(const timeline::RationalTime& t) { return {t.numerator(), t.denominator()}; }

// A whole number of pixels the project accepts, else none.
std::optional<double> dimensionOf(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "1920" gives 1920.0, while "19x" stops early and a number too
  // large for 64 bits sets the error. Both yield none, as does empty text.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const auto pixels = static_cast<double>(value);
  if (!execution::ProjectCanvas::isValidDimension(pixels)) return std::nullopt;
  return pixels;
}

// Rounds to whole pixels without a decimal point, so 1920.0 becomes "1920", a form dimensionOf can
// read back.
std::string pixelsText(double value) { return fmt::format("{:.0f}", value); }

// A message under a field makes it taller: the frames around it, up to the dialog's window, arrange
// their child only when their own size changes, so each is told.
void regrow(QWidget* field) {
  for (QWidget* w = field; w != nullptr && !w->isWindow(); w = w->parentWidget()) w->updateGeometry();
}

// The three spaces a project renders in; any other reads as Rec.709.
RenderColorSpace offeredSpace(RenderColorSpace space) {
  // Applied to the session's value on opening, so the colour select starts on one of its three
  // options.
  return space == RenderColorSpace::rec2020HLG || space == RenderColorSpace::rec2020PQ ? space
                                                                                       : RenderColorSpace::rec709;
}

}  // namespace

// Drafts and widgets of one form. The widgets are raw pointers owned by the Qt parent tree, and
// they are null until build has run.
struct ProjectSettingsDialog::State {
  State(ProjectSettingsDialog* d, std::shared_ptr<workspace::EditorTimelineSession> s, std::function<void()> c)
      : dialog(d), held(std::move(s)), session(*held), close(std::move(c)) {}

  ProjectSettingsDialog* dialog;
  // Keeps the session alive for as long as the form. It must be declared before the reference
  // below, which is bound by dereferencing it, and it must not be null.
  std::shared_ptr<workspace::EditorTimelineSession> held;
  workspace::EditorTimelineSession& session;
  std::function<void()> close;
  // The width and height fields keep pointers to these two, so the fields have to be destroyed
  // before this struct.
  ui::TextEditingController width, height;
  timeline::RationalTime frame = timeline::RationalTime(1, 24);
  RenderColorSpace color = RenderColorSpace::rec709;
  // Label of the preset the size came from or matches; none means a custom size.
  std::optional<std::string> resolution;
  // True only while chooseResolution writes a preset's numbers, so that those writes are not taken
  // for typing.
  bool settingPreset = false;

  ui::AppSelect<std::string>* resolutionSelect = nullptr;
  ui::AppSelect<FrameKey>* frameSelect = nullptr;
  ui::AppSelect<RenderColorSpace>* colorSelect = nullptr;
  ui::AppTextField* widthField = nullptr;
  ui::AppTextField* heightField = nullptr;
  detail::ErrorLine* formError = nullptr;

  void initialize();
  [[nodiscard]] ui::AppSelect<std::string>::Config resolutionConfig() const;
  [[nodiscard]] ui::AppSelect<FrameKey>::Config frameConfig() const;
  [[nodiscard]] ui::AppSelect<RenderColorSpace>::Config colorConfig() const;
  ui::AppTextField* dimension(ui::TextEditingController& text, const char* key);
  QWidget* canvasField();
  void build();
  void dimensionChanged();
  [[nodiscard]] bool validate();
};

// Fills the drafts from the session. It runs before build, because the select configurations and
// the fields read their first values from here.
void ProjectSettingsDialog::State::initialize() {
  const execution::ProjectCanvas canvas = execution::ProjectCanvas::fromSettings(session.timelineSettings());
  width.setText(pixelsText(canvas.width));
  height.setText(pixelsText(canvas.height));
  const std::optional<timeline::SequenceId>& active = session.activeSequenceId();
  // The rate belongs to the active sequence; with none active the form starts at 24 fps.
  frame = active ? session.saveSession().timeline(*active).format().frameDuration()
                 : timeline::TimelineFormat::fps24().frameDuration();
  color = offeredSpace(session.projectOutputColorSpace());
  for (const CanvasPreset& preset : projectResolutionPresets) {
    // Both sides must match exactly and the first match wins. A canvas of 1080 by 1920 does not
    // match a preset of 1920 by 1080 and stays custom.
    if (preset.width == canvas.width && preset.height == canvas.height) {
      resolution = std::string(preset.label);
      break;
    }
  }
}

ui::AppSelect<std::string>::Config ProjectSettingsDialog::State::resolutionConfig() const {
  const l10n::AppLocalizations& texts = detail::textsOf(dialog);
  ui::AppSelect<std::string>::Config c;
  // The custom entry is appended after the presets, so the fallback value has an option to point
  // at.
  c.value = resolution.value_or(kCustom);
  for (const CanvasPreset& preset : projectResolutionPresets)
    c.options.emplace_back(std::string(preset.label), std::string(preset.label));
  c.options.emplace_back(kCustom, detail::utf8(texts.custom()));
  c.onChanged = [this](const std::string& chosen) { dialog->chooseResolution(chosen); };
  c.label = detail::utf8(texts.canvasSize());
  c.emptyLabel = detail::utf8(texts.noMatchingOptions());
  c.filled = true;
  return c;
}

ui::AppSelect<FrameKey>::Config ProjectSettingsDialog::State::frameConfig() const {
  const l10n::AppLocalizations& texts = detail::textsOf(dialog);
  ui::AppSelect<FrameKey>::Config c;
  c.value = keyOf(frame);
  bool listed = false;
  for (const FrameRatePreset& rate : projectFrameRates()) {
    c.options.emplace_back(keyOf(rate.frameDuration), fmt::format("{} fps", rate.label));
    listed = listed || rate.frameDuration == frame;
  }
  // A sequence can run at a rate the presets do not list. It gets an entry of its own, so the
  // select can still show the current value: a frame of 1/15 s reads "15.000 fps".
  if (!listed) {
    const double fps = static_cast<double>(frame.denominator()) / static_cast<double>(frame.numerator());
    c.options.emplace_back(keyOf(frame), fmt::format("{:.3f} fps", fps));
  }
  c.onChanged = [this](const FrameKey& chosen) {
    dialog->chooseFrameDuration(timeline::RationalTime(chosen.first, chosen.second));
  };
  c.label = detail::utf8(texts.frameRate());
  c.emptyLabel = detail::utf8(texts.noMatchingOptions());
  c.filled = true;
  return c;
}

ui::AppSelect<RenderColorSpace>::Config ProjectSettingsDialog::State::colorConfig() const {
  const l10n::AppLocalizations& texts = detail::textsOf(dialog);
  ui::AppSelect<RenderColorSpace>::Config c;
  c.value = color;
  c.options = {{RenderColorSpace::rec709, "SDR \u00B7 Rec.709"},
               {RenderColorSpace::rec2020HLG, "HDR \u00B7 Rec.2020 HLG"},
               {RenderColorSpace::rec2020PQ, "HDR \u00B7 Rec.2020 PQ"}};
  c.onChanged = [this](const RenderColorSpace& chosen) { dialog->chooseColorSpace(chosen); };
  c.label = detail::utf8(texts.projectOutputColorSpace());
  c.emptyLabel = detail::utf8(texts.noMatchingOptions());
  c.filled = true;
  return c;
}

ui::AppTextField* ProjectSettingsDialog::State::dimension(ui::TextEditingController& text, const char* key) {
  ui::AppTextField::Config c;
  c.controller = &text;
  c.keyboardType = ui::TextInputType::number;
  // Only digits can be typed, which rules out signs and decimals but still lets the field be
  // empty; validate deals with that case.
  c.inputFormatters = {new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")))};
  // The text itself reaches the draft through the controller, so the callback ignores its argument
  // and only updates the preset state.
  c.onChanged = [this](const std::string&) { dimensionChanged(); };
  auto* field = new ui::AppTextField(std::move(c), dialog);
  field->setObjectName(QString::fromLatin1(key));
  return field;
}

QWidget* ProjectSettingsDialog::State::canvasField() {
  const l10n::AppLocalizations& texts = detail::textsOf(dialog);
  auto* body = new QWidget(dialog);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  resolutionSelect = new ui::AppSelect<std::string>(resolutionConfig(), body);
  resolutionSelect->setObjectName(QStringLiteral("project-resolution"));
  column->addWidget(resolutionSelect);
  auto* sizes = new QHBoxLayout;
  sizes->setSpacing(8);
  // Both fields are created here and remembered for validate and the accessors, then wrapped with
  // their labels in the loop below.
  widthField = dimension(width, "project-width");
  heightField = dimension(height, "project-height");
  // Each under its label, as the form's other fields.
  for (auto [field, label] :
       {std::pair{widthField, texts.projectWidth()}, std::pair{heightField, texts.projectHeight()}}) {
    // The same stretch factor on both fields lets them share the row's width evenly.
    sizes->addWidget(
        new ui::AppField(
            {.label = detail::utf8(label), .child = field, .description = std::nullopt, .error = std::nullopt}, body),
        1);
  }
  column->addLayout(sizes);
  return body;
}

// Creates the widgets once, top to bottom. It installs the dialog's layout, and a widget can hold
// only one, so later changes go through setConfig instead of a second build.
void ProjectSettingsDialog::State::build() {
  const l10n::AppLocalizations& texts = detail::textsOf(dialog);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  const auto field = [&](const QString& label, QWidget* child) {
    column->addWidget(new ui::AppField(
        {.label = detail::utf8(label), .child = child, .description = std::nullopt, .error = std::nullopt}, dialog));
  };
  field(texts.canvasSize(), canvasField());
  frameSelect = new ui::AppSelect<FrameKey>(frameConfig(), dialog);
  frameSelect->setObjectName(QStringLiteral("project-frame-rate"));
  field(texts.frameRate(), frameSelect);
  colorSelect = new ui::AppSelect<RenderColorSpace>(colorConfig(), dialog);
  colorSelect->setObjectName(QStringLiteral("project-color-space"));
  field(texts.projectOutputColorSpace(), colorSelect);
  // Holds a failure reported by the session, as opposed to a bad size, which is shown under its
  // own field. While hidden it takes no room in the layout.
  formError = new detail::ErrorLine(dialog);
  formError->setObjectName(QStringLiteral("project-settings-error"));
  formError->hide();
  column->addWidget(formError);
}

// A typed size is no preset any more.
void ProjectSettingsDialog::State::dimensionChanged() {
  // With no label left the select already shows the custom entry, so only the first edit after a
  // preset has to reconfigure it. If 1920 is edited to 192, the label goes at that keystroke and
  // later ones return here.
  if (settingPreset || !resolution) return;
  resolution.reset();
  resolutionSelect->setConfig(resolutionConfig());
}

// Checks both sizes without stopping at the first bad one, so two wrong fields show two messages.
// A field that is now valid has its old message removed.
bool ProjectSettingsDialog::State::validate() {
  const std::string message = detail::utf8(detail::textsOf(dialog).projectResolutionInvalid());
  bool valid = true;
  for (auto [text, field] : {std::pair{&width, widthField}, std::pair{&height, heightField}}) {
    const bool ok = dimensionOf(text->text()).has_value();
    field->setErrorText(ok ? std::nullopt : std::optional<std::string>(message));
    valid = valid && ok;
  }
  // Needed on success too, since a message that goes away changes the field's height as much as
  // one that appears.
  regrow(widthField);
  regrow(heightField);
  return valid;
}

ProjectSettingsDialog::ProjectSettingsDialog(std::shared_ptr<workspace::EditorTimelineSession> session,
                                             std::function<void()> close, QWidget* parent)
    : QWidget(parent), s_(std::make_unique<State>(this, std::move(session), std::move(close))) {
  setObjectName(QStringLiteral("project-settings"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // The order matters: build reads the drafts that initialize sets.
  s_->initialize();
  s_->build();
}

// Left to the QWidget destructor, the children would be deleted only after s_ was gone, with the
// fields still pointing at its controllers.
ProjectSettingsDialog::~ProjectSettingsDialog() {
  // The fields hold the text controllers: they go first.
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
}

// Returns true only when the session has taken the values. On false the drafts and the typed text
// remain, so the user can correct them and try again.
bool ProjectSettingsDialog::save() {
  if (!s_->validate()) return false;
  // Neither optional can be empty here, because validate has just parsed the same two texts.
  const execution::ProjectCanvas canvas{*dimensionOf(s_->width.text()), *dimensionOf(s_->height.text())};
  try {
    // The active sequence is asked for at save time, not remembered from opening. It may be none,
    // in which case no sequence is named to the session.
    s_->session.setProjectProperties(canvas, s_->color, s_->frame, s_->session.activeSequenceId());
  } catch (...) {
    // Whatever the session throws is turned into a localized line in the form instead of leaving
    // the button's handler as an exception.
    s_->formError->setText(l10n::LocalizedAppMessages::errorMessage(detail::textsOf(this), std::current_exception()));
    s_->formError->show();
    regrow(s_->formError);
    return false;
  }
  // Clears the message of an earlier failed attempt before closing, since a caller may have passed
  // no close callback and the form then stays up.
  s_->formError->setText({});
  s_->formError->hide();
  if (s_->close) s_->close();
  return true;
}

std::optional<std::string> ProjectSettingsDialog::resolution() const { return s_->resolution; }
const timeline::RationalTime& ProjectSettingsDialog::frameDuration() const { return s_->frame; }
native_bridge::RenderColorSpace ProjectSettingsDialog::colorSpace() const { return s_->color; }
QLineEdit* ProjectSettingsDialog::widthEdit() const { return s_->widthField->lineEdit(); }
QLineEdit* ProjectSettingsDialog::heightEdit() const { return s_->heightField->lineEdit(); }

QString ProjectSettingsDialog::widthError() const {
  return QString::fromStdString(s_->widthField->errorText().value_or(""));
}
QString ProjectSettingsDialog::heightError() const {
  return QString::fromStdString(s_->heightField->errorText().value_or(""));
}
QString ProjectSettingsDialog::formError() const { return s_->formError->text(); }

// Taken from the select's current configuration, so the extra entry for an unlisted rate is
// included.
std::vector<std::string> ProjectSettingsDialog::frameRateLabels() const {
  std::vector<std::string> labels;
  for (const auto& option : s_->frameSelect->config().options) labels.push_back(option.label);
  return labels;
}

void ProjectSettingsDialog::chooseResolution(const std::string& label) {
  // Starting from none means that "custom", or any label no preset has, ends as a custom size and
  // leaves the typed numbers as they are.
  s_->resolution.reset();
  for (const CanvasPreset& preset : projectResolutionPresets) {
    if (preset.label != label) continue;
    s_->resolution = label;
    // Without this flag a change reported by the fields would reach dimensionChanged, which would
    // drop the label set just above.
    s_->settingPreset = true;
    s_->width.setText(std::to_string(preset.width));
    s_->height.setText(std::to_string(preset.height));
    s_->settingPreset = false;
  }
  // Done for unmatched labels as well, so the select follows the draft in both cases.
  s_->resolutionSelect->setConfig(s_->resolutionConfig());
}

void ProjectSettingsDialog::chooseFrameDuration(const timeline::RationalTime& duration) {
  s_->frame = duration;
  // Rebuilds the options too: when a listed rate replaces an unlisted one, the extra entry
  // disappears from the list and cannot be picked again.
  s_->frameSelect->setConfig(s_->frameConfig());
}

void ProjectSettingsDialog::chooseColorSpace(native_bridge::RenderColorSpace space) {
  s_->color = space;
  s_->colorSelect->setConfig(s_->colorConfig());
}

int ProjectSettingsDialog::heightForWidth(int width) const { return detail::layoutHeightFor(this, width); }

async::Task<void> showProjectSettingsDialog(QWidget* context,
                                            std::shared_ptr<workspace::EditorTimelineSession> session) {
  // The reference is used again when the builder runs, so the localizations must outlive the wait.
  const l10n::AppLocalizations& texts = detail::textsOf(context);
  // Named, not a temporary of the co_await: a frame destroyed while it waits (its executor shut
  // down) must destroy the builder and its session once.
  std::function<QWidget*(ui::AppDialogRoute<bool>&)> builder = [session,
                                                                &texts](ui::AppDialogRoute<bool>& route) -> QWidget* {
    // Shared slot between the content and the save button, which are set up separately. Content
    // fills it when the form is made, and the QPointer turns null once the form is deleted.
    auto form = std::make_shared<QPointer<ProjectSettingsDialog>>();
    ui::AppDialog::Config c;
    c.title = detail::utf8(texts.projectSettings());
    c.description = detail::utf8(texts.projectSettingsDescription());
    c.content = [session, &route, form](QWidget* parent) -> QWidget* {
      // The form calls this only after a successful save, so the route closes with true only then.
      auto* dialog = new ProjectSettingsDialog(session, [&route] { route.close(true); }, parent);
      *form = dialog;
      return dialog;
    };
    // Cancelling closes with no result. Nothing needs undoing, as the drafts never reached the
    // session.
    c.actions = {{.label = detail::utf8(texts.cancel()),
                  .onPressed = [&route] { route.close(std::nullopt); },
                  .kind = ui::AppDialogAction::Kind::text,
                  .destructive = false,
                  .key = "project-settings-cancel"},
                 {.label = detail::utf8(texts.save()),
                  .onPressed =
                      [form] {
                        // Does nothing while no form exists. The result of save can be ignored,
                        // because save closes the route itself or shows its own errors.
                        if (*form) (*form)->save();
                      },
                  .kind = ui::AppDialogAction::Kind::filled,
                  .destructive = false,
                  .key = "project-settings-save"}};
    c.width = 420;
    return new ui::AppDialog(std::move(c), route.host());
  };
  // The awaited result is dropped: by the time the dialog has closed with true, the session
  // already has the new properties.
  async::Task<std::optional<bool>> shown = ui::showAppDialog<bool>(context, std::move(builder));
  (void)co_await std::move(shown);
}

}  // namespace velmor::features::properties
