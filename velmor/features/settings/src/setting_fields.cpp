/*
 * Builds the settings rows in which one value is picked from a list: palette, theme, language and
 * ruler style. Each factory function describes its row in a ChoiceSpec and names the provider to
 * read and the notifier method to call; ChoiceField does the rest. A change of the value, of the
 * save operation or of the language leads to rebuild(), which makes a new select and passes it to
 * show(). A choice does not write to the field: choose() starts a save, and its outcome returns
 * through the listeners.
 */
#include <velmor/features/settings/setting_fields.hpp>

#include <QtCore/QEvent>
#include <QtWidgets/QVBoxLayout>

#include "settings_widgets.hpp"
#include <velmor/settings/app_language.hpp>
#include <velmor/settings/setting_notifiers.hpp>
#include <velmor/settings/settings_operation.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/select.hpp>

namespace velmor::features::settings {
namespace {

using l10n::AppLocalizations;
using velmor::settings::AppAppearance;
using velmor::settings::AppLanguage;
using velmor::settings::AppPalette;
using velmor::settings::settingsOperationProvider;
using velmor::settings::SettingsOperationState;
using velmor::settings::TimelineRulerTimecodeLayout;

// One width for all rows, whatever the length of their options, so that the selects line up.
constexpr int kSelectWidth = 144;

// What sets one row apart from another. The factories fill it by position, so the order of the
// members matters: `operation` and `key` are both strings, and `saveFailed` and `loadFailed` share
// a type, so swapping either pair would still compile.
template <class E>
struct ChoiceSpec {
  // This and `options` are functions and not finished texts, so that each rebuild gets the words
  // of the current language.
  std::function<QString(const AppLocalizations&)> label;
  std::function<std::vector<ui::AppSelectOption<E>>(const AppLocalizations&)> options;
  // Selects the save state that the row listens to. The four rows use different names, which keeps
  // a running or failed save in one row from showing in another.
  std::string operation;
  // Becomes the object name of the field; if empty, none is set.
  std::string key;
  // Shown while the value loads and after a failed load.
  E fallback;
  QString (AppLocalizations::*saveFailed)() const;
  QString (AppLocalizations::*loadFailed)() const;
  bool desktopHeight;  // 32 with the desktop theme, else 28; otherwise always 32
};

// A row for values of type E, stored by the notifier N. The provider is held by reference, so it
// must outlive the field and any save the field has started; a temporary must not be passed.
template <class E, class N>
class ChoiceField final : public SettingChoiceField {
 public:
  using Change = async::Task<void> (N::*)(E);
  ChoiceField(providers::ProviderContainer& container, const providers::NotifierProvider<N>& provider,
              ChoiceSpec<E> spec, Change change, QWidget* parent)
      : SettingChoiceField(parent),
        container_(container),
        provider_(provider),
        spec_(std::move(spec)),
        change_(change) {
    if (!spec_.key.empty()) setObjectName(QString::fromStdString(spec_.key));
    watches_.push_back(container_.listen(provider_, [this](const auto*, const auto&) { rebuild(); }));
    watches_.push_back(
        container_.listen(settingsOperationProvider(spec_.operation),
                          [this](const SettingsOperationState*, const SettingsOperationState&) { rebuild(); }));
    // The first build has to happen here and not in the base class: rebuild() is virtual, and
    // during the base constructor neither this override nor spec_ is available.
    rebuild();
  }

