/*
 * Loads and saves the settings through AppDatabase. A configuration table is read and written at
 * the row with id 0, while agent providers and models have tables of their own. Appearance,
 * palette and ruler layout share one row, so saving one must not disturb the others. The MCP token
 * is kept in the credential store rather than in its row. The Defaulting repositories wrap an
 * inner one: when it has no usable path, their load chooses a folder, saves it through the inner
 * repository and returns it.
 */
#include <velmor/persistence/settings/settings_repositories.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmor::persistence {

namespace {

constexpr std::string_view kIdZero = "\"id\" = 0";

// A missing row and a name the enum does not know both give the fallback, so an unknown theme name
// in the table loads as the default instead of failing.
template <class E>
E storedOr(const std::optional<std::string>& stored, E fallback) {
  if (!stored) return fallback;
  return settings::enumFromName<E>(*stored).value_or(fallback);
}

std::string nameOf(auto value) { return std::string(settings::enumName(value)); }

}  // namespace

// The token is left out on purpose, so that printing or logging a value does not reveal it.
std::string McpSettingsValue::toString() const {
  return std::string("McpSettingsValue(enabled: ") + (enabled ? "true" : "false") + ", port: " + std::to_string(port) +
         ", token: <redacted>)";
}

std::size_t McpSettingsValue::hash() const noexcept {
  std::size_t seed = std::hash<std::string_view>{}("McpSettingsValue");
  detail::hashCombine(seed, std::hash<bool>{}(enabled));
  detail::hashCombine(seed, std::hash<std::int64_t>{}(port));
  detail::hashCombine(seed, std::hash<std::string>{}(token));
  return seed;
}

// A path made only of white space, such as "  ", counts as not stored, as does an empty one. The
// parameter is unsigned char because std::isspace is undefined for negative values, which the
// bytes of non-ASCII paths can be where char is signed.
bool isStoredLocation(const std::optional<std::string>& path) noexcept {
  if (!path) return false;
  return std::any_of(path->begin(), path->end(), [](unsigned char c) { return std::isspace(c) == 0; });
}

// ---- appearance, palette and ruler layout: one row of appearance_configurations ----

async::Task<AppAppearance> DatabaseAppearanceSettingsRepository::load() {
  auto row = co_await database_.appearanceConfigurations().selectSingle(std::string(kIdZero), {});
  co_return storedOr(row ? std::optional(row->themeMode) : std::nullopt, AppAppearance::system);
}

async::Task<void> DatabaseAppearanceSettingsRepository::save(AppAppearance value) {
  // Palette and ruler layout stay unset here, because they belong to the other two repositories
  // that use this row.
  AppearanceConfigurationsCompanion row;
  row.id = 0;
  row.themeMode = nameOf(value);
  co_await database_.appearanceConfigurations().insertOnConflictUpdate(row);
}

async::Task<AppPalette> DatabasePaletteSettingsRepository::load() {
  auto row = co_await database_.appearanceConfigurations().selectSingle(std::string(kIdZero), {});
  co_return storedOr(row ? std::optional(row->palette) : std::nullopt, AppPalette::graphite);
}

async::Task<void> DatabasePaletteSettingsRepository::save(AppPalette value) {
  // This row is used when id 0 does not exist yet. It needs a theme mode because that column is
  // NOT NULL and has no default.
  AppearanceConfigurationsCompanion row;
  row.id = 0;
  row.themeMode = "system";
  row.palette = nameOf(value);
  // This companion is used when the row exists. It names the palette alone: with a stored theme of
  // "dark", updating from the full row would reset the theme to "system".
  AppearanceConfigurationsCompanion update;
  update.palette = nameOf(value);
  co_await database_.appearanceConfigurations().insertOnConflictUpdate(row, update);
}

async::Task<TimelineRulerTimecodeLayout> DatabaseTimelineRulerSettingsRepository::load() {
  auto row = co_await database_.appearanceConfigurations().selectSingle(std::string(kIdZero), {});
  co_return storedOr(row ? std::optional(row->timelineRulerLayout) : std::nullopt,
                     TimelineRulerTimecodeLayout::inline_);
}

async::Task<void> DatabaseTimelineRulerSettingsRepository::save(TimelineRulerTimecodeLayout value) {
  // Insert and update differ for the same reason as in the palette's save: the "system" theme is
  // only for a new row.
  AppearanceConfigurationsCompanion row;
  row.id = 0;
  row.themeMode = "system";
  row.timelineRulerLayout = nameOf(value);
  AppearanceConfigurationsCompanion update;
  update.timelineRulerLayout = nameOf(value);
  co_await database_.appearanceConfigurations().insertOnConflictUpdate(row, update);
}

// ---- language ----

async::Task<AppLanguage> DatabaseLanguageSettingsRepository::load() {
  auto row = co_await database_.languageConfigurations().selectSingle(std::string(kIdZero), {});
  co_return storedOr(row ? std::optional(row->language) : std::nullopt, AppLanguage::system);
}

