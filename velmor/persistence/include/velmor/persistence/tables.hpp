/*
 * Describes the settings database as plain aggregates that the templates of record.hpp can walk. A
 * row type carries a whole stored row: rowFromValues fills it by position, and columnList names
 * its columns in the same order. A companion carries part of a row, from which
 * detail::presentColumns takes just the fields that are set. Both kinds name their table in kTable
 * and list their members in fields(), so that list has to change together with the members and the
 * table's columns. Members are limited to bool, std::int64_t, double, std::string and optionals of
 * these, because the SQL conversions refuse other types at compile time.
 */
#pragma once
// The row and partial-row ("companion") types of the fourteen tables of the settings database, in
// creation order. Fields are named as their columns in lower camel case and listed in table order;
// a companion of a table whose key is not one INTEGER column also carries the SQLite rowid.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <velmor/persistence/record.hpp>

namespace velmor::persistence {

// rowFromValues reads value 0 into id, 1 into name, 2 into path and 3 into position. With fewer
// than four values its values.at throws std::out_of_range; surplus values are ignored.
struct RecentProjectRecord {
  std::string id;
  std::string name;
  std::string path;
  std::int64_t position = 0;
  static constexpr std::string_view kTypeName = "RecentProjectRecord";
  static constexpr std::string_view kTable = "recent_project_records";
  // Three of the four members are std::string, so swapping two member pointers here would still
  // compile and would load texts into the wrong fields. The first text of each entry is what SQL
  // sees, the second is what toString and toJson show.
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &RecentProjectRecord::id),
                     recordField("name", "name", &RecentProjectRecord::name),
                     recordField("path", "path", &RecentProjectRecord::path),
                     recordField("position", "position", &RecentProjectRecord::position));
  }
  // The defaulted comparison follows the member declarations, not fields(). A member left out of
  // the list would still count here, but would be missing from the hash, the text form and
  // loading.
  friend bool operator==(const RecentProjectRecord&, const RecentProjectRecord&) = default;
};

// The Row alias does more than name the row type: toString looks for it to recognise a companion.
// Without it an unset field would be taken for a nullable column and printed as "null" instead of
// "absent".
struct RecentProjectRecordsCompanion {
  using Row = RecentProjectRecord;
  // With only path "/a" and position 2 set, presentColumns gives the two pairs ("path", "/a") and
  // ("position", 2); the unset fields leave no trace, not even a NULL.
  Absent<std::string> id;
  Absent<std::string> name;
  Absent<std::string> path;
  Absent<std::int64_t> position;
  // Has no counterpart in the row type. SQLite leaves the rowid out of SELECT *, and columnList of
  // the row type does not name it either, so loading a row never fills it.
  Absent<std::int64_t> rowid;
  static constexpr std::string_view kTypeName = "RecentProjectRecordsCompanion";
  static constexpr std::string_view kTable = "recent_project_records";
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &RecentProjectRecordsCompanion::id),
                     recordField("name", "name", &RecentProjectRecordsCompanion::name),
                     recordField("path", "path", &RecentProjectRecordsCompanion::path),
                     recordField("position", "position", &RecentProjectRecordsCompanion::position),
                     recordField("rowid", "rowid", &RecentProjectRecordsCompanion::rowid));
  }
  friend bool operator==(const RecentProjectRecordsCompanion&, const RecentProjectRecordsCompanion&) = default;
};

// Both ids are required texts: a NULL in either column goes to failDecode and does not become an
// empty string.
struct LastOpenedTimeline {
  std::string projectId;
  std::string timelineId;
  static constexpr std::string_view kTypeName = "LastOpenedTimeline";
  static constexpr std::string_view kTable = "last_opened_timelines";
  // Column and field names differ here: SQL uses project_id while the JSON map has the key
  // projectId. Renaming a member therefore leaves the database alone as long as the first text
  // stays.
  static constexpr auto fields() {
    return fieldList(recordField("project_id", "projectId", &LastOpenedTimeline::projectId),
                     recordField("timeline_id", "timelineId", &LastOpenedTimeline::timelineId));
  }
  friend bool operator==(const LastOpenedTimeline&, const LastOpenedTimeline&) = default;
};