 private:
  void rebuild() override {
    const auto& value = container_.read(provider_);
    const SettingsOperationState& operation = container_.read(settingsOperationProvider(spec_.operation));
    const AppLocalizations& texts = detail::textsOf(this);
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    typename ui::AppSelect<E>::Config select;
    // A value kept from before a reload or an error is not shown; only a finished load without
    // error replaces the fallback.
    select.value = !value.isLoading && !value.hasError() && value.value ? *value.value : spec_.fallback;
    select.options = spec_.options(texts);
    select.label = spec_.label(texts).toStdString();
    select.emptyLabel = texts.noMatchingOptions().toStdString();
    // Grouped as (!desktopHeight || desktop) ? 32 : 28. The ruler row has desktopHeight false and
    // gets 32 with any theme; the palette row gets 32 with the desktop theme and 28 with another.
    select.height = !spec_.desktopHeight || ui::AppTheme::isDesktop(theme) ? 32 : 28;
    // Without a callback during a load or a save, the select cannot start a second save. A failed
    // load does not block it, so the user can still choose, starting from the fallback.
    if (!value.isLoading && !operation.isLoading) {
      select.onChanged = [this](const E& chosen) { choose(chosen); };
    }
    auto* control = new ui::AppSelect<E>(std::move(select), this);
    control->setFixedWidth(kSelectWidth);
    ui::AppField::Config field;
    field.label = spec_.label(texts).toStdString();
    field.child = control;
    field.orientation = ui::AppFieldOrientation::horizontal;
    // The field takes one message, and a failed save goes before a failed load.
    if (operation.hasError()) {
      field.error = (texts.*spec_.saveFailed)().toStdString();
    } else if (value.hasError()) {
      field.error = (texts.*spec_.loadFailed)().toStdString();
    }
    show(new ui::AppField(std::move(field), this), control);
  }

  // Runs the notifier method as the row's operation, so that loading and failure show up in
  // rebuild(). The action captures pointers and copies but not `this`, since the detached task may
  // end after the field is gone; the container and the provider must still exist then.
  void choose(E chosen) {
    providers::ProviderContainer* container = &container_;
    const providers::NotifierProvider<N>* provider = provider_ptr();
    Change change = change_;
    auto action = [container, provider, change, chosen]() -> async::Task<void> {
      return (container->notifier(*provider).*change)(chosen);
    };
    container_.notifier(settingsOperationProvider(spec_.operation)).run(action).detach();
  }
  // As provider_ is a reference, this is the address of the provider itself and not of a part of
  // the field, which is what lets choose() hand it to a task that may outlive the field.
  const providers::NotifierProvider<N>* provider_ptr() const { return &provider_; }