async::Task<void> DatabaseLanguageSettingsRepository::save(AppLanguage value) {
  LanguageConfigurationsCompanion row;
  row.id = 0;
  row.language = nameOf(value);
  co_await database_.languageConfigurations().insertOnConflictUpdate(row);
}

// ---- MCP: the row in the database, the token in the credential store ----

async::Task<std::optional<McpSettingsValue>> DatabaseMcpSettingsRepository::load() {
  auto row = co_await database_.mcpConfigurations().selectSingle(std::string(kIdZero), {});
  // No row means MCP was never configured, which the caller sees as nullopt rather than as default
  // values.
  if (!row) co_return std::nullopt;
  McpSettingsValue value{row->enabled, row->port, {}};
  if (!row->token.empty()) {
    // A token from before the store: move it there, then clear the column.
    co_await store_->write(kTokenKey, row->token);
    // The column is cleared only after the store has accepted the token. If the write throws, the
    // row still has it and the next load tries again; in the reverse order a failure would lose
    // the token. The companion sets nothing else, so the enabled flag and the port stay as they
    // are.
    McpConfigurationsCompanion cleared;
    cleared.token = std::string();
    co_await database_.mcpConfigurations().update(cleared, std::string(kIdZero), {});
    value.token = row->token;
    co_return value;
  }
  auto token = co_await store_->read(kTokenKey);
  // A row without a token in the store is reported like a missing row, so a returned value has a
  // token that came from the store or the old column.
  if (!token) co_return std::nullopt;
  value.token = std::move(*token);
  co_return value;
}

async::Task<void> DatabaseMcpSettingsRepository::save(McpSettingsValue value) {
  // The token goes first: if the store refuses it, the exception leaves the row untouched.
  co_await store_->write(kTokenKey, value.token);
  McpConfigurationsCompanion row;
  row.id = 0;
  row.enabled = value.enabled;
  row.port = value.port;
  // Written as an empty string, which load takes as the sign to ask the store.
  row.token = std::string();
  co_await database_.mcpConfigurations().insertOnConflictUpdate(row);
}

// ---- agent settings ----

async::Task<AgentSettingsState> DatabaseAgentSettingsRepository::load() {
  auto configuration = co_await database_.agentConfigurations().selectSingle(std::string(kIdZero), {});
  auto providers = co_await database_.agentProviders().select({}, {}, "\"name\" ASC");
  auto models = co_await database_.agentModels().select({}, {}, "\"model_id\" ASC");
  AgentSettingsState state;
  // Without a configuration row the state keeps its default values, but the providers and models
  // read above are still added.
  if (configuration) {
    state.enabled = configuration->enabled;
    state.selectedProviderId = configuration->selectedProviderId;
    state.selectedModelId = configuration->selectedModelId;
    state.revision = configuration->revision;
  }
  // Groups the models by provider so that each provider finds its own without another query. The
  // pointers refer to elements of models, which must not change while the map is in use. Models
  // whose provider id matches no provider row are left out of the state.
  std::multimap<std::string, const AgentModel*> byProvider;
  for (const AgentModel& model : models) byProvider.emplace(model.providerId, &model);
  for (const AgentProvider& row : providers) {
    AgentProviderSettings provider{row.id, row.name, row.apiType, row.baseUrl, {}, row.credentialId, row.enabled};
    // equal_range keeps insertion order, which is model id order.
    auto [first, last] = byProvider.equal_range(row.id);
    for (auto it = first; it != last; ++it) {
      provider.models.push_back({it->second->modelId, it->second->contextWindow, it->second->maxOutputTokens});
    }
    state.providers.push_back(std::move(provider));
  }
  co_return state;
}

async::Task<void> DatabaseAgentSettingsRepository::save(AgentSettingsState state) {
  // The saved state replaces the whole stored one. Everything happens in one transaction, so a
  // failing insert, such as a duplicate provider id, brings the deleted rows back. The lambda owns
  // the state, so it does not depend on the parameter of this coroutine.
  auto call = database_.transaction([state = std::move(state)](const sqlite::Database& db) {
    tables::deleteAllRows<AgentModel>(db);
    tables::deleteAllRows<AgentProvider>(db);
    for (const AgentProviderSettings& provider : state.providers) {
      AgentProvidersCompanion row;
      row.enabled = provider.enabled;
      row.id = provider.id;
      row.name = provider.name;
      row.apiType = provider.apiType;
      row.baseUrl = provider.baseUrl;
      row.credentialId = provider.credentialId;
      tables::insertRow(db, row);
    }
    // A second pass, so that all provider rows exist before the first model row refers to one. The
    // deletes above go the other way, models first.
    for (const AgentProviderSettings& provider : state.providers) {
      for (const AgentModelSettings& model : provider.models) {
        AgentModelsCompanion row;
        row.providerId = provider.id;
        row.modelId = model.id;
        row.contextWindow = model.contextWindow;
        row.maxOutputTokens = model.maxOutputTokens;
        tables::insertRow(db, row);
      }
    }
    AgentConfigurationsCompanion configuration;
    configuration.id = 0;
    configuration.enabled = state.enabled;
    configuration.selectedProviderId = state.selectedProviderId;
    configuration.selectedModelId = state.selectedModelId;
    configuration.revision = state.revision;
    tables::upsertRow(db, configuration);
  });
  co_await call;
}

