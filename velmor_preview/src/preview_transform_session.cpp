/*
 * Runs live editing of transforms: an edit handle passes values to the session, which sends them
 * to the host and commits the last one when the edit ends. requested_ holds what was asked for,
 * displayed_ the starting value and then what the host's callback confirms, and committed_ what
 * was committed since the last full cancel. The host is prepared asynchronously, and values asked
 * for earlier wait in requested_ until prepare() publishes them. cancelAll() clears this state and
 * raises generation_, by which late preparations and callbacks find that they are stale.
 */
#include <velmor_preview/preview_transform_session.hpp>

#include <algorithm>
#include <utility>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::preview {

// The pointer leads into entries_, so use it or copy the value before a set() that may add an
// entry.
const ClipTransform* PreviewTransformValues::find(const ElementId& id) const noexcept {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == id; });
  return it == entries_.end() ? nullptr : &it->second;
}

void PreviewTransformValues::set(const ElementId& id, const ClipTransform& value) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == id; });
  if (it == entries_.end()) {
    entries_.emplace_back(id, value);
  } else {
    it->second = value;
  }
}

bool sameTransform(const ClipTransform& a, const ClipTransform& b) noexcept { return a.values() == b.values(); }

PreviewTransformEdit::PreviewTransformEdit(PreviewTransformSession& session, PreviewVisual visual,
                                           std::shared_ptr<bool> alive)
    : session_(session), visual_(std::move(visual)), value_(visual_.transform), alive_(std::move(alive)) {}

void PreviewTransformEdit::update(const ClipTransform& value) {
  // A handle can outlive its session. The shared flag turns false in the session's destructor, and
  // from then on the handle leaves session_ alone.
  if (*alive_) session_.updateEdit(*this, value);
}

async::SharedFuture<> PreviewTransformEdit::end() {
  if (*alive_) session_.endEdit(*this);
  return done_.future();
}

void PreviewTransformEdit::cancel() {
  if (*alive_) session_.cancelEdit(*this);
}

void PreviewTransformEdit::finish(bool cancelled) {
  if (cancelled) cancelled_ = true;
  // The future also completes on a cancel, so whoever waits for end() is released either way;
  // cancelled_ tells the two apart.
  if (!done_.isCompleted()) done_.complete();
}

PreviewTransformSession::PreviewTransformSession(PreviewTransformHost host) : host_(std::move(host)) {}

PreviewTransformSession::~PreviewTransformSession() { *alive_ = false; }

std::shared_ptr<PreviewTransformEdit> PreviewTransformSession::begin(const PreviewVisual& visual) {
  if (disposed_ || !host_.canEdit() || active_) return nullptr;
  auto edit = std::make_shared<PreviewTransformEdit>(*this, visual, alive_);
  // A value already displayed for this element is newer than the visual's own transform, so it is
  // kept.
  if (displayed_.find(visual.elementId) == nullptr) displayed_.set(visual.elementId, visual.transform);
  // Set before the selection, so that a cancel caused by selecting finds this edit and finishes
  // it.
  active_ = edit;
  host_.selectVisual(visual.elementId);
  // Selecting may end a canvas editing mode, which cancels every edit: then nothing is prepared.
  if (active_ == edit && !context_) startContext();
  changed();
  return edit;
}

void PreviewTransformSession::startContext() {
  const std::int64_t generation = generation_;
  async::SharedFuture<bool> preparation = async::SharedFuture<bool>::from(prepare(generation));
  // A preparation that fails at once has cancelled everything, this context included.
  if (generation_ == generation) context_ = std::move(preparation);
}

async::SharedFuture<bool> PreviewTransformSession::ensureContext() {
  if (disposed_ || !host_.canEdit()) return async::SharedFuture<bool>::ready(false);
  if (!context_) startContext();
  return context_ ? *context_ : async::SharedFuture<bool>::ready(false);
}

async::Task<bool> PreviewTransformSession::prepare(std::int64_t generation) {
  const std::shared_ptr<bool> alive = alive_;
  try {
    async::Task<bool> opening = host_.beginTransform();
    const bool ok = co_await std::move(opening);
    // The flag is tested first, because generation_ can't be read once the session is gone.
    if (!*alive || generation_ != generation) co_return false;
    if (!ok) {
      cancelAll();
      co_return false;
    }
    ready_ = true;
    // A copy is needed: a publish that fails calls cancelAll(), which clears requested_ during the
    // loop.
    const std::vector<std::pair<ElementId, ClipTransform>> pending = requested_.entries();
    for (const auto& [id, value] : pending) {
      if (!ready_ || generation_ != generation) break;
      publish(id, value);
    }
    co_return ready_&& generation_ == generation;
  } catch (...) {
    if (*alive && generation_ == generation) {
      cancelAll();
      host_.fail(std::current_exception());
    }
  }
  co_return false;
}

void PreviewTransformSession::publish(const ElementId& id, const ClipTransform& value) {
  // Nothing is lost here for an edit's value: updateEdit() has stored it in requested_, and
  // prepare() publishes it later.
  if (!ready_) return;
  const std::int64_t generation = generation_;
  try {
    host_.updateTransform(id, value, [this, alive = alive_, generation, id, value] {
      // The callback may come after a cancel or after the session's end; such a late value must
      // not reappear in displayed_.
      if (!*alive || generation_ != generation) return;
      const ClipTransform* shown = displayed_.find(id);
      if (shown != nullptr && sameTransform(*shown, value)) return;
      displayed_.set(id, value);
      ++displayedRevision_;
      if (!disposed_) displayedNotifier_.notifyListeners();
    });
  } catch (...) {
    // State is cleared before the host hears of the failure, so a host that calls back finds no
    // active edit.
    cancelAll();
    host_.fail(std::current_exception());
  }
}