struct LastOpenedTimelinesCompanion {
  using Row = LastOpenedTimeline;
  Absent<std::string> projectId;
  Absent<std::string> timelineId;
  Absent<std::int64_t> rowid;
  static constexpr std::string_view kTypeName = "LastOpenedTimelinesCompanion";
  static constexpr std::string_view kTable = "last_opened_timelines";
  static constexpr auto fields() {
    return fieldList(recordField("project_id", "projectId", &LastOpenedTimelinesCompanion::projectId),
                     recordField("timeline_id", "timelineId", &LastOpenedTimelinesCompanion::timelineId),
                     recordField("rowid", "rowid", &LastOpenedTimelinesCompanion::rowid));
  }
  friend bool operator==(const LastOpenedTimelinesCompanion&, const LastOpenedTimelinesCompanion&) = default;
};

// Mirrors the stored row, while McpSettingsValue is what callers of the repository get. The token
// kept in the credential store does not pass through this type's token member, which is then the
// empty text.
struct McpConfiguration {
  std::int64_t id = 0;
  // Written as the integer 1 or 0, and just these two are accepted on loading: a stored 2, a NULL
  // or the text "true" goes to failDecode.
  bool enabled = false;
  std::int64_t port = 0;
  std::string token;
  static constexpr std::string_view kTypeName = "McpConfiguration";
  static constexpr std::string_view kTable = "mcp_configurations";
  // The last argument marks the token as secret, so toString prints "<redacted>" for it even when
  // it is empty. Equality, hashing and the SQL conversion still work on the real value.
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &McpConfiguration::id),
                     recordField("enabled", "enabled", &McpConfiguration::enabled),
                     recordField("port", "port", &McpConfiguration::port),
                     recordField("token", "token", &McpConfiguration::token, true));
  }
  friend bool operator==(const McpConfiguration&, const McpConfiguration&) = default;
};

struct McpConfigurationsCompanion {
  using Row = McpConfiguration;
  Absent<std::int64_t> id;
  Absent<bool> enabled;
  Absent<std::int64_t> port;
  Absent<std::string> token;
  static constexpr std::string_view kTypeName = "McpConfigurationsCompanion";
  static constexpr std::string_view kTable = "mcp_configurations";
  // The secret mark has to be repeated here, since each type's list stands alone; a companion's
  // text form would otherwise show a token that is set. An unset token prints as "absent", because
  // toString tests for absence before it looks at the mark.
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &McpConfigurationsCompanion::id),
                     recordField("enabled", "enabled", &McpConfigurationsCompanion::enabled),
                     recordField("port", "port", &McpConfigurationsCompanion::port),
                     recordField("token", "token", &McpConfigurationsCompanion::token, true));
  }
  friend bool operator==(const McpConfigurationsCompanion&, const McpConfigurationsCompanion&) = default;
};

// One row holds three settings that the repositories header serves through three separate
// interfaces, so a write for one of them has to leave the other two columns as they are.
struct AppearanceConfiguration {
  std::int64_t id = 0;
  // The enumerations are held as plain text and not checked at this level. An unknown name loads
  // into the row without error; turning it into a value, or into the default, is left to the
  // repositories.
  std::string themeMode;
  std::string palette;
  std::string timelineRulerLayout;
  static constexpr std::string_view kTypeName = "AppearanceConfiguration";
  static constexpr std::string_view kTable = "appearance_configurations";
  static constexpr auto fields() {
    return fieldList(
        recordField("id", "id", &AppearanceConfiguration::id),
        recordField("theme_mode", "themeMode", &AppearanceConfiguration::themeMode),
        recordField("palette", "palette", &AppearanceConfiguration::palette),
        recordField("timeline_ruler_layout", "timelineRulerLayout", &AppearanceConfiguration::timelineRulerLayout));
  }
  friend bool operator==(const AppearanceConfiguration&, const AppearanceConfiguration&) = default;
};

// Setting just palette makes presentColumns give that single column, so a statement built from it
// does not touch theme_mode or timeline_ruler_layout.
struct AppearanceConfigurationsCompanion {
  using Row = AppearanceConfiguration;
  Absent<std::int64_t> id;
  Absent<std::string> themeMode;
  Absent<std::string> palette;
  Absent<std::string> timelineRulerLayout;
  static constexpr std::string_view kTypeName = "AppearanceConfigurationsCompanion";
  static constexpr std::string_view kTable = "appearance_configurations";
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &AppearanceConfigurationsCompanion::id),
                     recordField("theme_mode", "themeMode", &AppearanceConfigurationsCompanion::themeMode),
                     recordField("palette", "palette", &AppearanceConfigurationsCompanion::palette),
                     recordField("timeline_ruler_layout", "timelineRulerLayout",
                                 &AppearanceConfigurationsCompanion::timelineRulerLayout));
  }
  friend bool operator==(const AppearanceConfigurationsCompanion&, const AppearanceConfigurationsCompanion&) = default;
};

