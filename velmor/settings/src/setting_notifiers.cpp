/*
 * Binds each of the four setting notifiers to the repository provider it loads from and saves to,
 * and defines the providers through which they are reached; the shared load and change logic is in
 * the base template.
 */
#include <velmor/settings/setting_notifiers.hpp>

namespace velmor::settings {

// The base keeps a reference to the repository provider, not a copy, so that provider must outlive
// the notifier.
AppearanceSettings::AppearanceSettings() : SettingNotifier(persistence::appearanceSettingsRepositoryProvider) {}
PaletteSettings::PaletteSettings() : SettingNotifier(persistence::paletteSettingsRepositoryProvider) {}
LanguageSettings::LanguageSettings() : SettingNotifier(persistence::languageSettingsRepositoryProvider) {}
TimelineRulerSettings::TimelineRulerSettings()
    : SettingNotifier(persistence::timelineRulerSettingsRepositoryProvider) {}

const providers::NotifierProvider<AppearanceSettings> appearanceSettingsProvider{"appearanceSettingsProvider"};
const providers::NotifierProvider<PaletteSettings> paletteSettingsProvider{"paletteSettingsProvider"};
const providers::NotifierProvider<LanguageSettings> languageSettingsProvider{"languageSettingsProvider"};
const providers::NotifierProvider<TimelineRulerSettings> timelineRulerSettingsProvider{"timelineRulerSettingsProvider"};

}  // namespace velmor::settings
