/*
 * Declares the shared access points for the settings database, the credential store and the
 * repositories built over them. The constants are only declared here, so the sources that include
 * this refer to the same objects, defined elsewhere. The repository providers hand out the
 * abstract interfaces, so a reader depends on load and save and not on the database classes behind
 * them.
 */
#pragma once
// The providers of the settings database and its repositories. All keep alive: built on first
// read, kept for the run. The database's connection closes when its provider is disposed.
// Tests override `appDatabaseProvider` (a temporary folder) and `credentialStoreProvider`.

#include <memory>

#include <velmor/persistence/app_database.hpp>
#include <velmor/persistence/settings/settings_repositories.hpp>
#include <velmor/persistence/settings/view_settings_repositories.hpp>
#include <velmor_credentials/credential_store.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::persistence {

// The database repositories in the included headers keep a plain reference to an AppDatabase, so
// holding one of them does not by itself keep the database alive.
extern const providers::Provider<std::shared_ptr<AppDatabase>> appDatabaseProvider;
// DatabaseMcpSettingsRepository shares ownership of its store, unlike its reference to the
// database.
extern const providers::Provider<std::shared_ptr<credentials::CredentialStore>> credentialStoreProvider;

extern const providers::Provider<std::shared_ptr<AppearanceSettingsRepository>> appearanceSettingsRepositoryProvider;
extern const providers::Provider<std::shared_ptr<PaletteSettingsRepository>> paletteSettingsRepositoryProvider;
extern const providers::Provider<std::shared_ptr<LanguageSettingsRepository>> languageSettingsRepositoryProvider;
extern const providers::Provider<std::shared_ptr<TimelineRulerSettingsRepository>>
    timelineRulerSettingsRepositoryProvider;
extern const providers::Provider<std::shared_ptr<McpSettingsRepository>> mcpSettingsRepositoryProvider;
extern const providers::Provider<std::shared_ptr<AgentSettingsRepository>> agentSettingsRepositoryProvider;
extern const providers::Provider<std::shared_ptr<ProjectLocationSettingsRepository>>
    projectLocationSettingsRepositoryProvider;
extern const providers::Provider<std::shared_ptr<ResourceLocationSettingsRepository>>
    resourceLocationSettingsRepositoryProvider;
// The one interface here without a save: the conversation location can be read through it but not
// changed.
extern const providers::Provider<std::shared_ptr<ConversationLocationSettingsRepository>>
    conversationLocationSettingsRepositoryProvider;

extern const providers::Provider<std::shared_ptr<WorkspaceViewSettingsRepository>>
    workspaceViewSettingsRepositoryProvider;
extern const providers::Provider<std::shared_ptr<ProjectViewSettingsRepository>> projectViewSettingsRepositoryProvider;
extern const providers::Provider<std::shared_ptr<TimelineViewSettingsRepository>>
    timelineViewSettingsRepositoryProvider;

}  // namespace velmor::persistence