struct LanguageConfiguration {
  std::int64_t id = 0;
  // An empty text is a legal value here, but NULL is not, because the member is not an optional.
  std::string language;
  static constexpr std::string_view kTypeName = "LanguageConfiguration";
  static constexpr std::string_view kTable = "language_configurations";
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &LanguageConfiguration::id),
                     recordField("language", "language", &LanguageConfiguration::language));
  }
  friend bool operator==(const LanguageConfiguration&, const LanguageConfiguration&) = default;
};

// There is no rowid member because a lone INTEGER primary key is SQLite's own alias for the rowid,
// so id already covers it.
struct LanguageConfigurationsCompanion {
  using Row = LanguageConfiguration;
  Absent<std::int64_t> id;
  Absent<std::string> language;
  static constexpr std::string_view kTypeName = "LanguageConfigurationsCompanion";
  static constexpr std::string_view kTable = "language_configurations";
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &LanguageConfigurationsCompanion::id),
                     recordField("language", "language", &LanguageConfigurationsCompanion::language));
  }
  friend bool operator==(const LanguageConfigurationsCompanion&, const LanguageConfigurationsCompanion&) = default;
};

// The one row type here without a companion, which matches its repository: that interface loads
// and has no save. Writing this table through presentColumns would first need a companion type.
struct ConversationLocationConfiguration {
  std::int64_t id = 0;
  std::string directory;
  static constexpr std::string_view kTypeName = "ConversationLocationConfiguration";
  static constexpr std::string_view kTable = "conversation_location_configurations";
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &ConversationLocationConfiguration::id),
                     recordField("directory", "directory", &ConversationLocationConfiguration::directory));
  }
  friend bool operator==(const ConversationLocationConfiguration&, const ConversationLocationConfiguration&) = default;
};

// Has the same shape as the conversation and resource location rows but is a type of its own, so
// one cannot be passed for another. Its hash also starts from a different seed, taken from
// kTypeName.
struct ProjectLocationConfiguration {
  std::int64_t id = 0;
  // A row being there does not mean that a location is set: isStoredLocation counts an empty or
  // blank text as missing.
  std::string directory;
  static constexpr std::string_view kTypeName = "ProjectLocationConfiguration";
  static constexpr std::string_view kTable = "project_location_configurations";
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &ProjectLocationConfiguration::id),
                     recordField("directory", "directory", &ProjectLocationConfiguration::directory));
  }
  friend bool operator==(const ProjectLocationConfiguration&, const ProjectLocationConfiguration&) = default;
};

// Id and directory are all there is to the row, so a companion with both set describes it
// completely.
struct ProjectLocationConfigurationsCompanion {
  using Row = ProjectLocationConfiguration;
  Absent<std::int64_t> id;
  Absent<std::string> directory;
  static constexpr std::string_view kTypeName = "ProjectLocationConfigurationsCompanion";
  static constexpr std::string_view kTable = "project_location_configurations";
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &ProjectLocationConfigurationsCompanion::id),
                     recordField("directory", "directory", &ProjectLocationConfigurationsCompanion::directory));
  }
  friend bool operator==(const ProjectLocationConfigurationsCompanion&,
                         const ProjectLocationConfigurationsCompanion&) = default;
};

struct ResourceLocationConfiguration {
  std::int64_t id = 0;
  // The root folder only. Processing, Downloads and Cache are made inside it by the defaulting
  // repository and have no columns of their own.
  std::string directory;
  static constexpr std::string_view kTypeName = "ResourceLocationConfiguration";
  static constexpr std::string_view kTable = "resource_location_configurations";
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &ResourceLocationConfiguration::id),
                     recordField("directory", "directory", &ResourceLocationConfiguration::directory));
  }
  friend bool operator==(const ResourceLocationConfiguration&, const ResourceLocationConfiguration&) = default;
};

