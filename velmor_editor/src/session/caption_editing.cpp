// Caption reads, the edit of one caption's text, style and interval, and the publication every
// caption edit ends in.
#include <algorithm>
#include <string_view>

#include "../commands/text.hpp"
#include "caption_kinds.hpp"
#include "caption_support.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

using detail::hasPayloadType;
using detail::kCaptionRoleType;
using detail::kCaptionType;
using detail::reject;
using timeline::ElementHandle;
using timeline::ElementId;
using timeline::ElementRecord;
using timeline::TimelineClock;
using timeline::TimelineQuery;
using timeline::layout::LayoutBodyId;

// Both directions of the body-to-element mapping, resolveCaptionComponent and captionComponentFor,
// filter on this kind, so a body they should agree on has to carry exactly this string.
constexpr std::string_view kCueKind = "caption-cue";

// The published components; every caption read walks the published layout.
timeline::layout::TimelineLayoutComponentsRef publishedComponents(EditorSession& session, const SequenceId& sequence) {
  // Throws rather than returning null, so callers can dereference the result without a check.
  // captionComponentFor reads currentComponents() itself because it answers a missing layout with
  // nullopt.
  timeline::layout::TimelineLayoutComponentsRef components = session.layout(sequence).currentComponents();
  if (!components) throw timeline::StateFailure("Sequence has no published layout");
  return components;
}

Json cueTime(std::int64_t ticks) { return CommandTime(ticks, TimelineClock::ticksPerSecond).toJson(); }

}  // namespace

namespace detail {

// An element without a payload is never a match; the test comes first because payloadRef() is
// dereferenced right after it.
bool hasPayloadType(const EditorSession& session, const ElementRecord& record, std::string_view type) {
  return record.payloadRef() && EditorCaptionEditing::payloadTypeIs(session, record.payloadRef()->value(), type);
}

// Counts UTF-16 code units without converting the text. Continuation bytes add nothing, a lead
// byte adds one and a four-byte lead adds a second: "aé😀b" is 8 bytes and gives 1 + 1 + 2 + 1 = 5.
// The input is taken to be well-formed UTF-8; nothing here validates it.
std::int64_t utf16Length(std::string_view text) noexcept {
  std::int64_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a lead byte or ASCII
    if (byte >= 0xF0) ++units;           // four bytes: a surrogate pair
  }
  return units;
}

// Turns a UTF-16 position into a byte offset, or nullopt when no character boundary lies there. In
// "aé😀b" position 4 gives byte 7 and position 5 gives the end, 8. Position 3 falls between the two
// halves of the surrogate pair and gives nullopt, as do negative positions and those past the end.
std::optional<std::size_t> utf8OffsetOfUtf16(std::string_view text, std::int64_t units) noexcept {
  if (units < 0) return std::nullopt;
  std::int64_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    // Tested before this character's units are added, so the answer is the byte where the
    // character starts, never one inside it.
    if (at == units) return i;
    at += byte >= 0xF0 ? 2 : 1;
    // The count jumped over the target, which takes a two-unit character: the position splits a
    // surrogate pair and has no byte offset.
    if (at > units) return std::nullopt;
  }
  // The loop returns at character starts, so the position just after the last character is matched
  // here. This also makes position 0 of an empty text valid.
  if (at == units) return text.size();
  return std::nullopt;
}

// Byte offsets at which code points begin, in ascending order. The end of the text is not
// included, so an empty text gives an empty list and the size equals the number of code points.
std::vector<std::size_t> codePointOffsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  return offsets;
}

