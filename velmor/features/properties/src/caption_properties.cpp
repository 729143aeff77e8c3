// The caption panel: its reading of the cue and its role, the commands it sends, and the scrub.
// Its views are built in caption_views.cpp.
#include <algorithm>
#include <cmath>
#include <limits>

#include "caption_state.hpp"
#include "property_texts.hpp"
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::features::properties {

namespace {

using editor::CommandRejected;
using timeline::ElementHandle;
using timeline::TimelineQuery;

constexpr double kTicksPerSecond = static_cast<double>(timeline::TimelineClock::ticksPerSecond);

// A payload may be null when the element has none or the session does not find it; such an element
// is no caption.
bool isCaption(const std::shared_ptr<const project::PayloadDocument>& payload) {
  return payload != nullptr && payload->type() == "caption";
}

// Where the role that owns the cue's storyline starts on the sequence; 0 without one.
std::int64_t roleStartOf(const TimelineQuery& query, editor::EditorSession& session, ElementHandle cue) {
  // A cue knows only its place within its storyline, so the role is looked for among the elements
  // that instantiate that storyline. The first one with a caption-role payload decides; elements
  // without a payload are passed over.
  for (const ElementHandle instance : query.definitionInstances(query.localContext(cue).storyline)) {
    const timeline::ElementRecord& record = query.element(instance);
    if (!record.payloadRef()) continue;
    const auto payload = session.payloadFor(record.payloadRef()->value());
    if (payload != nullptr && payload->type() == "caption-role") return query.absoluteStart(instance);
  }
  return 0;
}

}  // namespace

editor::CommandTime CaptionProperties::seconds(double value) {
  // Rounds to whole milliseconds instead of cutting off: 1.2346 s becomes 1234.6, then 1235/1000.
  // A time typed or scrubbed therefore never carries more than three decimals into the command.
  const double thousandths = std::round(value * 1000);
  return editor::CommandTime(static_cast<std::int64_t>(thousandths), 1000);
}

// --- reading -------------------------------------------------------------------------------------

const detail::CaptionCueText& CaptionProperties::State::cueText(
    const std::shared_ptr<const project::PayloadDocument>& payload,
    std::unordered_map<const void*, detail::CaptionCueText>& next) {
  // Texts are cached by the address of the payload, not by its content, which saves parsing and
  // lower-casing every cue again on each refresh.
  const void* identity = payload.get();
  if (const auto known = next.find(identity); known != next.end()) return known->second;
  // A text known from the last reading is carried over into next. What no cue asks for is not
  // carried over and drops out when readCues() replaces the cache, so the cache does not grow with
  // edits.
  if (const auto kept = texts.find(identity); kept != texts.end())
    return next.emplace(identity, kept->second).first->second;
  const QString text = QString::fromStdString(editor::EditorCaption::fromPayload(*payload).text());
  return next.emplace(identity, detail::CaptionCueText{payload, text, text.toLower()}).first->second;
}

void CaptionProperties::State::readCues(const TimelineQuery& query, ElementHandle role, detail::CaptionReading& r) {
  const std::optional<timeline::StorylineHandle>& storyline = query.element(role).containerStoryline();
  if (!storyline) return;
  std::unordered_map<const void*, detail::CaptionCueText> next;
  for (const ElementHandle member : query.storylineElements(*storyline)) {
    const timeline::ElementRecord& record = query.element(member);
    detail::CaptionMember m{.id = record.id().value(),
                            .payloadRef = record.payloadRef() ? record.payloadRef()->value() : std::string(),
                            .payload = nullptr,
                            .offset = record.parallelOffset(),
                            .duration = record.duration()};
    std::shared_ptr<const project::PayloadDocument> payload;
    if (record.payloadRef()) payload = session().payloadFor(record.payloadRef()->value());
    m.payload = payload.get();
    // Every element of the storyline becomes a member, with a null payload where none is found,
    // but only captions go on to become cues.
    r.members.push_back(m);
    if (isCaption(payload)) {
      const detail::CaptionCueText& text = cueText(payload, next);
      r.cues.push_back({m.id, text.text, text.lower});
    }
  }
  // Replaces the cache only after the loop, because cueText() still looks up the previous texts
  // during it.
  texts = std::move(next);
}

// Takes a fresh snapshot of all the panel depends on. It returns early with found still unset when
// the sequence or the element no longer exists, so callers must look at found before the other
// values.
detail::CaptionReading CaptionProperties::State::read() {
  detail::CaptionReading r;
  r.open = !session().closing() && !session().disposed();
  r.version = session().version();
  if (!session().hasSequence(sequence())) return r;
  const timeline::TimelineVersionRef version = session().saveSession().timeline(sequence()).current();
  const TimelineQuery& query = version->sharedQuery();
  const std::optional<ElementHandle> handle = query.elementById(timeline::ElementId(captionId()));
  if (!handle) return r;
  const timeline::ElementRecord& record = query.element(*handle);
  r.found = true;
  // An element that contains a storyline is treated as the role, any other as a single cue. This
  // choice decides below whether a caption, start and duration are read at all.
  r.isRole = record.containerStoryline().has_value();
  if (record.payloadRef()) {
    r.payloadRef = record.payloadRef()->value();
    const auto payload = session().payloadFor(*r.payloadRef);
    r.payload = payload.get();
    // A cue whose payload is not a caption is found but has no caption; shapeOf() then treats it
    // like a missing one.
    if (!r.isRole && isCaption(payload)) r.caption = editor::EditorCaption::fromPayload(*payload);
  }
  if (!r.isRole) {
    // The start on the sequence is the role's start plus the cue's start within the storyline: a
    // role at 10 s with a cue at 2 s gives 12 s.
    r.start = roleStartOf(query, session(), *handle) + query.localContext(*handle).start;
    r.duration = record.duration();
  }
  // The cue list is read for a single cue as well, from the caption role found for the sequence,
  // so the same list stands beside both kinds of selection.
  const std::optional<ElementHandle> role =
      r.isRole ? handle : editor::EditorCaptionEditing(session()).captionRole(sequence(), std::nullopt);
  if (role && query.ownerOf(*role)) readCues(query, *role, r);
  return r;
}

// The key an edit belongs to. Given to a CaptionTextInput, a key that differs from its last one
// discards what was typed. The session's version is not part of it, so an edit elsewhere that
// leaves this payload, start and duration alone does not change the key.
PropertyOperationKey CaptionProperties::State::context() const {
  const detail::CaptionReading& r = reading;
  return {{static_cast<const void*>(&session()), sequence().value(), captionId(), r.payloadRef.value_or(""), r.payload,
           r.start, r.duration}};
}

// --- commands ------------------------------------------------------------------------------------

bool CaptionProperties::State::save(const editor::SetCaption& command) {
  try {
    editor::EditorCaptionEditing(session()).setCaption(sequence(), command);
    return true;
  } catch (const CommandRejected& rejected) {
    shared::ErrorNotificationHost* host = shared::ErrorNotificationHost::maybeOf(panel);
    // Without a notification host the rejection is reported by the return value alone.
    if (host == nullptr) return false;
    const l10n::AppLocalizations& texts = detail::textsOf(panel);
    host->show(shared::ErrorNotification{
        .text = rejected.code() == "staleVersion" ? texts.captionEditChanged() : texts.editFailed(),
        .details = QString::fromStdString(rejected.code() + ": " + rejected.message()),
        .isFailure = true,
        .actionLabel = std::nullopt,
        .onAction = {}});
    return false;
  }
}

void CaptionProperties::State::deleteCue() {
  try {
    // Names the version of the last reading, the one the user was looking at, rather than the
    // session's current one.
    editor::EditorPropertyCommands(session()).applyEdit(sequence(), editor::DeleteClip(captionId(), reading.version));
  } catch (const CommandRejected& rejected) {
    shared::ErrorNotificationHost* host = shared::ErrorNotificationHost::maybeOf(panel);
    if (host == nullptr) return;
    host->show(shared::ErrorNotification{.text = detail::textsOf(panel).captionChanged(),
                                         .details = QString::fromStdString(rejected.code() + ": " + rejected.message()),
                                         .isFailure = true,
                                         .actionLabel = std::nullopt,
                                         .onAction = {}});
  }
}

void CaptionProperties::State::selectCue(const std::string& id) {
  if (!session().hasSequence(sequence())) return;
  const timeline::TimelineVersionRef version = session().saveSession().timeline(sequence()).current();
  const std::optional<ElementHandle> handle = version->sharedQuery().elementById(timeline::ElementId(id));
  if (!handle) return;
  // The selection takes the cue's layout body when there is one and the element itself otherwise.
  // The new selection holds this one entry and replaces the former.
  const std::optional<timeline::layout::LayoutBodyId> body =
      editor::EditorCaptionEditing(session()).captionComponentFor(sequence(), *handle);
  session()
      .view(sequence())
      .setSelection({body ? timeline_ui::TimelineIdentity(*body) : timeline_ui::TimelineIdentity(*handle)});
}

// Fills exactly one field and leaves the others unset, so that a command carries only the value
// being edited. Times go through seconds() and become milliseconds; an unknown name gives nothing,
// and the callers then send no command.
std::optional<editor::SetCaptionFields> CaptionProperties::State::fieldsOf(const std::string& field, double value) {
  if (field == "fontSize") return editor::SetCaptionFields{.fontSize = value};
  if (field == "strokeWidth") return editor::SetCaptionFields{.strokeWidth = value};
  if (field == "positionY") return editor::SetCaptionFields{.positionY = value};
  if (field == "start") return editor::SetCaptionFields{.start = seconds(value)};
  if (field == "duration") return editor::SetCaptionFields{.duration = seconds(value)};
  return std::nullopt;
}

bool CaptionProperties::State::submitNumber(const detail::CaptionNumber& spec, double value) {
  // The finite check is needed besides the bounds: NaN is neither below the minimum nor above the
  // maximum and would pass them. A number out of range is refused here, while a scrub is clamped.
  if (!std::isfinite(value) || value < spec.minimum || value > spec.maximum) return false;
  const std::optional<editor::SetCaptionFields> fields = fieldsOf(spec.field, value);
  return fields && save(editor::SetCaption(captionId(), *fields, reading.version));
}

// Sets the field that the name selects and returns what save() says, the true-when-applied answer
// that a text input's onSubmit has to give.
bool CaptionProperties::State::submitText(std::string field, const std::string& text) {
  editor::SetCaptionFields fields;
  if (field == "text") fields.text = text;
  if (field == "color") fields.color = text;
  if (field == "strokeColor") fields.strokeColor = text;
  return save(editor::SetCaption(captionId(), std::move(fields), reading.version));
}

// --- the scrub -----------------------------------------------------------------------------------

bool CaptionProperties::State::startScrub(const std::string& field, double value, double step) {
  // One scrub at a time: a second start is refused and leaves the running one untouched.
  if (scrub) return false;
  // Keeps the first value twice, as the fixed start and as the moving value, together with the
  // version at which the drag began.
  scrub = detail::CaptionScrub{field, value, value, step, session().version()};
  applyText();
  return true;
}

void CaptionProperties::State::updateScrub(double distance, double minimum, double maximum) {
  // When the session has moved on since the drag began, the start value may no longer hold, so the
  // scrub is dropped without a command.
  if (!scrub || scrub->version != session().version()) {
    clearScrub();
    return;
  }
  // Computed from the start each time, not added up, so distance is the whole way since the drag
  // began. With start 40 and step 0.5, a distance of 12 shows 46 and going back to 4 shows 42.
  // Nothing is sent until endScrub().
  scrub->value = std::clamp(scrub->start + distance * scrub->step, minimum, maximum);
  applyText();
}

void CaptionProperties::State::endScrub() {
  const std::optional<detail::CaptionScrub> ended = scrub;
  // The copy is taken and the scrub cleared before the command goes out, so that a refresh caused
  // by the edit no longer sees a running scrub.
  clearScrub();
  // A drag that ends on its starting value sends nothing and so makes no edit.
  if (!ended || ended->value == ended->start || ended->version.empty()) return;
  const std::optional<editor::SetCaptionFields> fields = fieldsOf(ended->field, ended->value);
  // Uses the version from the start of the drag, so the command is judged against the state the
  // start value came from.
  if (fields) (void)save(editor::SetCaption(captionId(), *fields, ended->version));
}

void CaptionProperties::State::clearScrub() {
  if (!scrub) return;
  scrub.reset();
  // Shows the stored value again in place of the scrubbed one, except while the panel is being
  // destroyed, when its widgets must not be touched.
  if (!disposing) applyText();
}

// --- refresh -------------------------------------------------------------------------------------

void CaptionProperties::State::update() {
  detail::CaptionReading next = read();
  // Makes repeated notifications cheap: an equal reading changes nothing on screen. shownOnce is
  // false before the first build and after setConfig(), which forces one even then.
  if (shownOnce && next == reading) return;
  ++updates;
  reading = std::move(next);
  const detail::CaptionShape shape = shapeOf();
  // Views are rebuilt only when their shape differs. Otherwise the existing widgets get new
  // values, so an input keeps its focus and typed text during ordinary refreshes.
  if (!shownOnce || !(shape == shown)) {
    shownOnce = true;
    shown = shape;
    build();
    return;
  }
  applyList();
  applyText();
}

detail::CaptionShape CaptionProperties::State::shapeOf() const {
  detail::CaptionShape shape;
  shape.found = reading.found && (reading.isRole || reading.caption.has_value());
  shape.isRole = reading.isRole;
  // A role always shows the captions category, but category itself is left as it is, so the user's
  // choice returns with the next cue.
  shape.category = reading.isRole ? Category::captions : category;
  shape.captionId = captionId();
  return shape;
}

void CaptionProperties::State::choose(Category next) {
  if (next == category && shown.category == next) return;
  category = next;
  // Ends a scrub without a command before build() can replace the control it belongs to.
  clearScrub();
  const detail::CaptionShape shape = shapeOf();
  // For a role the shape is the same whatever was chosen: the choice is remembered and nothing is
  // rebuilt.
  if (shape == shown) return;
  shown = shape;
  build();
}

// --- the panel -----------------------------------------------------------------------------------

CaptionProperties::CaptionProperties(Config config, QWidget* parent)
    : QWidget(parent), s_(std::make_unique<State>(this)), config_(std::move(config)) {
  setObjectName(QStringLiteral("caption-properties"));
  // Watching uses config_, as does the reading in update(), so both wait until the members are
  // set. The first update() builds the views.
  s_->refresh.watchSession(*config_.session);
  s_->update();
}

CaptionProperties::~CaptionProperties() {
  // Set first, so that a scrub cleared during the teardown does not write to the widgets. The
  // session is unwatched next, before the widgets go.
  s_->disposing = true;
  s_->refresh.clear();
  s_->clearWidgets();
}

void CaptionProperties::setConfig(Config config) {
  const bool otherSession = config.session != config_.session;
  const bool otherSequence = config.sequence != config_.sequence;
  // Compares only session, sequence and caption id; when all three are the same, the given
  // configuration is not taken over.
  if (!otherSession && !otherSequence && config.captionId == config_.captionId) return;
  config_ = std::move(config);
  // Another cue of the same sequence keeps the chosen category; another session or sequence starts
  // again at the text.
  if (otherSession || otherSequence) s_->category = Category::text;
  // Reset directly instead of through clearScrub(), which would call applyText() on views still
  // built for the former cue.
  s_->scrub.reset();
  if (otherSession) {
    s_->refresh.clear();
    s_->refresh.watchSession(*config_.session);
    // The cache is keyed by addresses of the former session's payloads, which mean nothing for the
    // new one.
    s_->texts.clear();
  }
  // Forces build() even if the new cue happens to read the same as the former.
  s_->shownOnce = false;
  s_->update();
}

void CaptionProperties::refreshNow() { s_->update(); }

std::vector<CaptionProperties::Category> CaptionProperties::categories() const {
  if (s_->reading.isRole) return {Category::captions};
  return {Category::captions, Category::text};
}

CaptionProperties::Category CaptionProperties::shownCategory() const { return s_->shown.category; }
// Also true for a cue that still exists but has no caption payload, as shapeOf() counts it as not
// found.
bool CaptionProperties::deleted() const { return !s_->shown.found; }
bool CaptionProperties::scrubbing() const noexcept { return s_->scrub.has_value(); }
int CaptionProperties::updates() const noexcept { return s_->updates; }
PictureProperties* CaptionProperties::transform() const { return s_->transform; }

// Returns the ids from the rows last listed, in their order, rather than from the cues of the
// reading.
std::vector<std::string> CaptionProperties::listedCues() const {
  std::vector<std::string> ids;
  for (const detail::CaptionListRow& row : s_->listed) ids.push_back(row.id);
  return ids;
}

}  // namespace velmor::features::properties