struct ResourceLocationConfigurationsCompanion {
  using Row = ResourceLocationConfiguration;
  Absent<std::int64_t> id;
  Absent<std::string> directory;
  static constexpr std::string_view kTypeName = "ResourceLocationConfigurationsCompanion";
  static constexpr std::string_view kTable = "resource_location_configurations";
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &ResourceLocationConfigurationsCompanion::id),
                     recordField("directory", "directory", &ResourceLocationConfigurationsCompanion::directory));
  }
  friend bool operator==(const ResourceLocationConfigurationsCompanion&,
                         const ResourceLocationConfigurationsCompanion&) = default;
};

// Holds the one-off agent settings; the providers and their models are separate rows in the next
// two tables.
struct AgentConfiguration {
  std::int64_t id = 0;
  bool enabled = false;
  // An empty optional is written as NULL and loads back empty. It is not the same as an empty
  // text, which is stored and loaded as a text of length zero.
  std::optional<std::string> selectedProviderId;
  std::optional<std::string> selectedModelId;
  // Integer fields take nothing but an integer from the database: a stored real such as 3.5 goes
  // to failDecode and is not rounded.
  std::int64_t revision = 0;
  static constexpr std::string_view kTypeName = "AgentConfiguration";
  static constexpr std::string_view kTable = "agent_configurations";
  static constexpr auto fields() {
    return fieldList(recordField("id", "id", &AgentConfiguration::id),
                     recordField("enabled", "enabled", &AgentConfiguration::enabled),
                     recordField("selected_provider_id", "selectedProviderId", &AgentConfiguration::selectedProviderId),
                     recordField("selected_model_id", "selectedModelId", &AgentConfiguration::selectedModelId),
                     recordField("revision", "revision", &AgentConfiguration::revision));
  }
  friend bool operator==(const AgentConfiguration&, const AgentConfiguration&) = default;
};

struct AgentConfigurationsCompanion {
  using Row = AgentConfiguration;
  Absent<std::int64_t> id;
  Absent<bool> enabled;
  // Two layers with separate meanings: an empty outer one leaves the column out, and an outer one
  // holding an empty inner one writes NULL. Assigning std::nullopt clears the outer layer, so to
  // write NULL assign std::optional<std::string>{}.
  Absent<std::optional<std::string>> selectedProviderId;
  Absent<std::optional<std::string>> selectedModelId;
  Absent<std::int64_t> revision;
  static constexpr std::string_view kTypeName = "AgentConfigurationsCompanion";
  static constexpr std::string_view kTable = "agent_configurations";
  // The hash keeps the two layers apart as well: an absent field hashes to 0, and a present null
  // to 0 * 31 + 1 = 1.
  static constexpr auto fields() {
    return fieldList(
        recordField("id", "id", &AgentConfigurationsCompanion::id),
        recordField("enabled", "enabled", &AgentConfigurationsCompanion::enabled),
        recordField("selected_provider_id", "selectedProviderId", &AgentConfigurationsCompanion::selectedProviderId),
        recordField("selected_model_id", "selectedModelId", &AgentConfigurationsCompanion::selectedModelId),
        recordField("revision", "revision", &AgentConfigurationsCompanion::revision));
  }
  friend bool operator==(const AgentConfigurationsCompanion&, const AgentConfigurationsCompanion&) = default;
};

// The table starts with enabled, before id, and both the members and the list keep that order.
// Values are matched by position, so with id first the text would reach the boolean conversion and
// fail to decode.
struct AgentProvider {
  bool enabled = false;
  std::string id;
  std::string name;
  std::string apiType;
  std::string baseUrl;
  // NULL means that the row names no credential; it loads as an empty optional and prints as
  // "null".
  std::optional<std::string> credentialId;
  static constexpr std::string_view kTypeName = "AgentProvider";
  static constexpr std::string_view kTable = "agent_providers";
  static constexpr auto fields() {
    return fieldList(recordField("enabled", "enabled", &AgentProvider::enabled),
                     recordField("id", "id", &AgentProvider::id), recordField("name", "name", &AgentProvider::name),
                     recordField("api_type", "apiType", &AgentProvider::apiType),
                     recordField("base_url", "baseUrl", &AgentProvider::baseUrl),
                     recordField("credential_id", "credentialId", &AgentProvider::credentialId));
  }
  friend bool operator==(const AgentProvider&, const AgentProvider&) = default;
};