// ---- locations ----

async::Task<std::optional<std::string>> DatabaseProjectLocationSettingsRepository::load() {
  auto row = co_await database_.projectLocationConfigurations().selectSingle(std::string(kIdZero), {});
  if (!row) co_return std::nullopt;
  co_return row->directory;
}

async::Task<void> DatabaseProjectLocationSettingsRepository::save(std::string path) {
  ProjectLocationConfigurationsCompanion row;
  row.id = 0;
  row.directory = std::move(path);
  co_await database_.projectLocationConfigurations().insertOnConflictUpdate(row);
}

async::Task<std::optional<std::string>> DatabaseResourceLocationSettingsRepository::load() {
  auto row = co_await database_.resourceLocationConfigurations().selectSingle(std::string(kIdZero), {});
  if (!row) co_return std::nullopt;
  co_return row->directory;
}

async::Task<void> DatabaseResourceLocationSettingsRepository::save(std::string path) {
  ResourceLocationConfigurationsCompanion row;
  row.id = 0;
  row.directory = std::move(path);
  co_await database_.resourceLocationConfigurations().insertOnConflictUpdate(row);
}

async::Task<std::optional<std::string>> DatabaseConversationLocationSettingsRepository::load() {
  auto row = co_await database_.conversationLocationConfigurations().selectSingle(std::string(kIdZero), {});
  if (!row) co_return std::nullopt;
  co_return row->directory;
}

FolderLookup projectLocationDocumentsLookup(EnvironmentLookup env) {
  // The environment is read when the lookup is called, not when it is made, so a later change of
  // the variables is seen.
  return [env = std::move(env)] { return isTestMode(env) ? temporaryFolder(env) : documentsFolder(env); };
}

FolderLookup documentsLookup(EnvironmentLookup env) {
  return [env = std::move(env)] { return documentsFolder(env); };
}

namespace {

// Returns the stored path as it is, or stores a default such as /home/u/Documents/Velmor/Projects
// and returns that. Saving it keeps the location fixed if the documents folder changes later. The
// folder itself is not created here.
async::Task<std::optional<std::string>> loadOrStoreProjectDefault(ProjectLocationSettingsRepository& inner,
                                                                  const FolderLookup& documents) {
  auto stored = co_await inner.load();
  if (isStoredLocation(stored)) co_return stored;
  std::string fallback = (documents() / "Velmor" / "Projects").string();
  co_await inner.save(fallback);
  co_return fallback;
}

// Also creates missing parents, and leaves folders that already exist as they are, so it can run
// on every load.
void makeResourceFolders(const std::filesystem::path& root) {
  for (const char* name : {"Processing", "Downloads", "Cache"}) std::filesystem::create_directories(root / name);
}

}  // namespace

async::Task<std::optional<std::string>> DefaultingProjectLocationSettingsRepository::load() {
  // Held by the load, which may outlive this repository.
  const auto inner = inner_;
  const FolderLookup documents = documents_;
  try {
    co_return co_await loadOrStoreProjectDefault(*inner, documents);
  } catch (const std::logic_error&) {
    // This handler must come before the next one, because std::logic_error is itself a
    // std::exception and would otherwise be turned into a location error.
    throw;  // a state or argument error (an unsupported schema version) is not the location's
  } catch (const std::exception&) {
    // Other failures, such as a database error or the runtime_error for an unset HOME, reach the
    // caller as this one type.
    throw ProjectLocationUnavailableException();
  }
}

async::Task<void> DefaultingProjectLocationSettingsRepository::save(std::string path) {
  co_await inner_->save(std::move(path));
}

async::Task<std::optional<std::string>> DefaultingResourceLocationSettingsRepository::load() {
  // The load may outlive this repository (its provider is disposed while the store answers): it
  // holds what it reads after the wait.
  const std::shared_ptr<ResourceLocationSettingsRepository> inner = inner_;
  const FolderLookup documents = documents_;
  auto stored = co_await inner->load();
  const bool usable = isStoredLocation(stored);
  const std::filesystem::path root = usable ? std::filesystem::path(*stored) : documents() / "Velmor" / "Resources";
  // The folders are made before the default is saved, so a path that cannot be created throws here
  // and is not recorded.
  std::filesystem::create_directories(root);
  makeResourceFolders(root);
  // Only a newly chosen default is written; a stored path is already in the table.
  if (!usable) co_await inner->save(root.string());
  co_return root.string();
}

async::Task<void> DefaultingResourceLocationSettingsRepository::save(std::string path) {
  // As in load, the folders come first, so a path where they cannot be made is not saved.
  makeResourceFolders(path);
  co_await inner_->save(std::move(path));
}

}  // namespace velmor::persistence
