/*
 * Wires the settings repositories to the one AppDatabase that appDatabaseProvider builds for a
 * container. A repository provider watches that provider, constructs its repository on a reference
 * to the database, and ties the database's lifetime to the repository through the deleter. The MCP
 * repository also takes the credential store, and the two location repositories are wrapped in a
 * layer that supplies a default folder. Disposing the database provider closes the database, even
 * if a repository still holds it.
 */
#include <velmor/persistence/settings/settings_providers.hpp>

namespace velmor::persistence {

namespace {

// Builds the provider for a repository that needs nothing but the database. Callers name the
// interface and the implementation; the implementation must be constructible from an AppDatabase
// reference. Repositories with further dependencies or a wrapper are written out by hand below,
// with the same deleter.
template <class Interface, class Implementation>
providers::Provider<std::shared_ptr<Interface>> overDatabase(std::string name) {
  return {std::move(name), [](providers::Ref& ref) -> std::shared_ptr<Interface> {
            // The repository keeps a reference; the database it watches lives as long.
            std::shared_ptr<AppDatabase> database = ref.watch(appDatabaseProvider);
            // The deleter's captured copy of the shared_ptr is what keeps the database alive,
            // because the repository itself was given only a reference. The repository is deleted
            // first and the capture is released afterwards, so the reference stays valid during
            // the destructor. A plain make_shared would lose this link.
            return std::shared_ptr<Interface>(new Implementation(*database),
                                              [database](Interface* repository) { delete repository; });
          }};
}

}  // namespace

const providers::Provider<std::shared_ptr<AppDatabase>> appDatabaseProvider{
    "appDatabaseProvider", [](providers::Ref& ref) {
      // The database runs on the container's executor, so its results arrive where the container's
      // other work does.
      auto database = std::make_shared<AppDatabase>(ref.container().executor(), defaultAppDatabaseOpener());
      // Closing is explicit because dropping this reference may not destroy the object: repository
      // deleters can hold others. The callback has its own shared_ptr, so the object still exists
      // when closeNow runs.
      ref.onDispose([database] { database->closeNow(); });
      return database;
    }};

const providers::Provider<std::shared_ptr<credentials::CredentialStore>> credentialStoreProvider{
    "credentialStoreProvider",
    [](providers::Ref& ref) { return credentials::secretServiceCredentialStore(ref.container().executor()); }};

const providers::Provider<std::shared_ptr<AppearanceSettingsRepository>> appearanceSettingsRepositoryProvider =
    overDatabase<AppearanceSettingsRepository, DatabaseAppearanceSettingsRepository>(
        "appearanceSettingsRepositoryProvider");
const providers::Provider<std::shared_ptr<PaletteSettingsRepository>> paletteSettingsRepositoryProvider =
    overDatabase<PaletteSettingsRepository, DatabasePaletteSettingsRepository>("paletteSettingsRepositoryProvider");
const providers::Provider<std::shared_ptr<LanguageSettingsRepository>> languageSettingsRepositoryProvider =
    overDatabase<LanguageSettingsRepository, DatabaseLanguageSettingsRepository>("languageSettingsRepositoryProvider");
const providers::Provider<std::shared_ptr<TimelineRulerSettingsRepository>> timelineRulerSettingsRepositoryProvider =
    overDatabase<TimelineRulerSettingsRepository, DatabaseTimelineRulerSettingsRepository>(
        "timelineRulerSettingsRepositoryProvider");
const providers::Provider<std::shared_ptr<AgentSettingsRepository>> agentSettingsRepositoryProvider =
    overDatabase<AgentSettingsRepository, DatabaseAgentSettingsRepository>("agentSettingsRepositoryProvider");
const providers::Provider<std::shared_ptr<ConversationLocationSettingsRepository>>
    conversationLocationSettingsRepositoryProvider =
        overDatabase<ConversationLocationSettingsRepository, DatabaseConversationLocationSettingsRepository>(
            "conversationLocationSettingsRepositoryProvider");
const providers::Provider<std::shared_ptr<WorkspaceViewSettingsRepository>> workspaceViewSettingsRepositoryProvider =
    overDatabase<WorkspaceViewSettingsRepository, DatabaseWorkspaceViewSettingsRepository>(
        "workspaceViewSettingsRepositoryProvider");
const providers::Provider<std::shared_ptr<ProjectViewSettingsRepository>> projectViewSettingsRepositoryProvider =
    overDatabase<ProjectViewSettingsRepository, DatabaseProjectViewSettingsRepository>(
        "projectViewSettingsRepositoryProvider");
const providers::Provider<std::shared_ptr<TimelineViewSettingsRepository>> timelineViewSettingsRepositoryProvider =
    overDatabase<TimelineViewSettingsRepository, DatabaseTimelineViewSettingsRepository>(
        "timelineViewSettingsRepositoryProvider");

const providers::Provider<std::shared_ptr<McpSettingsRepository>> mcpSettingsRepositoryProvider{
    "mcpSettingsRepositoryProvider", [](providers::Ref& ref) -> std::shared_ptr<McpSettingsRepository> {
      std::shared_ptr<AppDatabase> database = ref.watch(appDatabaseProvider);
      // The store is moved into the repository, which needs it because the token is not kept in
      // the database row.
      auto store = ref.watch(credentialStoreProvider);
      return std::shared_ptr<McpSettingsRepository>(
          new DatabaseMcpSettingsRepository(*database, std::move(store)),
          [database](McpSettingsRepository* repository) { delete repository; });
    }};

const providers::Provider<std::shared_ptr<ProjectLocationSettingsRepository>> projectLocationSettingsRepositoryProvider{
    "projectLocationSettingsRepositoryProvider",
    [](providers::Ref& ref) -> std::shared_ptr<ProjectLocationSettingsRepository> {
      std::shared_ptr<AppDatabase> database = ref.watch(appDatabaseProvider);
      // The deleter sits on the inner repository, since that is the object holding the database
      // reference. The wrapper owns the inner one, so the database outlives both.
      auto inner = std::shared_ptr<ProjectLocationSettingsRepository>(
          new DatabaseProjectLocationSettingsRepository(*database),
          [database](ProjectLocationSettingsRepository* repository) { delete repository; });
      // This lookup switches to the temporary folder in test mode. The resource provider below
      // passes documentsLookup, which does not look at the test mode.
      return std::make_shared<DefaultingProjectLocationSettingsRepository>(std::move(inner),
                                                                           projectLocationDocumentsLookup());
    }};

const providers::Provider<std::shared_ptr<ResourceLocationSettingsRepository>>
    resourceLocationSettingsRepositoryProvider{
        "resourceLocationSettingsRepositoryProvider",
        [](providers::Ref& ref) -> std::shared_ptr<ResourceLocationSettingsRepository> {
          std::shared_ptr<AppDatabase> database = ref.watch(appDatabaseProvider);
          auto inner = std::shared_ptr<ResourceLocationSettingsRepository>(
              new DatabaseResourceLocationSettingsRepository(*database),
              [database](ResourceLocationSettingsRepository* repository) { delete repository; });
          // The wrapper's load creates folders on disk, so reading this setting can fail with a
          // file system error as well as a database error.
          return std::make_shared<DefaultingResourceLocationSettingsRepository>(std::move(inner), documentsLookup());
        }};

}  // namespace velmor::persistence