// Follows the row's order, enabled first, with rowid after the last real column, so presentColumns
// gives the rowid last when it is set.
struct AgentProvidersCompanion {
  using Row = AgentProvider;
  Absent<bool> enabled;
  Absent<std::string> id;
  Absent<std::string> name;
  Absent<std::string> apiType;
  Absent<std::string> baseUrl;
  // To clear a stored reference, set this to an empty inner optional; leaving it absent keeps the
  // column out of the write.
  Absent<std::optional<std::string>> credentialId;
  Absent<std::int64_t> rowid;
  static constexpr std::string_view kTypeName = "AgentProvidersCompanion";
  static constexpr std::string_view kTable = "agent_providers";
  static constexpr auto fields() {
    return fieldList(recordField("enabled", "enabled", &AgentProvidersCompanion::enabled),
                     recordField("id", "id", &AgentProvidersCompanion::id),
                     recordField("name", "name", &AgentProvidersCompanion::name),
                     recordField("api_type", "apiType", &AgentProvidersCompanion::apiType),
                     recordField("base_url", "baseUrl", &AgentProvidersCompanion::baseUrl),
                     recordField("credential_id", "credentialId", &AgentProvidersCompanion::credentialId),
                     recordField("rowid", "rowid", &AgentProvidersCompanion::rowid));
  }
  friend bool operator==(const AgentProvidersCompanion&, const AgentProvidersCompanion&) = default;
};

// Refers to its provider by id text alone. Nothing in these types checks that an AgentProvider
// with that id exists.
struct AgentModel {
  std::string providerId;
  std::string modelId;
  // Not knowing a limit and a limit of 0 stay distinct: the first is stored as NULL, the second as
  // the integer 0, and the two compare unequal.
  std::optional<std::int64_t> contextWindow;
  std::optional<std::int64_t> maxOutputTokens;
  static constexpr std::string_view kTypeName = "AgentModel";
  static constexpr std::string_view kTable = "agent_models";
  static constexpr auto fields() {
    return fieldList(recordField("provider_id", "providerId", &AgentModel::providerId),
                     recordField("model_id", "modelId", &AgentModel::modelId),
                     recordField("context_window", "contextWindow", &AgentModel::contextWindow),
                     recordField("max_output_tokens", "maxOutputTokens", &AgentModel::maxOutputTokens));
  }
  friend bool operator==(const AgentModel&, const AgentModel&) = default;
};

struct AgentModelsCompanion {
  using Row = AgentModel;
  Absent<std::string> providerId;
  Absent<std::string> modelId;
  // Three states: absent leaves the column out, a present empty value writes NULL, and a present
  // number writes that number.
  Absent<std::optional<std::int64_t>> contextWindow;
  Absent<std::optional<std::int64_t>> maxOutputTokens;
  Absent<std::int64_t> rowid;
  static constexpr std::string_view kTypeName = "AgentModelsCompanion";
  static constexpr std::string_view kTable = "agent_models";
  static constexpr auto fields() {
    return fieldList(recordField("provider_id", "providerId", &AgentModelsCompanion::providerId),
                     recordField("model_id", "modelId", &AgentModelsCompanion::modelId),
                     recordField("context_window", "contextWindow", &AgentModelsCompanion::contextWindow),
                     recordField("max_output_tokens", "maxOutputTokens", &AgentModelsCompanion::maxOutputTokens),
                     recordField("rowid", "rowid", &AgentModelsCompanion::rowid));
  }
  friend bool operator==(const AgentModelsCompanion&, const AgentModelsCompanion&) = default;
};

// Here mode comes before id, so columnList begins with "mode", "id" and value 0 is the mode.
// WorkspaceViewSettingsData::hasSavedState has no member here, because it tells whether such a row
// was found.
struct WorkspaceViewConfiguration {
  std::string mode;
  std::int64_t id = 0;
  std::optional<std::string> activeProjectId;
  bool sidebarCollapsed = false;
  // A real column also accepts a stored integer: 240 loads as 240.0. NULL loads as an empty
  // optional, which is not the same as a width of 0.
  std::optional<double> sidebarWidth;
  static constexpr std::string_view kTypeName = "WorkspaceViewConfiguration";
  static constexpr std::string_view kTable = "workspace_view_configurations";
  static constexpr auto fields() {
    return fieldList(
        recordField("mode", "mode", &WorkspaceViewConfiguration::mode),
        recordField("id", "id", &WorkspaceViewConfiguration::id),
        recordField("active_project_id", "activeProjectId", &WorkspaceViewConfiguration::activeProjectId),
        recordField("sidebar_collapsed", "sidebarCollapsed", &WorkspaceViewConfiguration::sidebarCollapsed),
        recordField("sidebar_width", "sidebarWidth", &WorkspaceViewConfiguration::sidebarWidth));
  }
  friend bool operator==(const WorkspaceViewConfiguration&, const WorkspaceViewConfiguration&) = default;
};

