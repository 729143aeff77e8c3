/*
 * Connects the effect list and the stroke list to a clip in the editor session. A refresh takes
 * the clip's animation from the panel's core, condenses what the list depends on into a
 * `LayerShown` and touches the list only if that differs from the last one. In the other
 * direction, `listConfig` wraps each list callback in a run of the core's controller, whose action
 * issues the editor command. The core is given `refresh` as its callback and must be bound to the
 * clip before the first refresh. The list is always deleted before the core its callbacks point
 * to.
 */
#include <velmor/features/properties/effect_properties.hpp>

#include "layer_panel_core.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/property_color_picker.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/kernel.hpp>

namespace velmor::features::properties {

namespace {

using Commands = editor::EditorPropertyCommands;

// Filled by position, so the order here must follow the members of `LayerPanelIdentity`.
detail::LayerPanelIdentity identityOf(const ClipPanelConfig& c) {
  return {c.projectId, c.timelineId, c.session, c.container, c.sequence, c.clip};
}

// What a layer panel shows depends on the clip's version, the playhead (only while a field of the
// stack has keys; else whether it lies inside the clip) and the flags of the edit and the preview.
struct LayerShown {
  // An address that is only compared, never dereferenced; it does not keep the version alive.
  const void* version = nullptr;
  bool animated = false;
  std::int64_t offset = 0;
  bool inside = false;
  bool editable = false;
  bool failed = false;
  // Compares all members, so a field added here takes part in the refresh decision without further
  // code.
  bool operator==(const LayerShown&) const = default;
};

const void* currentVersion(const ClipPanelConfig& c) {
  return c.session->editorSession().timeline(c.sequence).kernel.current().get();
}

// `animated` is asked again only when the version changed.
template <class Stack>
LayerShown shownFor(const ClipPanelConfig& config, const detail::LayerPanelCore& core,
                    const PropertyClipAnimation& animation, const std::optional<LayerShown>& before) {
  LayerShown next;
  next.version = currentVersion(config);
  // With the version unchanged, a playhead move reuses the earlier answer and does not have to
  // build a stack just to list its parameter ids.
  if (before && before->version == next.version) {
    next.animated = before->animated;
  } else {
    const std::vector<std::string> ids = Stack(animation.record(), animation.offset()).parameterIds();
    next.animated = animation.animated(ids);
  }
  next.inside = animation.inside();
  // Without keys the offset stays 0: a playhead move from 100 to 250 inside the clip gives equal
  // records and leaves the list alone. With keys the records differ and the list gets the values
  // at the new offset.
  next.offset = next.animated ? animation.offset() : 0;
  next.failed = core.controller().failed();
  // Editing is off while an edit runs, while the playhead is outside the clip and while a preview
  // is live. As the flag is part of the record, a change in any of these can reach the list.
  next.editable = !core.controller().running() && next.inside && !core.previewLive();
  return next;
}

// Shows a panel's layer list as the clip is now: hidden without an animation, made or given its new
// configuration when what it shows changed. Whether it changed.
template <class Stack, class List, class MakeConfig>
bool refreshLayerList(QWidget& panel, const ClipPanelConfig& config, detail::LayerPanelCore& core,
                      std::optional<LayerShown>& last, List*& list, MakeConfig&& makeConfig) {
  // Counts every call, also those that change nothing; the panels' `updates_` counts those that
  // return true.
  core.countRefresh();
  const std::optional<PropertyClipAnimation> animation = core.animation();
  if (!animation) {
    // The list is hidden but kept. Forgetting the record makes the next refresh with an animation
    // count as a change; an equal record would otherwise return early and leave the list hidden.
    last.reset();
    if (list != nullptr) list->hide();
    panel.updateGeometry();
    return false;
  }
  const LayerShown next = shownFor<Stack>(config, core, *animation, last);
  // An empty `last` equals no record, so the first refresh always goes on.
  if (list != nullptr && last == next) return false;
  last = next;
  if (list == nullptr) {
    list = new List(makeConfig(*animation, next.editable), &panel);
    // The panel may already have its final size, in which case no resize event would come to place
    // the new list.
    list->setGeometry(panel.rect());
  } else {
    list->setConfig(makeConfig(*animation, next.editable));
  }
  // Needed for a new list too: a child made after its parent is on screen stays hidden until it is
  // shown. It also undoes the hiding above.
  list->show();
  panel.updateGeometry();
  return true;
}

}  // namespace

// `LayerShown` is local to this source, so the panels hold it behind a pointer to a type completed
// here.
struct EffectProperties::Shown {
  std::optional<LayerShown> last;
};
struct StrokeProperties::Shown {
  std::optional<LayerShown> last;
};

// --- effects -------------------------------------------------------------------------------------

EffectProperties::EffectProperties(ClipPanelConfig config, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      core_(std::make_unique<detail::LayerPanelCore>("editEffect", [this] { refresh(); })),
      shown_(std::make_unique<Shown>()) {
  setObjectName("effect-properties");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Comes before the refresh, which asks the core for the animation of the bound clip.
  core_->bind(identityOf(config_));
  refresh();
}

// The list's callbacks reach the core: the list goes first.
EffectProperties::~EffectProperties() { delete std::exchange(list_, nullptr); }

void EffectProperties::setConfig(ClipPanelConfig config) {
  config_ = std::move(config);
  // List and record are dropped together. `LayerShown` does not name its clip, so a record kept
  // from the previous one could pass for the new one's state and carry over its `animated` flag.
  if (core_->bind(identityOf(config_))) {
    shown_->last.reset();
    delete std::exchange(list_, nullptr);
  }
  refresh();
}

void EffectProperties::refreshNow() { refresh(); }
EffectList* EffectProperties::list() const noexcept { return list_; }
PropertyEditController& EffectProperties::controller() const { return core_->controller(); }

// Clip and sequence are copied, so a callback keeps acting on the clip it was made for even after
// `config_` has been replaced.
EffectList::Config EffectProperties::listConfig(const PropertyClipAnimation& animation, bool editable) {
  const timeline::ElementId clip = config_.clip;
  const timeline::SequenceId sequence = config_.sequence;
  const detail::LayerPanelCore* core = core_.get();
  // Every change is one run of the controller; its action gets the commands and the playhead.
  auto run = [core](PropertyEditController::Edit edit) { return core->run(std::move(edit)); };
  EffectList::Config c;
  // A snapshot at the playhead's offset. The editors share it, so their type choices are judged by
  // the same state as the list.
  c.stack = std::make_shared<const editor::ClipEffectStack>(animation.record(), animation.offset());
  c.editable = editable;
  c.controls = core_->keyframeControls(animation, editable);
  c.onAdd = [run, clip, sequence](editor::ClipEffectType type) {
    return run([clip, sequence, type](Commands& commands, std::int64_t tick) {
      // The id is made when the action runs, not when the list is configured, so one callback can
      // add several distinct layers.
      commands.addEffect(clip.value(), sequence, tick, Commands::newEffectId(), type);
    });
  };
  c.onReorder = [run, clip, sequence](std::vector<std::string> ids) {
    return run([clip, sequence, ids = std::move(ids)](Commands& commands, std::int64_t tick) {
      // The same command reorders and toggles. Here the layer id and the flag are left out;
      // `onToggle` leaves out the order instead.
      commands.configureEffects(clip.value(), sequence, tick, std::nullopt, std::nullopt, ids);
    });
  };
  c.onToggle = [run, clip, sequence](const editor::ClipEffectLayer& layer) {
    // The target state is fixed from the layer as shown. Two calls with the same enabled layer
    // both ask for disabled instead of switching it back on.
    return run([clip, sequence, id = layer.id, enabled = !layer.enabled](Commands& commands, std::int64_t tick) {
      commands.configureEffects(clip.value(), sequence, tick, id, enabled, std::nullopt);
    });
  };
  c.onRemove = [run, clip, sequence](const editor::ClipEffectLayer& layer) {
    return run([clip, sequence, id = layer.id](Commands& commands, std::int64_t tick) {
      commands.removeEffect(clip.value(), sequence, tick, id);
    });
  };
  // The list calls this once per editor it makes or updates. Identity, stack and controls are
  // those of this configuration; the edits address the layer by id, so they do not depend on its
  // place in the list.
  c.editor = [run, clip, sequence, stack = c.stack, editable, controls = c.controls,
              identity = core_->operationKey()](const editor::ClipEffectLayer& layer) {
    EffectParameterEditor::Config e;
    e.layer = layer;
    e.stack = stack;
    e.editable = editable;
    e.identity = identity;
    e.controls = controls;
    e.onChange = [run, clip, sequence, id = layer.id](editor::ParameterValues values) {
      return run([clip, sequence, id, values = std::move(values)](Commands& commands, std::int64_t tick) {
        commands.setEffect(clip.value(), sequence, tick, id, values);
      });
    };
    // A change of type has its own command, separate from the one that sets parameter values.
    e.onType = [run, clip, sequence, id = layer.id](editor::ClipEffectType type) {
      return run([clip, sequence, id, type](Commands& commands, std::int64_t tick) {
        commands.changeEffectType(clip.value(), sequence, tick, id, type);
      });
    };
    return e;
  };
  // Otherwise `error` stays unset, which the list passes on as an empty text.
  if (core_->controller().failed()) c.error = detail::textsOf(this).updateEffectFailed();
  return c;
}

void EffectProperties::refresh() {
  const auto makeConfig = [this](const PropertyClipAnimation& animation, bool editable) {
    return listConfig(animation, editable);
  };
  if (refreshLayerList<editor::ClipEffectStack>(*this, config_, *core_, shown_->last, list_, makeConfig)) ++updates_;
}

// A hidden or missing list takes no room. `isVisibleTo` asks about the list relative to this
// panel; `isVisible` would also be false while the panel itself is not on screen yet, and the
// height would come out as 0.
int EffectProperties::heightForWidth(int width) const {
  return list_ != nullptr && list_->isVisibleTo(this) ? list_->heightForWidth(width) : 0;
}

void EffectProperties::resizeEvent(QResizeEvent*) {
  if (list_ != nullptr) list_->setGeometry(rect());
}

// The panel has no layout of its own, so it answers the list's requests by hand. The resize
// handler is called without an event and uses only `rect()`.
bool EffectProperties::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    resizeEvent(nullptr);
  }
  return QWidget::event(event);
}