// Strips space, tab, CR and LF only; other Unicode spaces stay. A text made up of nothing else
// becomes empty.
std::string trimmedStart(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::string trimmedEnd(std::string_view text) {
  const auto last = text.find_last_not_of(" \t\r\n");
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

}  // namespace detail

// Reads.

const std::string* EditorSession::CaptionKinds::typeOf(const EditorSession& session, const std::string& payloadId) {
  if (!session.heldPayloadTypes_.empty()) {
    if (const auto it = session.heldPayloadTypes_.find(payloadId); it != session.heldPayloadTypes_.end()) {
      return &it->second;
    }
  }
  const auto it = session.documentTypes_.find(payloadId);
  return it != session.documentTypes_.end() ? &it->second : nullptr;
}

// Attaches the reader to the sequence's cache of element kinds, one entry per element slot. The
// cache holds for one timeline version and one payload-put count; when either differs, the stamp
// is raised, which outdates every entry at once without clearing the table.
EditorSession::CaptionKinds::Reader::Reader(EditorSession& session, const SequenceId& sequence,
                                            const TimelineQuery& query)
    : session_(session) {
  // Held types can change what a payload id resolves to without either cache key showing it, so
  // the reader then works without a table and is() classifies directly.
  if (!session.heldPayloadTypes_.empty()) return;
  if (!session.captionKinds_) session.captionKinds_ = std::make_unique<CaptionKinds>();
  Table& table = session.captionKinds_->tables[sequence];
  const timeline::TimelineVersion& version = query.version();
  // The version is held weakly, so the cache does not keep an old timeline alive. If that version
  // is gone, lock() gives null, which differs from the live one and starts a new stamp.
  if (table.version.lock().get() != &version || table.payloadPuts != session.payloadPuts_) {
    table.version = version.weak_from_this();
    table.payloadPuts = session.payloadPuts_;
    // Stamps use the 30 bits above the kind; at the last one every entry goes back to 0.
    if (++table.stamp == (std::uint32_t{1} << 30)) {
      std::ranges::fill(table.entries, 0);
      table.stamp = 1;
    }
  }
  // The table only grows. New slots are 0, and since a stamp in use is at least 1, a zero entry
  // reads as not yet classified.
  const auto slots = static_cast<std::size_t>(version.roots().elements.slotCount());
  if (table.entries.size() < slots) table.entries.resize(slots, 0);
  table_ = &table;
}

// Answers from the slot's cached entry and classifies the record on the first question under the
// current stamp. The low two bits hold the kind and the rest the stamp: with stamp 5, an entry is
// 20 plus the kind. Kind must therefore keep fitting in two bits.
bool EditorSession::CaptionKinds::Reader::is(ElementHandle element, const ElementRecord& record, Kind kind) {
  const auto slot = static_cast<std::size_t>(element.slot());
  // Without a table, or with a slot outside it, the answer is computed and not stored.
  if (table_ == nullptr || element.slot() < 0 || slot >= table_->entries.size()) return kindOf(record) == kind;
  std::uint32_t& entry = table_->entries[slot];
  if (entry >> 2 != table_->stamp) entry = table_->stamp << 2 | static_cast<std::uint32_t>(kindOf(record));
  return static_cast<Kind>(entry & 3) == kind;
}

// A missing payload, an unknown payload id and any other type all count as none, so callers need
// no separate check before asking.
EditorSession::CaptionKinds::Kind EditorSession::CaptionKinds::Reader::kindOf(const ElementRecord& record) const {
  if (!record.payloadRef()) return Kind::none;
  const std::string* type = typeOf(session_, record.payloadRef()->value());
  if (type == nullptr) return Kind::none;
  if (*type == kCaptionType) return Kind::caption;
  return *type == kCaptionRoleType ? Kind::captionRole : Kind::none;
}

bool EditorCaptionEditing::payloadTypeIs(const EditorSession& session, const std::string& payloadId,
                                         std::string_view type) {
  const std::string* found = EditorSession::CaptionKinds::typeOf(session, payloadId);
  return found != nullptr && *found == type;
}

// Finds the caption by id and parses its payload. An unknown id and an element that is not a
// caption are rejected alike, so code that calls this first may dereference a later lookup of the
// same id.
EditorCaption EditorCaptionEditing::caption(const SequenceId& sequence, const std::string& captionId) const {
  session_.checkOpen(sequence);
  const timeline::TimelineVersionRef version = session_.saveSession_.timeline(sequence).current();
  const TimelineQuery& query = version->sharedQuery();
  const std::optional<ElementHandle> handle = detail::elementNamed(query, captionId);
  if (!handle || !hasPayloadType(session_, query.element(*handle), kCaptionType)) {
    reject("missingCaption", "Caption clip does not exist");
  }
  return EditorCaption::fromPayload(*session_.payloadFor(query.element(*handle).payloadRef()->value()));
}

// Finds a caption track by walking the bodies of the published scene, so the first match in scene
// order wins. Without a language that is the first caption role of any kind; with one, the
// payload's "language" must be a string equal to it, compared exactly and with case.
std::optional<ElementHandle> EditorCaptionEditing::captionRole(const SequenceId& sequence,
                                                               const std::optional<std::string>& language) const {
  const auto components = publishedComponents(session_, sequence);
  const timeline::TimelineVersionRef version = session_.saveSession_.timeline(sequence).current();
  const TimelineQuery& query = version->sharedQuery();
  EditorSession::CaptionKinds::Reader kinds(session_, sequence, query);
  for (const LayoutBodyId& body : components->sceneProjection().scene().bodyIds()) {
    const ElementHandle source = body.source();
    // The scene comes from the published layout and the query from the current timeline version. A
    // body can name an element this version lacks, so liveness is checked before element() is
    // called.
    if (!query.isLive(source) || !query.ownerOf(source)) continue;
    const ElementRecord& record = query.element(source);
    if (!kinds.is(source, record, EditorSession::CaptionKinds::Kind::captionRole)) continue;
    if (!language) return source;
    const project::Json& data = session_.payloadFor(record.payloadRef()->value())->data().value();
    const auto found = data.find("language");
    if (found != data.end() && found->is_string() && found->get<std::string>() == *language) return source;
  }
  return std::nullopt;
}

// Maps a cue body to its caption element. The body names the track as its source, and its ordinal
// counts captions in storyline order, skipping other members: in gap, caption, gap, caption,
// ordinal 1 is the fourth member. The count must match the one in captionComponentFor, its
// inverse.
std::optional<ElementHandle> EditorCaptionEditing::resolveCaptionComponent(const SequenceId& sequence,
                                                                           const LayoutBodyId& body) const {
  if (body.kind() != kCueKind || body.ordinal() < 0) return std::nullopt;
  const timeline::TimelineVersionRef version = session_.saveSession_.timeline(sequence).current();
  const TimelineQuery& query = version->sharedQuery();
  if (!query.isLive(body.source()) || !query.ownerOf(body.source())) return std::nullopt;
  const std::optional<timeline::StorylineHandle> cues = query.element(body.source()).containerStoryline();
  if (!cues) return std::nullopt;
  EditorSession::CaptionKinds::Reader kinds(session_, sequence, query);
  std::int64_t ordinal = 0;
  for (const ElementHandle member : query.storylineElements(*cues)) {
    if (!kinds.is(member, query.element(member), EditorSession::CaptionKinds::Kind::caption)) continue;
    if (ordinal == body.ordinal()) return member;
    ++ordinal;
  }
  return std::nullopt;
}

// The inverse of resolveCaptionComponent: finds the cue body that stands for a caption element. It
// searches the component bodies of expanded owners only, so a caption whose track is not expanded
// gives nullopt.
std::optional<LayoutBodyId> EditorCaptionEditing::captionComponentFor(const SequenceId& sequence,
                                                                      ElementHandle element) const {
  const timeline::layout::TimelineLayoutComponentsRef components = session_.layout(sequence).currentComponents();
  if (!components) return std::nullopt;
  const timeline::TimelineVersionRef version = session_.saveSession_.timeline(sequence).current();
  const TimelineQuery& query = version->sharedQuery();
  EditorSession::CaptionKinds::Reader kinds(session_, sequence, query);
  // The element's ordinal among the captions of a track (-1 when it is none of them), counted once
  // per track rather than once per body.
  const auto ordinalIn = [&](ElementHandle track) -> std::int64_t {
    if (!query.isLive(track) || !query.ownerOf(track)) return -1;
    const std::optional<timeline::StorylineHandle> cues = query.element(track).containerStoryline();
    if (!cues) return -1;
    std::int64_t ordinal = 0;
    for (const ElementHandle member : query.storylineElements(*cues)) {
      if (!kinds.is(member, query.element(member), EditorSession::CaptionKinds::Kind::caption)) continue;
      if (member == element) return ordinal;
      ++ordinal;
    }
    return -1;
  };
  std::optional<ElementHandle> counted;
  std::int64_t ordinal = -1;
  for (const LayoutBodyId& owner : components->expandedOwners()) {
    for (const LayoutBodyId& body : components->componentBodies(owner)) {
      if (body.kind() != kCueKind || body.ordinal() < 0) continue;
      // Consecutive bodies of one track reuse the ordinal already counted, so the storyline is not
      // walked again for each cue.
      if (counted != body.source()) {
        counted = body.source();
        ordinal = ordinalIn(body.source());
      }
      // An ordinal of -1 cannot match here, because bodies with negative ordinals were skipped
      // above.
      if (ordinal == body.ordinal()) return body;
    }
  }
  return std::nullopt;
}

Json EditorCaptionEditing::queryCaption(const SequenceId& sequence, const std::string& captionId) const {
  const EditorCaption found = caption(sequence, captionId);
  const timeline::TimelineVersionRef version = session_.saveSession_.timeline(sequence).current();
  const TimelineQuery& query = version->sharedQuery();
  // Safe to dereference: caption() above has already rejected an id that names no caption.
  const ElementHandle handle = *query.elementById(ElementId(captionId));
  Json answer = Json::object();
  answer["captionId"] = captionId;
  const Json fields = found.toJson();
  // The payload's fields are copied in before the timing keys, so if a field shared a name with
  // "start", "duration" or "timeDomain", the timeline's value would stand.
  for (const auto& [key, value] : fields.items()) answer[key] = value;
  answer["start"] = EditorPropertyCommands::commandTime(query.absoluteStart(handle)).toJson();
  answer["duration"] = EditorPropertyCommands::commandTime(query.element(handle).duration()).toJson();
  answer["timeDomain"] = "sequence";
  return answer;
}

// Has two answers. Without a role id it lists the caption tracks with their cue counts; with one
// it returns a page of that track's cues in time order. Both need a published layout, since the
// tracks are gathered from its scene.
Json EditorCaptionEditing::listCaptions(const SequenceId& sequence, const ListCaptions& command) const {
  session_.checkOpen(sequence);
  if (command.offset() < 0 || command.limit() < 1 || command.limit() > 100) {
    reject("invalidArguments", "Invalid caption page");
  }
  const auto components = publishedComponents(session_, sequence);
  const timeline::TimelineVersionRef version = session_.saveSession_.timeline(sequence).current();
  const TimelineQuery& query = version->sharedQuery();
  using Kind = EditorSession::CaptionKinds::Kind;
  EditorSession::CaptionKinds::Reader kinds(session_, sequence, query);
  std::vector<ElementHandle> roles;
  for (const LayoutBodyId& body : components->sceneProjection().scene().bodyIds()) {
    const ElementHandle source = body.source();
    // One track can be the source of several bodies; without this it would be listed once per
    // body.
    if (std::ranges::find(roles, source) != roles.end()) continue;
    if (!query.isLive(source) || !query.ownerOf(source)) continue;
    if (kinds.is(source, query.element(source), Kind::captionRole)) roles.push_back(source);
  }

  Json answer = Json::object();
  answer["saveState"] = session_.saveState();
  answer["timeDomain"] = "sequence";
  // Visits the captions of a track in storyline order and passes over gaps and other members. A
  // role without a container storyline simply has none, so its count is 0.
  const auto captionsOf = [&](const ElementRecord& role, auto&& each) {
    if (!role.containerStoryline()) return;
    for (const ElementHandle member : query.storylineElements(*role.containerStoryline())) {
      const ElementRecord& record = query.element(member);
      if (kinds.is(member, record, Kind::caption)) each(record);
    }
  };

  if (!command.roleId()) {
    Json tracks = Json::array();
    for (const ElementHandle role : roles) {
      const ElementRecord& record = query.element(role);
      const project::Json& data = session_.payloadFor(record.payloadRef()->value())->data().value();
      std::int64_t count = 0;
      captionsOf(record, [&](const ElementRecord&) { ++count; });
      tracks.push_back(Json{{"roleId", record.id().value()},
                            {"name", data.value("name", Json())},
                            {"language", data.value("language", Json())},
                            {"cueCount", count}});
    }
    answer["tracks"] = std::move(tracks);
    return answer;
  }

  // Searches the roles gathered from the scene, so the id of an element that exists but is not a
  // caption track there is rejected too.
  const auto role = std::ranges::find_if(
      roles, [&](ElementHandle handle) { return query.element(handle).id().value() == *command.roleId(); });
  if (role == roles.end()) {
    reject("missingCaptionRole",
           "Target caption role does not exist. Call caption_list with only workspaceId (omit roleId) to list valid "
           "track IDs.");
  }
  const ElementRecord& roleRecord = query.element(*role);
  const std::int64_t roleStart = query.absoluteStart(*role);
  struct Cue {
    std::int64_t start;
    const ElementRecord* record;
  };
  std::vector<Cue> cues;
  captionsOf(roleRecord, [&](const ElementRecord& record) {
    // A cue's offset is relative to its track, so the track's absolute start is added to get
    // sequence time. The record pointers stay valid because `version` is held for the whole call.
    cues.push_back({checked::add_or_throw(roleStart, record.parallelOffset(),
                                          [] { throw timeline::RangeFailure("caption start is outside 64 bits"); }),
                    &record});
  });
  const auto total = static_cast<std::int64_t>(cues.size());
  // Clamping the offset first keeps the iterators in range and the sum with the limit from
  // overflowing. With 25 cues and limit 10, offset 20 gives the range 20 to 25 and offset 40 gives
  // 25 to 25, an empty page.
  const std::int64_t first = std::min(command.offset(), total);
  const std::int64_t last = std::min(total, first + command.limit());
  // Only the page is put in order: the cues before it are selected, not sorted.
  const auto before = [](const Cue& a, const Cue& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.record->id().value() < b.record->id().value();
  };
  std::nth_element(cues.begin(), cues.begin() + first, cues.end(), before);
  std::partial_sort(cues.begin() + first, cues.begin() + last, cues.end(), before);

  Json page = Json::array();
  for (auto it = cues.begin() + first; it != cues.begin() + last; ++it) {
    const ElementRecord& record = *it->record;
    const EditorCaption content = EditorCaption::fromPayload(*session_.payloadFor(record.payloadRef()->value()));
    page.push_back(Json{{"captionId", record.id().value()},
                        {"text", content.text()},
                        {"start", cueTime(it->start)},
                        {"duration", cueTime(record.duration())}});
  }
  answer["roleId"] = roleRecord.id().value();
  answer["total"] = total;
  answer["offset"] = command.offset();
  // Null tells the caller there is no further page. With 25 cues and limit 10, offset 0 answers 10
  // and offset 20 answers null.
  answer["nextOffset"] = last < total ? Json(last) : Json();
  answer["cues"] = std::move(page);
  return answer;
}

// Text, style and interval.

void EditorCaptionEditing::setCaption(const SequenceId& sequence, const SetCaption& command) {
  Json context = diagnosticContextFor(command);
  context["entryPoint"] = "property";
  runEdit(session_, "setCaption", sequence, [&] { setCaptionNow(sequence, command); }, context);
}

// Works in three stages: merge the given fields into the current caption, turn the times into an
// offset within the track and a duration, then publish the payload and the timeline change
// together. Rejections in the first two stages happen before anything is written, and an edit that
// changes nothing publishes nothing.
void EditorCaptionEditing::setCaptionNow(const SequenceId& sequence, const SetCaption& command) {
  const EditorCaption current = caption(sequence, command.captionId());
  if (command.expectedVersion() && *command.expectedVersion() != session_.version()) {
    reject("staleVersion", "Edit context changed");
  }
  const SetCaptionFields& fields = command.fields();
  const EditorCaptionStyle& style = current.style();
  std::optional<EditorCaption> next;
  try {
    // Fields that were not given keep their current value. EditorCaption's constructor checks the
    // merged result, and its WireArgumentError is recorded and turned into the edit's own
    // rejection.
    next.emplace(fields.text.value_or(current.text()), fields.fontSize.value_or(current.fontSize()),
                 EditorCaptionStyle{.color = fields.color.value_or(style.color),
                                    .strokeColor = fields.strokeColor.value_or(style.strokeColor),
                                    .strokeWidth = fields.strokeWidth.value_or(style.strokeWidth),
                                    .positionY = fields.positionY.value_or(style.positionY)});
  } catch (const native_bridge::WireArgumentError&) {
    reportEditFailure(session_, std::current_exception());
    reject("invalidArguments", "Invalid caption text or style");
  }

  EditorTimelineAccess access = session_.timeline(sequence);
  const timeline::TimelineVersionRef version = access.kernel.current();
  const TimelineQuery& query = version->sharedQuery();
  const ElementHandle handle = *query.elementById(ElementId(command.captionId()));
  const ElementRecord& record = query.element(handle);
  const timeline::StorylineHandle cues = query.localContext(handle).storyline;
  // Start is stored as a parallel offset, which has a meaning only in a parallel storyline. Text,
  // style and duration edits pass this check.
  if (fields.start && query.storylineTimeDomain(cues) != timeline::TimeDomain::parallel) {
    reject("unsupported", "Caption start editing requires a parallel caption role");
  }
  if (fields.duration && fields.duration->numerator() == 0) reject("invalidArguments", "Duration must be positive");
  std::optional<ElementHandle> role;
  // The cue sits in a storyline, not directly in the sequence. The instance of that storyline
  // carrying the caption role payload supplies the start its offsets are measured from.
  for (const ElementHandle instance : query.definitionInstances(cues)) {
    if (hasPayloadType(session_, query.element(instance), kCaptionRoleType)) {
      role = instance;
      break;
    }
  }
  if (!role) reject("invalidCaptionRole", "Caption role does not own this cue");
  const std::int64_t roleStart = query.absoluteStart(*role);

  std::int64_t newOffset = record.parallelOffset();
  std::int64_t newDuration = record.duration();
  try {
    if (fields.start) {
      // The command gives sequence time while the record stores an offset from the track. With the
      // track at 100, a start of 80 becomes -20; a negative offset is allowed here and handled by
      // the shift below.
      const auto offset = checked::sub(EditorPropertyCommands::ticks(*fields.start), roleStart);
      if (!offset) throw timeline::RangeFailure("time converts outside signed 64-bit tick range");
      newOffset = *offset;
    }
    if (fields.duration) newDuration = EditorPropertyCommands::ticks(*fields.duration);
  } catch (const timeline::TimelineFailure&) {
    reportEditFailure(session_, std::current_exception());
    reject("invalidTime", "Time must fit the timeline clock");
  }
  // The sum is the cue's absolute start and is taken in 128 bits so it cannot overflow. Requiring
  // it to be at least 0 also bounds a negative offset by roleStart, which makes negating it for
  // the shift safe.
  if (static_cast<checked::i128>(roleStart) + newOffset < 0 || newDuration < 1) {
    reject("invalidTime", "Caption interval is invalid");
  }
  // A cue moved before its track's start moves the track back by as much; every other member
  // keeps its absolute time.
  const std::int64_t shift = newOffset < 0 ? -newOffset : 0;
  const std::optional<timeline::ConnectionRecord> connection = query.connectionForTarget(*role);
  if (shift > 0 && !connection) reject("invalidCaptionRole", "Caption role has no timeline connection");

  const EditorCaptionStyle& nextStyle = next->style();
  const bool sameContent = next->text() == current.text() && next->fontSize() == current.fontSize() &&
                           nextStyle.color == style.color && nextStyle.strokeColor == style.strokeColor &&
                           nextStyle.strokeWidth == style.strokeWidth && nextStyle.positionY == style.positionY;
  // Leaving here keeps an edit without effect from publishing a new payload and timeline version.
  if (sameContent && newOffset == record.parallelOffset() && newDuration == record.duration()) return;

  const project::PayloadDocument document = detail::captionDocument(*next);
  const auto shifted = [](std::int64_t value, std::int64_t by) {
    return TimelineClock::fromTicks(checked::add_or_throw(
        value, by, [] { throw timeline::RangeFailure("time converts outside signed 64-bit tick range"); }));
  };
  // Example: the track starts at 100 and a cue at offset 30 is moved to 80. The new offset is -20
  // and the shift 20, so the track now starts at 80, a neighbour at offset 50 goes to 70 and still
  // plays at 150, and the edited cue ends up at offset 0.
  const auto edit = [&](timeline::TimelineTransaction& t) {
    t.setPayloadRef(handle, timeline::PayloadRef(document.id()));
    if (shift > 0) {
      for (const ElementHandle member : query.storylineElements(cues)) {
        const ElementRecord& m = query.element(member);
        // A gap at offset 0 is lengthened instead of moved, so it still begins at the track's
        // start and its end keeps its absolute time.
        if (m.structure() == timeline::ElementStructure::gap && m.parallelOffset() == 0) {
          t.setDuration(member, shifted(m.duration(), shift));
        } else {
          t.setParallelOffset(member, shifted(m.parallelOffset(), shift));
        }
      }
      t.setConnectionPlacement(connection->anchor(), TimelineClock::fromTicks(connection->anchorTime()),
                               connection->id(), shifted(connection->targetTime(), shift));
    }
    // Must come after the loop, which has already moved this cue from its old offset along with
    // the others; this write replaces that value with the requested one.
    if (fields.start) t.setParallelOffset(handle, shifted(newOffset, shift));
    if (fields.duration) t.setDuration(handle, TimelineClock::fromTicks(newDuration));
  };
  publishWithDocuments(sequence, {document}, [&] {
    const timeline::layout::TimelineLayoutComponentsRef components = publishedComponents(session_, sequence);
    return timeline::layout::detail::prepareConnectionEdit(edit, access.layout, access.kernel,
                                                           components->sceneProjection());
  });
}

// Sets the interval of the caption behind a layout body by turning the body into a caption id and
// going through setCaption, so the same checks and publication apply. Ticks are absolute sequence
// time. Passing the session's current version ties the edit to the state the body was just
// resolved in.
void EditorCaptionEditing::setCaptionComponentInterval(const SequenceId& sequence, const LayoutBodyId& body,
                                                       std::int64_t startTick, std::int64_t durationTicks) {
  const std::optional<ElementHandle> element = resolveCaptionComponent(sequence, body);
  if (!element) reject("missingCaption", "Caption no longer exists");
  if (startTick < 0 || durationTicks < 1) reject("invalidTime", "Caption interval is invalid");
  const timeline::TimelineVersionRef version = session_.saveSession_.timeline(sequence).current();
  const std::string id = version->sharedQuery().element(*element).id().value();
  setCaption(sequence,
             SetCaption(id,
                        SetCaptionFields{.start = CommandTime(startTick, TimelineClock::ticksPerSecond),
                                         .duration = CommandTime(durationTicks, TimelineClock::ticksPerSecond)},
                        session_.version()));
}

// Runs the prepared layout edit and the payload writes inside a single session commit, so they
// belong to one edit. The preview is committed first because its result is what didPublishLayout
// reports, and that report comes last, once the payloads the new timeline refers to are in the
// session.
void EditorCaptionEditing::publishCaptionPayloads(const SequenceId& sequence,
                                                  timeline::layout::LayoutConnectionEditPreview& preview,
                                                  const std::vector<project::PayloadDocument>& documents) {
  session_.commit(
      [&] {
        (void)session_.layout(sequence);
        const LayoutApplyResult result = preview.commit();
        for (const project::PayloadDocument& document : documents) session_.putPayload(document);
        session_.didPublishLayout(sequence, result);
      },
      sequence);
}

}  // namespace velmor::editor