// Keeps mode ahead of id like its row, so the pairs from presentColumns come out in table order.
struct WorkspaceViewConfigurationsCompanion {
  using Row = WorkspaceViewConfiguration;
  Absent<std::string> mode;
  Absent<std::int64_t> id;
  Absent<std::optional<std::string>> activeProjectId;
  Absent<bool> sidebarCollapsed;
  Absent<std::optional<double>> sidebarWidth;
  static constexpr std::string_view kTypeName = "WorkspaceViewConfigurationsCompanion";
  static constexpr std::string_view kTable = "workspace_view_configurations";
  static constexpr auto fields() {
    return fieldList(
        recordField("mode", "mode", &WorkspaceViewConfigurationsCompanion::mode),
        recordField("id", "id", &WorkspaceViewConfigurationsCompanion::id),
        recordField("active_project_id", "activeProjectId", &WorkspaceViewConfigurationsCompanion::activeProjectId),
        recordField("sidebar_collapsed", "sidebarCollapsed", &WorkspaceViewConfigurationsCompanion::sidebarCollapsed),
        recordField("sidebar_width", "sidebarWidth", &WorkspaceViewConfigurationsCompanion::sidebarWidth));
  }
  friend bool operator==(const WorkspaceViewConfigurationsCompanion&,
                         const WorkspaceViewConfigurationsCompanion&) = default;
};

// Identified by the project's id text instead of a numeric id, which is why its companion carries
// a rowid.
struct ProjectViewConfiguration {
  std::string projectId;
  bool propertiesOpen = false;
  // The two sizes are independent: either can be NULL while the other holds a number.
  std::optional<double> timelineHeight;
  std::optional<double> mediaWidth;
  static constexpr std::string_view kTypeName = "ProjectViewConfiguration";
  static constexpr std::string_view kTable = "project_view_configurations";
  static constexpr auto fields() {
    return fieldList(recordField("project_id", "projectId", &ProjectViewConfiguration::projectId),
                     recordField("properties_open", "propertiesOpen", &ProjectViewConfiguration::propertiesOpen),
                     recordField("timeline_height", "timelineHeight", &ProjectViewConfiguration::timelineHeight),
                     recordField("media_width", "mediaWidth", &ProjectViewConfiguration::mediaWidth));
  }
  friend bool operator==(const ProjectViewConfiguration&, const ProjectViewConfiguration&) = default;
};

struct ProjectViewConfigurationsCompanion {
  using Row = ProjectViewConfiguration;
  Absent<std::string> projectId;
  Absent<bool> propertiesOpen;
  // Absent and present-but-null differ here too. Resetting a remembered height takes a present
  // empty value; an absent one would not appear in the write at all.
  Absent<std::optional<double>> timelineHeight;
  Absent<std::optional<double>> mediaWidth;
  Absent<std::int64_t> rowid;
  static constexpr std::string_view kTypeName = "ProjectViewConfigurationsCompanion";
  static constexpr std::string_view kTable = "project_view_configurations";
  static constexpr auto fields() {
    return fieldList(
        recordField("project_id", "projectId", &ProjectViewConfigurationsCompanion::projectId),
        recordField("properties_open", "propertiesOpen", &ProjectViewConfigurationsCompanion::propertiesOpen),
        recordField("timeline_height", "timelineHeight", &ProjectViewConfigurationsCompanion::timelineHeight),
        recordField("media_width", "mediaWidth", &ProjectViewConfigurationsCompanion::mediaWidth),
        recordField("rowid", "rowid", &ProjectViewConfigurationsCompanion::rowid));
  }
  friend bool operator==(const ProjectViewConfigurationsCompanion&,
                         const ProjectViewConfigurationsCompanion&) = default;
};

