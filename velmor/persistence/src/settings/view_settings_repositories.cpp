/*
 * Keeps the view state of the workspace, of each project and of each timeline sequence in the
 * database, and gives the value types their text and hash. The workspace has a single row with id
 * 0, projects are found by project id, and a timeline has one row per sequence. Loading without a
 * row gives default values. Saving a sequence also makes it the active one of its timeline, in a
 * single transaction, and the timeline load reads that flag back.
 */
#include <velmor/persistence/settings/view_settings_repositories.hpp>

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace velmor::persistence {

namespace {

// An absent value prints as the bare word null, so the text alone does not tell it from a string
// that reads "null".
std::string optionalText(const std::optional<std::string>& value) { return value ? *value : "null"; }
std::string optionalReal(const std::optional<double>& value) { return value ? fmt::format("{}", *value) : "null"; }

std::string cameraText(const TimelineCamera& camera) {
  return fmt::format("TimelineCamera(baseTick: {}, fractionalTick: {}, pixelsPerTick: {}, verticalOffset: {})",
                     camera.baseTick(), camera.fractionalTick(), camera.pixelsPerTick(), camera.verticalOffset());
}

// Hashes one value and mixes it into the seed. The order of the calls affects the result, so equal
// values must be combined in the same order, as the hash methods here do with their fields.
template <class T>
void combine(std::size_t& seed, const T& value) {
  detail::hashCombine(seed, detail::hashValue(value));
}

// Takes in the same four camera values that cameraText prints, starting from a zero seed because
// it is only ever mixed into another hash.
std::size_t cameraHash(const TimelineCamera& camera) {
  std::size_t seed = 0;
  combine(seed, camera.baseTick());
  combine(seed, camera.fractionalTick());
  combine(seed, camera.pixelsPerTick());
  combine(seed, camera.verticalOffset());
  return seed;
}

}  // namespace

std::string WorkspaceViewSettingsData::toString() const {
  return fmt::format(
      "WorkspaceViewSettingsData(hasSavedState: {}, mode: WorkspaceMode.{}, activeProjectId: {}, sidebarCollapsed: "
      "{}, sidebarWidth: {})",
      hasSavedState, settings::enumName(mode), optionalText(activeProjectId), sidebarCollapsed,
      optionalReal(sidebarWidth));
}

std::size_t WorkspaceViewSettingsData::hash() const noexcept {
  // Starting from the type's name gives two types with the same field values different seeds.
  std::size_t seed = std::hash<std::string_view>{}("WorkspaceViewSettingsData");
  combine(seed, hasSavedState);
  // The enum goes in as its integer value.
  combine(seed, static_cast<std::int64_t>(mode));
  combine(seed, activeProjectId);
  combine(seed, sidebarCollapsed);
  combine(seed, sidebarWidth);
  return seed;
}

std::string ProjectViewSettingsData::toString() const {
  return fmt::format("ProjectViewSettingsData(propertiesOpen: {}, timelineHeight: {}, mediaWidth: {})", propertiesOpen,
                     optionalReal(timelineHeight), optionalReal(mediaWidth));
}

std::size_t ProjectViewSettingsData::hash() const noexcept {
  std::size_t seed = std::hash<std::string_view>{}("ProjectViewSettingsData");
  combine(seed, propertiesOpen);
  combine(seed, timelineHeight);
  combine(seed, mediaWidth);
  return seed;
}

std::string TimelineSequenceViewState::toString() const {
  return fmt::format("TimelineSequenceViewState(playheadTick: {}, camera: {})", playheadTick, cameraText(camera));
}

std::size_t TimelineSequenceViewState::hash() const noexcept {
  std::size_t seed = std::hash<std::string_view>{}("TimelineSequenceViewState");
  combine(seed, playheadTick);
  detail::hashCombine(seed, cameraHash(camera));
  return seed;
}

std::string TimelineViewState::toString() const {
  std::string map = "{";
  for (const auto& [id, state] : sequences) {
    // A size above 1 means an entry already follows the opening brace, so two entries give "{a: …,
    // b: …}" and none gives "{}".
    if (map.size() > 1) map += ", ";
    map += id.value() + ": " + state.toString();
  }
  map += "}";
  return fmt::format("TimelineViewState(activeSequenceId: {}, sequences: {})",
                     activeSequenceId ? activeSequenceId->value() : "null", map);
}

std::size_t TimelineViewState::hash() const noexcept {
  std::size_t seed = std::hash<std::string_view>{}("TimelineViewState");
  // With no active sequence a 0 is mixed in, so the seed still takes a step for this field.
  detail::hashCombine(seed, activeSequenceId ? activeSequenceId->hash() : 0);
  for (const auto& [id, state] : sequences) {
    detail::hashCombine(seed, id.hash());
    detail::hashCombine(seed, state.hash());
  }
  return seed;
}

// ---- workspace ----

async::Task<WorkspaceViewSettingsData> DatabaseWorkspaceViewSettingsRepository::load() {
  auto row = co_await database_.workspaceViewConfigurations().selectSingle(std::string("\"id\" = 0"), {});
  // The default data stands for "nothing saved yet"; a row that was read sets hasSavedState to
  // true below, so callers can tell the two apart.
  if (!row) co_return WorkspaceViewSettingsData{};
  auto mode = settings::enumFromName<WorkspaceMode>(row->mode);
  // An unknown mode name is an error here, unlike the appearance and language settings, which fall
  // back to a default.
  if (!mode) throw std::invalid_argument("No WorkspaceMode named \"" + row->mode + "\"");
  co_return WorkspaceViewSettingsData{true, *mode, row->activeProjectId, row->sidebarCollapsed, row->sidebarWidth};
}

async::Task<void> DatabaseWorkspaceViewSettingsRepository::save(WorkspaceViewSettingsData value) {
  WorkspaceViewConfigurationsCompanion row;
  // The mode is stored by name, so reordering the enum does not change the meaning of saved rows,
  // but renaming a value makes load throw on them.
  row.mode = std::string(settings::enumName(value.mode));
  row.id = 0;
  row.activeProjectId = value.activeProjectId;
  row.sidebarCollapsed = value.sidebarCollapsed;
  row.sidebarWidth = value.sidebarWidth;
  co_await database_.workspaceViewConfigurations().insertOnConflictUpdate(row);
}

// ---- project ----

async::Task<ProjectViewSettingsData> DatabaseProjectViewSettingsRepository::load(std::string projectId) {
  // The arguments are built apart: g++ 12 refuses an initializer list inside a co_await.
  SqlArgs args{SqlValue(std::move(projectId))};
  // The project id is bound as a parameter and is not part of the SQL text, so quotes in it need
  // no escaping.
  auto row = co_await database_.projectViewConfigurations().selectSingle("\"project_id\" = ?", std::move(args));
  if (!row) co_return ProjectViewSettingsData{};
  co_return ProjectViewSettingsData{row->propertiesOpen, row->timelineHeight, row->mediaWidth};
}

async::Task<void> DatabaseProjectViewSettingsRepository::save(std::string projectId, ProjectViewSettingsData value) {
  ProjectViewConfigurationsCompanion row;
  row.projectId = std::move(projectId);
  row.propertiesOpen = value.propertiesOpen;
  row.timelineHeight = value.timelineHeight;
  row.mediaWidth = value.mediaWidth;
  co_await database_.projectViewConfigurations().insertOnConflictUpdate(row);
}

// ---- timeline ----

async::Task<TimelineViewState> DatabaseTimelineViewSettingsRepository::load(std::string projectId,
                                                                            std::string timelineId) {
  // The order of the arguments must match the two question marks in the condition: project first,
  // then timeline.
  SqlArgs args{SqlValue(std::move(projectId)), SqlValue(std::move(timelineId))};
  auto rows = co_await database_.timelineViewConfigurations().select("\"project_id\" = ? AND \"timeline_id\" = ?",
                                                                     std::move(args));
  TimelineViewState state;
  for (const TimelineViewConfiguration& row : rows) {
    SequenceId id(row.sequenceId);
    // If several rows were marked active, the first one returned would win. The id is copied here
    // because the insert below moves it.
    if (row.active && !state.activeSequenceId) state.activeSequenceId = id;
    // The constructor takes pixelsPerTick before fractionalTick, which is not the order cameraText
    // prints them in.
    TimelineCamera camera(row.baseTick, row.pixelsPerTick, row.fractionalTick, row.verticalOffset);
    state.sequences.insert_or_assign(std::move(id), TimelineSequenceViewState{row.playheadTick, camera});
  }
  co_return state;
}

async::Task<void> DatabaseTimelineViewSettingsRepository::save(std::string projectId, std::string timelineId,
                                                               SequenceId sequenceId, TimelineSequenceViewState state) {
  TimelineViewConfigurationsCompanion row;
  // Both ids are copied into the row, because the transaction needs them again for its condition
  // and takes the originals by move.
  row.projectId = projectId;
  row.timelineId = timelineId;
  row.sequenceId = sequenceId.value();
  // Saving a sequence's view is also what selects it; there is no separate call to change the
  // active sequence.
  row.active = true;
  row.playheadTick = state.playheadTick;
  row.baseTick = state.camera.baseTick();
  row.fractionalTick = state.camera.fractionalTick();
  row.pixelsPerTick = state.camera.pixelsPerTick();
  row.verticalOffset = state.camera.verticalOffset();
  // The lambda owns the row and the ids, so it needs nothing from this coroutine's parameters when
  // it runs.
  auto call = database_.transaction([row = std::move(row), projectId = std::move(projectId),
                                     timelineId = std::move(timelineId)](const sqlite::Database& db) {
    TimelineViewConfigurationsCompanion inactive;
    inactive.active = false;
    // Clears the flag on all rows of the timeline before the saved row sets it again, which leaves
    // exactly one active. If A was active and B is saved, A becomes false and B true. In the
    // reverse order B would be cleared too. Only the active column is set, so the other sequences
    // keep their positions and cameras.
    tables::updateRows(db, inactive, "\"project_id\" = ? AND \"timeline_id\" = ?", {projectId, timelineId});
    tables::upsertRow(db, row);
  });
  co_await call;
}

}  // namespace velmor::persistence
