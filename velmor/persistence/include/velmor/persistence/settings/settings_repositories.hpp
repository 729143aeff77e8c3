#pragma once
// The repositories of the user settings over the settings database: what is stored for each
// setting, in which row, and what a load gives when nothing usable is stored. Repositories hold
// nothing but their database (and, for the defaulting ones, the inner repository and a folder
// lookup); every load reads the database again.
//
// Enumerations are stored as their exact names; a stored name that matches none loads as the
// default. The MCP token lives in the credential store under "velmor-mcp-token", never in the
// database: the "token" column holds "", and a token found there is moved to the store.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor/integrations/agent/agent_settings.hpp>
#include <velmor/persistence/app_database.hpp>
#include <velmor/settings/enumerations.hpp>
#include <velmor_async/task.hpp>
#include <velmor_credentials/credential_store.hpp>

namespace velmor::persistence {

using integrations::agent::AgentModelSettings;
using integrations::agent::AgentProviderSettings;
using integrations::agent::AgentSettingsState;
using settings::AppAppearance;
using settings::AppLanguage;
using settings::AppPalette;
using settings::TimelineRulerTimecodeLayout;

// The MCP endpoint's settings. The text form never shows the token.
struct McpSettingsValue {
  bool enabled = false;
  std::int64_t port = 0;
  std::string token;

  friend bool operator==(const McpSettingsValue&, const McpSettingsValue&) = default;
  [[nodiscard]] std::string toString() const;
  [[nodiscard]] std::size_t hash() const noexcept;
};

// The project location's default could not be found or stored.
class ProjectLocationUnavailableException : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "ProjectLocationUnavailableException"; }
};

class AppearanceSettingsRepository {
 public:
  virtual ~AppearanceSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<AppAppearance> load() = 0;
  [[nodiscard]] virtual async::Task<void> save(AppAppearance value) = 0;
};
class PaletteSettingsRepository {
 public:
  virtual ~PaletteSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<AppPalette> load() = 0;
  [[nodiscard]] virtual async::Task<void> save(AppPalette value) = 0;
};
class LanguageSettingsRepository {
 public:
  virtual ~LanguageSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<AppLanguage> load() = 0;
  [[nodiscard]] virtual async::Task<void> save(AppLanguage value) = 0;
};
class TimelineRulerSettingsRepository {
 public:
  virtual ~TimelineRulerSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<TimelineRulerTimecodeLayout> load() = 0;
  [[nodiscard]] virtual async::Task<void> save(TimelineRulerTimecodeLayout value) = 0;
};
class McpSettingsRepository {
 public:
  virtual ~McpSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<std::optional<McpSettingsValue>> load() = 0;
  [[nodiscard]] virtual async::Task<void> save(McpSettingsValue value) = 0;
};
class AgentSettingsRepository {
 public:
  virtual ~AgentSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<AgentSettingsState> load() = 0;
  [[nodiscard]] virtual async::Task<void> save(AgentSettingsState state) = 0;
};
class ProjectLocationSettingsRepository {
 public:
  virtual ~ProjectLocationSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<std::optional<std::string>> load() = 0;
  [[nodiscard]] virtual async::Task<void> save(std::string path) = 0;
};
class ResourceLocationSettingsRepository {
 public:
  virtual ~ResourceLocationSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<std::optional<std::string>> load() = 0;
  [[nodiscard]] virtual async::Task<void> save(std::string path) = 0;
};
class ConversationLocationSettingsRepository {
 public:
  virtual ~ConversationLocationSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<std::optional<std::string>> load() = 0;
};

class DatabaseAppearanceSettingsRepository final : public AppearanceSettingsRepository {
 public:
  explicit DatabaseAppearanceSettingsRepository(AppDatabase& database) noexcept : database_(database) {}
  async::Task<AppAppearance> load() override;
  async::Task<void> save(AppAppearance value) override;

 private:
  AppDatabase& database_;
};

class DatabasePaletteSettingsRepository final : public PaletteSettingsRepository {
 public:
  explicit DatabasePaletteSettingsRepository(AppDatabase& database) noexcept : database_(database) {}
  async::Task<AppPalette> load() override;
  async::Task<void> save(AppPalette value) override;

 private:
  AppDatabase& database_;
};

class DatabaseLanguageSettingsRepository final : public LanguageSettingsRepository {
 public:
  explicit DatabaseLanguageSettingsRepository(AppDatabase& database) noexcept : database_(database) {}
  async::Task<AppLanguage> load() override;
  async::Task<void> save(AppLanguage value) override;

 private:
  AppDatabase& database_;
};