void PreviewTransformSession::changed() {
  if (disposed_) return;
  host_.notify();
  notifyListeners();
}

void PreviewTransformSession::updateEdit(PreviewTransformEdit& edit, const ClipTransform& value) {
  if (!isActive(edit) || edit.released()) return;
  // Thrown before anything is stored, so an invalid value leaves the edit and the requested values
  // as they were.
  if (!value.isValid()) throw timeline::ArgumentFailure("Invalid canvas transform");
  edit.value_ = value;
  requested_.set(edit.visual_.elementId, value);
  publish(edit.visual_.elementId, value);
  if (!disposed_) notifyListeners();
}

void PreviewTransformSession::endEdit(PreviewTransformEdit& edit) {
  if (!isActive(edit)) return;
  // Resetting active_ could release the last owner of the edit while it is still in use here; this
  // reference keeps it alive.
  const std::shared_ptr<PreviewTransformEdit> keep = active_;
  const ElementId id = edit.visual_.elementId;
  try {
    host_.commitTransform(id, edit.value_);
  } catch (...) {
    // Stored before the cancel, because cancelling completes the edit's future and whoever waits
    // on it may look for the error.
    edit.error_ = std::current_exception();
    cancelEdit(edit);
    host_.fail(edit.error_);
    return;
  }
  // The commit calls out to the host, which may have cancelled this edit meanwhile; then its value
  // must not be recorded as committed.
  if (!isActive(edit)) return;
  committed_.set(id, edit.value_);
  requested_.set(id, edit.value_);
  active_.reset();
  edit.finish(false);
  changed();
}

void PreviewTransformSession::cancelEdit(PreviewTransformEdit& edit) {
  if (!isActive(edit)) return;
  const std::shared_ptr<PreviewTransformEdit> keep = std::exchange(active_, nullptr);
  edit.finish(true);
  const ElementId& id = edit.visual_.elementId;
  const ClipTransform* committed = committed_.find(id);
  // Goes back to the last commit if there is one, otherwise to the transform the edit began with.
  // After a commit at scale 2, cancelling a later edit at scale 3 returns to 2.
  const ClipTransform restore = committed != nullptr ? *committed : edit.visual_.transform;
  requested_.set(id, restore);
  // With no commit to keep, the whole native transform is dropped. Otherwise it stays open and
  // shows the restored value.
  if (committed_.empty()) {
    cancelAll();
    return;
  }
  publish(id, restore);
  changed();
}

void PreviewTransformSession::previewValues(const std::vector<std::pair<ElementId, ClipTransform>>& values) {
  // The whole list is checked first, so one invalid entry means that none of it is applied.
  if (!std::all_of(values.begin(), values.end(), [](const auto& entry) { return entry.second.isValid(); })) {
    throw timeline::ArgumentFailure("Invalid preview transform");
  }
  bool any = false;
  for (const auto& [id, value] : values) {
    const ClipTransform* current = requested_.find(id);
    if (current != nullptr && sameTransform(*current, value)) continue;
    requested_.set(id, value);
    publish(id, value);
    any = true;
  }
  if (any) changed();
}

std::vector<PreviewVisual> PreviewTransformSession::project(std::vector<PreviewVisual> visuals,
                                                            CanvasSize canvas) const {
  if (requested_.empty()) return visuals;
  for (PreviewVisual& visual : visuals) {
    const ClipTransform* value = requested_.find(visual.elementId);
    if (value == nullptr) continue;
    // The geometry must change first: it is moved by the step from the visual's old transform to
    // the new one, and the next line overwrites the old one.
    visual.geometry = visual.geometry.changed(visual.transform, *value, canvas);
    visual.transform = *value;
  }
  return visuals;
}

std::optional<ClipTransform> PreviewTransformSession::valueFor(const ElementId& id) const {
  const ClipTransform* value = requested_.find(id);
  return value != nullptr ? std::optional(*value) : std::nullopt;
}

std::optional<ClipTransform> PreviewTransformSession::displayedValueFor(const ElementId& id) const {
  const ClipTransform* value = displayed_.find(id);
  return value != nullptr ? std::optional(*value) : std::nullopt;
}

async::SharedFuture<> PreviewTransformSession::settled() const {
  if (!context_ || context_->isCompleted()) return async::SharedFuture<>::ready();
  // The future is passed as a parameter because the coroutine keeps its parameters, whereas
  // captures would end with the temporary lambda. A failed preparation also counts as settled.
  return async::SharedFuture<>::from([](async::SharedFuture<bool> context) -> async::Task<void> {
    try {
      (void)co_await context;
    } catch (...) {}
  }(*context_));
}

void PreviewTransformSession::cancelAll() {
  ++generation_;
  // The edit is taken out and the state cleared before finish() and the host are called, so code
  // they trigger sees an empty session and can't cancel the same edit twice.
  const std::shared_ptr<PreviewTransformEdit> edit = std::exchange(active_, nullptr);
  context_.reset();
  ready_ = false;
  requested_.clear();
  displayed_.clear();
  committed_.clear();
  if (edit) edit->finish(true);
  host_.cancelNativeTransform();
  changed();
}

void PreviewTransformSession::dispose() {
  // Makes pending preparations and callbacks stale, while disposed_ stops notifications and
  // refuses new edits.
  ++generation_;
  disposed_ = true;
}

}  // namespace velmor::preview