  providers::ProviderContainer& container_;
  const providers::NotifierProvider<N>& provider_;
  ChoiceSpec<E> spec_;
  Change change_;
};

// Turns pairs of a value and a text getter into the `options` function of a spec. The pairs are
// copied into the lambda because it is called long after this function returns, and the getters
// run only then, with the texts passed in.
template <class E>
std::function<std::vector<ui::AppSelectOption<E>>(const AppLocalizations&)> optionsOf(
    std::vector<std::pair<E, QString (AppLocalizations::*)() const>> entries) {
  return [entries](const AppLocalizations& texts) {
    std::vector<ui::AppSelectOption<E>> options;
    for (const auto& [value, text] : entries) options.emplace_back(value, (texts.*text)().toStdString());
    return options;
  };
}

// Casts each index of `names` to AppLanguage, so the enumerators must run from 0 without gaps and
// match `names` in number. An entry without a label of its own gets the translated "system" text;
// the other labels do not depend on `texts`.
std::vector<ui::AppSelectOption<AppLanguage>> languageOptions(const AppLocalizations& texts) {
  std::vector<ui::AppSelectOption<AppLanguage>> options;
  for (std::size_t i = 0; i < velmor::settings::EnumNames<AppLanguage>::names.size(); ++i) {
    const auto language = static_cast<AppLanguage>(i);
    const auto label = velmor::settings::appLanguageNativeLabel(language);
    options.emplace_back(language, label ? std::string(*label) : texts.system().toStdString());
  }
  return options;
}

}  // namespace

SettingChoiceField::SettingChoiceField(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

// Sets both pointers together, so that select_ does not go on pointing into the field that was
// just replaced.
void SettingChoiceField::show(QWidget* field, QWidget* select) {
  detail::replaceContent(this, field_, field);
  select_ = select;
}

// This and sizeHint() use field_ without a check, so they need a first show(); ChoiceField makes
// sure of it by calling rebuild() in its constructor.
int SettingChoiceField::heightForWidth(int width) const { return field_->heightForWidth(width); }

QSize SettingChoiceField::sizeHint() const { return field_->sizeHint(); }

void SettingChoiceField::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The null check covers an event that arrives before the first show(). The rebuild is needed
  // because label, options and messages are turned into strings when the field is made.
  if (event->type() == QEvent::LanguageChange && field_ != nullptr) rebuild();
}

SettingChoiceField* colorPaletteField(providers::ProviderContainer& container, QWidget* parent) {
  ChoiceSpec<AppPalette> spec{[](const AppLocalizations& t) { return t.colorPalette(); },
                              optionsOf<AppPalette>({{AppPalette::graphite, &AppLocalizations::paletteGraphite},
                                                     {AppPalette::violet, &AppLocalizations::paletteViolet},
                                                     {AppPalette::teal, &AppLocalizations::paletteTeal}}),
                              "palette",
                              "settings-color-palette",
                              AppPalette::graphite,
                              &AppLocalizations::saveAppearanceFailed,
                              &AppLocalizations::loadAppearanceFailed,
                              true};
  return new ChoiceField<AppPalette, velmor::settings::PaletteSettings>(
      container, velmor::settings::paletteSettingsProvider, std::move(spec),
      &velmor::settings::PaletteSettings::setPalette, parent);
}

// The key is empty, so this row gets no object name. It shares its failure messages with the
// palette row but saves under its own operation name.
SettingChoiceField* themeModeField(providers::ProviderContainer& container, QWidget* parent) {
  ChoiceSpec<AppAppearance> spec{[](const AppLocalizations& t) { return t.theme(); },
                                 optionsOf<AppAppearance>({{AppAppearance::system, &AppLocalizations::system},
                                                           {AppAppearance::penLight, &AppLocalizations::light},
                                                           {AppAppearance::penDark, &AppLocalizations::dark}}),
                                 "appearance",
                                 "",
                                 AppAppearance::system,
                                 &AppLocalizations::saveAppearanceFailed,
                                 &AppLocalizations::loadAppearanceFailed,
                                 true};
  return new ChoiceField<AppAppearance, velmor::settings::AppearanceSettings>(
      container, velmor::settings::appearanceSettingsProvider, std::move(spec),
      &velmor::settings::AppearanceSettings::setMode, parent);
}

// Passes languageOptions directly, because optionsOf() can only take labels from AppLocalizations
// getters.
SettingChoiceField* languageField(providers::ProviderContainer& container, QWidget* parent) {
  ChoiceSpec<AppLanguage> spec{[](const AppLocalizations& t) { return t.language(); },
                               languageOptions,
                               "language",
                               "",
                               AppLanguage::system,
                               &AppLocalizations::saveLanguageFailed,
                               &AppLocalizations::loadLanguageFailed,
                               true};
  return new ChoiceField<AppLanguage, velmor::settings::LanguageSettings>(
      container, velmor::settings::languageSettingsProvider, std::move(spec),
      &velmor::settings::LanguageSettings::setLanguage, parent);
}

// The only row with desktopHeight false, so its select keeps the height of 32 when the theme is
// not the desktop one.
SettingChoiceField* timelineRulerSettingsField(providers::ProviderContainer& container, QWidget* parent) {
  ChoiceSpec<TimelineRulerTimecodeLayout> spec{
      [](const AppLocalizations& t) { return t.timelineRulerStyle(); },
      optionsOf<TimelineRulerTimecodeLayout>(
          {{TimelineRulerTimecodeLayout::inline_, &AppLocalizations::timelineRulerInline},
           {TimelineRulerTimecodeLayout::centered, &AppLocalizations::timelineRulerCentered},
           {TimelineRulerTimecodeLayout::overlay, &AppLocalizations::timelineRulerOverlay}}),
      "timeline-ruler",
      "settings-timeline-ruler-style",
      TimelineRulerTimecodeLayout::inline_,
      &AppLocalizations::saveAppearanceFailed,
      &AppLocalizations::loadAppearanceFailed,
      false};
  return new ChoiceField<TimelineRulerTimecodeLayout, velmor::settings::TimelineRulerSettings>(
      container, velmor::settings::timelineRulerSettingsProvider, std::move(spec),
      &velmor::settings::TimelineRulerSettings::setLayout, parent);
}

}  // namespace velmor::features::settings