// One row describes one sequence within a timeline, so a timeline with three remembered sequences
// has three rows, which the repository gathers into a TimelineViewState.
struct TimelineViewConfiguration {
  std::string projectId;
  std::string timelineId;
  std::string sequenceId;
  // Nothing in this type stops two rows of a timeline from both being active. Keeping the mark
  // single is up to the repository's save, which clears and sets it in one transaction.
  bool active = false;
  std::int64_t playheadTick = 0;
  // The whole tick is an integer column with the fraction kept apart as a real. A double cannot
  // hold every integer beyond 2^53, so a single real column could lose ticks at large positions.
  std::int64_t baseTick = 0;
  double fractionalTick = 0;
  // The 0 is just the value before loading, which rowFromValues overwrites. It is not the default
  // zoom: a fresh TimelineSequenceViewState uses TimelineCamera::kDefaultPixelsPerTick.
  double pixelsPerTick = 0;
  double verticalOffset = 0;
  static constexpr std::string_view kTypeName = "TimelineViewConfiguration";
  static constexpr std::string_view kTable = "timeline_view_configurations";
  // Values 6, 7 and 8 are all reals, and 4 and 5 are both integers, so a mix-up within either
  // group would load without an error and show only as a wrong view.
  static constexpr auto fields() {
    return fieldList(recordField("project_id", "projectId", &TimelineViewConfiguration::projectId),
                     recordField("timeline_id", "timelineId", &TimelineViewConfiguration::timelineId),
                     recordField("sequence_id", "sequenceId", &TimelineViewConfiguration::sequenceId),
                     recordField("active", "active", &TimelineViewConfiguration::active),
                     recordField("playhead_tick", "playheadTick", &TimelineViewConfiguration::playheadTick),
                     recordField("base_tick", "baseTick", &TimelineViewConfiguration::baseTick),
                     recordField("fractional_tick", "fractionalTick", &TimelineViewConfiguration::fractionalTick),
                     recordField("pixels_per_tick", "pixelsPerTick", &TimelineViewConfiguration::pixelsPerTick),
                     recordField("vertical_offset", "verticalOffset", &TimelineViewConfiguration::verticalOffset));
  }
  // The reals are compared exactly, with no tolerance, so rows that differ in the last bit of a
  // zoom are different. 0.0 and -0.0 are equal and also hash alike.
  friend bool operator==(const TimelineViewConfiguration&, const TimelineViewConfiguration&) = default;
};

// A companion with just active set to false gives the single pair ("active", 0), enough to clear
// the mark while the playhead and camera columns stay out of the statement.
struct TimelineViewConfigurationsCompanion {
  using Row = TimelineViewConfiguration;
  Absent<std::string> projectId;
  Absent<std::string> timelineId;
  Absent<std::string> sequenceId;
  Absent<bool> active;
  Absent<std::int64_t> playheadTick;
  Absent<std::int64_t> baseTick;
  Absent<double> fractionalTick;
  Absent<double> pixelsPerTick;
  Absent<double> verticalOffset;
  Absent<std::int64_t> rowid;
  static constexpr std::string_view kTypeName = "TimelineViewConfigurationsCompanion";
  static constexpr std::string_view kTable = "timeline_view_configurations";
  static constexpr auto fields() {
    return fieldList(
        recordField("project_id", "projectId", &TimelineViewConfigurationsCompanion::projectId),
        recordField("timeline_id", "timelineId", &TimelineViewConfigurationsCompanion::timelineId),
        recordField("sequence_id", "sequenceId", &TimelineViewConfigurationsCompanion::sequenceId),
        recordField("active", "active", &TimelineViewConfigurationsCompanion::active),
        recordField("playhead_tick", "playheadTick", &TimelineViewConfigurationsCompanion::playheadTick),
        recordField("base_tick", "baseTick", &TimelineViewConfigurationsCompanion::baseTick),
        recordField("fractional_tick", "fractionalTick", &TimelineViewConfigurationsCompanion::fractionalTick),
        recordField("pixels_per_tick", "pixelsPerTick", &TimelineViewConfigurationsCompanion::pixelsPerTick),
        recordField("vertical_offset", "verticalOffset", &TimelineViewConfigurationsCompanion::verticalOffset),
        recordField("rowid", "rowid", &TimelineViewConfigurationsCompanion::rowid));
  }
  // Equal companions have the same fields absent: an absent playheadTick is not equal to one that
  // is present and 0.
  friend bool operator==(const TimelineViewConfigurationsCompanion&,
                         const TimelineViewConfigurationsCompanion&) = default;
};

}  // namespace velmor::persistence