class DatabaseTimelineRulerSettingsRepository final : public TimelineRulerSettingsRepository {
 public:
  explicit DatabaseTimelineRulerSettingsRepository(AppDatabase& database) noexcept : database_(database) {}
  async::Task<TimelineRulerTimecodeLayout> load() override;
  async::Task<void> save(TimelineRulerTimecodeLayout value) override;

 private:
  AppDatabase& database_;
};

class DatabaseMcpSettingsRepository final : public McpSettingsRepository {
 public:
  static constexpr const char* kTokenKey = "velmor-mcp-token";

  DatabaseMcpSettingsRepository(AppDatabase& database, std::shared_ptr<credentials::CredentialStore> store) noexcept
      : database_(database), store_(std::move(store)) {}
  // None without a row, and also when the store has lost the token (a new value is then made and
  // stored by the MCP settings). A token still in the row moves to the store first.
  async::Task<std::optional<McpSettingsValue>> load() override;
  // The token goes to the store first; the row is written only when that succeeded.
  async::Task<void> save(McpSettingsValue value) override;

 private:
  AppDatabase& database_;
  std::shared_ptr<credentials::CredentialStore> store_;
};

class DatabaseAgentSettingsRepository final : public AgentSettingsRepository {
 public:
  explicit DatabaseAgentSettingsRepository(AppDatabase& database) noexcept : database_(database) {}
  // Providers by name, each provider's models by model id.
  async::Task<AgentSettingsState> load() override;
  // Replaces every provider and model, in one transaction.
  async::Task<void> save(AgentSettingsState state) override;

 private:
  AppDatabase& database_;
};

class DatabaseProjectLocationSettingsRepository final : public ProjectLocationSettingsRepository {
 public:
  explicit DatabaseProjectLocationSettingsRepository(AppDatabase& database) noexcept : database_(database) {}
  async::Task<std::optional<std::string>> load() override;
  async::Task<void> save(std::string path) override;

 private:
  AppDatabase& database_;
};

class DatabaseResourceLocationSettingsRepository final : public ResourceLocationSettingsRepository {
 public:
  explicit DatabaseResourceLocationSettingsRepository(AppDatabase& database) noexcept : database_(database) {}
  async::Task<std::optional<std::string>> load() override;
  // Writes the row only; the folders are the defaulting repository's business.
  async::Task<void> save(std::string path) override;

 private:
  AppDatabase& database_;
};

class DatabaseConversationLocationSettingsRepository final : public ConversationLocationSettingsRepository {
 public:
  explicit DatabaseConversationLocationSettingsRepository(AppDatabase& database) noexcept : database_(database) {}
  async::Task<std::optional<std::string>> load() override;

 private:
  AppDatabase& database_;
};

using FolderLookup = std::function<std::filesystem::path()>;

// The Documents folder, or the temporary folder in test mode: the project location's default base.
[[nodiscard]] FolderLookup projectLocationDocumentsLookup(EnvironmentLookup env = processEnvironment);
// The plain Documents folder.
[[nodiscard]] FolderLookup documentsLookup(EnvironmentLookup env = processEnvironment);

class DefaultingProjectLocationSettingsRepository final : public ProjectLocationSettingsRepository {
 public:
  DefaultingProjectLocationSettingsRepository(std::shared_ptr<ProjectLocationSettingsRepository> inner,
                                              FolderLookup documents)
      : inner_(std::move(inner)), documents_(std::move(documents)) {}
  // Always a path: the stored one, else `<Documents>/Velmor/Projects`, stored. Every exception on
  // the way becomes ProjectLocationUnavailableException; state and argument errors pass as they are.
  async::Task<std::optional<std::string>> load() override;
  async::Task<void> save(std::string path) override;

 private:
  std::shared_ptr<ProjectLocationSettingsRepository> inner_;
  FolderLookup documents_;
};

class DefaultingResourceLocationSettingsRepository final : public ResourceLocationSettingsRepository {
 public:
  DefaultingResourceLocationSettingsRepository(std::shared_ptr<ResourceLocationSettingsRepository> inner,
                                               FolderLookup documents)
      : inner_(std::move(inner)), documents_(std::move(documents)) {}
  // Always a path: the stored root, else `<Documents>/Velmor/Resources` (stored only once its
  // folders exist), with Processing, Downloads and Cache made inside it.
  async::Task<std::optional<std::string>> load() override;
  // Makes the three folders inside `path`, then stores it.
  async::Task<void> save(std::string path) override;

 private:
  std::shared_ptr<ResourceLocationSettingsRepository> inner_;
  FolderLookup documents_;
};

// A location text counts as stored unless it is missing, empty or only blanks.
[[nodiscard]] bool isStoredLocation(const std::optional<std::string>& path) noexcept;

}  // namespace velmor::persistence