// --- strokes -------------------------------------------------------------------------------------

StrokeProperties::StrokeProperties(ClipPanelConfig config, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      core_(std::make_unique<detail::LayerPanelCore>("editStroke", [this] { refresh(); })),
      shown_(std::make_unique<Shown>()) {
  setObjectName("stroke-properties");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  core_->bind(identityOf(config_));
  refresh();
}

// As a child the list would otherwise be deleted by the `QWidget` destructor, after `core_` is
// gone. Clearing `list_` first means that an event arriving during the deletion finds null and not
// a half-destroyed list.
StrokeProperties::~StrokeProperties() { delete std::exchange(list_, nullptr); }

void StrokeProperties::setConfig(ClipPanelConfig config) {
  config_ = std::move(config);
  // As for the effects, a new binding starts without a list and without a record.
  if (core_->bind(identityOf(config_))) {
    shown_->last.reset();
    delete std::exchange(list_, nullptr);
  }
  refresh();
}

void StrokeProperties::refreshNow() { refresh(); }
StrokeList* StrokeProperties::list() const noexcept { return list_; }
PropertyEditController& StrokeProperties::controller() const { return core_->controller(); }

// Built like the effects' configuration, with the stroke commands in place of the effect ones.
StrokeList::Config StrokeProperties::listConfig(const PropertyClipAnimation& animation, bool editable) {
  const timeline::ElementId clip = config_.clip;
  const timeline::SequenceId sequence = config_.sequence;
  const detail::LayerPanelCore* core = core_.get();
  auto run = [core](PropertyEditController::Edit edit) { return core->run(std::move(edit)); };
  StrokeList::Config c;
  c.stack = std::make_shared<const editor::ClipStrokeStack>(animation.record(), animation.offset());
  c.editable = editable;
  c.controls = core_->keyframeControls(animation, editable);
  c.onAdd = [run, clip, sequence] {
    return run([clip, sequence](Commands& commands, std::int64_t tick) {
      // Takes no type, and the number of strokes is not checked here: the list offers no add
      // action once the maximum is reached.
      commands.addStroke(clip.value(), sequence, tick, Commands::newEffectId());
    });
  };
  c.onReorder = [run, clip, sequence](std::vector<std::string> ids) {
    return run([clip, sequence, ids = std::move(ids)](Commands& commands, std::int64_t tick) {
      commands.configureStrokes(clip.value(), sequence, tick, std::nullopt, std::nullopt, ids);
    });
  };
  c.onToggle = [run, clip, sequence](const editor::ClipStrokeLayer& layer) {
    return run([clip, sequence, id = layer.id, enabled = !layer.enabled](Commands& commands, std::int64_t tick) {
      commands.configureStrokes(clip.value(), sequence, tick, id, enabled, std::nullopt);
    });
  };
  c.onRemove = [run, clip, sequence](const editor::ClipStrokeLayer& layer) {
    return run([clip, sequence, id = layer.id](Commands& commands, std::int64_t tick) {
      commands.removeStroke(clip.value(), sequence, tick, id);
    });
  };
  // Sets neither a stack nor a type callback, as the stroke editor has no row for choosing a type.
  c.editor = [run, clip, sequence, editable, controls = c.controls,
              identity = core_->operationKey()](const editor::ClipStrokeLayer& layer) {
    StrokeParameterEditor::Config e;
    e.layer = layer;
    e.editable = editable;
    e.identity = identity;
    e.controls = controls;
    e.onChange = [run, clip, sequence, id = layer.id](editor::ParameterValues values) {
      return run([clip, sequence, id, values = std::move(values)](Commands& commands, std::int64_t tick) {
        commands.setStroke(clip.value(), sequence, tick, id, values);
      });
    };
    return e;
  };
  if (core_->controller().failed()) c.error = detail::textsOf(this).updateStrokeFailed();
  return c;
}

// The stack type given here decides which parameter ids are searched for keys, so keys on effects
// alone do not make this panel follow the playhead.
void StrokeProperties::refresh() {
  const auto makeConfig = [this](const PropertyClipAnimation& animation, bool editable) {
    return listConfig(animation, editable);
  };
  if (refreshLayerList<editor::ClipStrokeStack>(*this, config_, *core_, shown_->last, list_, makeConfig)) ++updates_;
}

int StrokeProperties::heightForWidth(int width) const {
  return list_ != nullptr && list_->isVisibleTo(this) ? list_->heightForWidth(width) : 0;
}

void StrokeProperties::resizeEvent(QResizeEvent*) {
  if (list_ != nullptr) list_->setGeometry(rect());
}

bool StrokeProperties::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    resizeEvent(nullptr);
  }
  return QWidget::event(event);
}

}  // namespace velmor::features::properties
