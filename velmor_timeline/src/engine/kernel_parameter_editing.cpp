// Parameter editing: whole curves and single keyframes of one element's parameter index.

#include "kernel_internal.hpp"
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/engine/tick_conversion.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

// Edits the parameter curves of one element, as whole curves or keyframe by keyframe. Each edit
// runs inside runAtomically and starts at parameterElement, which turns away gaps and handles that
// are no longer the live one for their element id. The stored record is not changed in place: a
// copy with a new parameter index goes to writeElement as the last step, so a failure before it
// writes nothing. Keyframe edits go through editParameter, which supplies the curve and stores
// what the callback returns.
const ElementRecord& TimelineTransaction::parameterElement(ElementHandle handle) {
  const ElementRecord& record = element(handle);
  const std::optional<ElementHandle> live = liveElement(record.id());
  if (!live || *live != handle) throw StateFailure("element has no live owner");
  if (record.structure() == ElementStructure::gap) throw StateFailure("gap has no parameter source");
  return record;
}

// An element without an index starts from the empty one, so its first curve takes the same path as
// a replacement. The curve is stored under the id in its own definition.
void TimelineTransaction::setParameterCurve(ElementHandle handle, const ParameterCurveDto& curve) {
  runAtomically([&] {
    const ElementRecord& record = parameterElement(handle);
    ParameterCurveRecordRef next = ParameterCurveRecord::fromDto(curve);
    const ParameterIndex index = record.parameters().value_or(ParameterIndex::empty());
    // Written even when an equal curve is stored: the caller asked for this curve.
    ElementRecord updated = record.copyWith({.parameters = index.set(curve.definition().id(), std::move(next))});
    writeElement(handle, std::move(updated));
  });
}

void TimelineTransaction::removeParameterCurve(ElementHandle handle, const std::string& parameterId) {
  runAtomically([&] {
    const ElementRecord& record = parameterElement(handle);
    // Removing a curve that is not there succeeds without a write, whereas editParameter fails on
    // an unknown id.
    if (!record.parameters() || !record.parameters()->find(parameterId)) return;
    const ParameterIndex index = record.parameters()->remove(parameterId);
    // An emptied index becomes no index.
    ElementRecord updated = record.copyWith({.parameters = index, .clearParameters = index.length() == 0});
    writeElement(handle, std::move(updated));
  });
}

void TimelineTransaction::editParameter(
    ElementHandle handle, const std::string& parameterId,
    const std::function<ParameterCurveRecordRef(const ParameterCurveRecordRef&)>& edit) {
  runAtomically([&] {
    const ElementRecord& record = parameterElement(handle);
    const ParameterCurveRecordRef* curve = record.parameters() ? record.parameters()->find(parameterId) : nullptr;
    if (!curve) throw StateFailure("unknown parameter " + parameterId);
    ParameterCurveRecordRef updated = edit(*curve);
    // A callback that returns the ref it was given reports no change, and the element is not
    // written.
    if (updated == *curve) return;
    // The index is known to exist here, because the curve was found in it.
    ElementRecord next = record.copyWith({.parameters = record.parameters()->set(parameterId, std::move(updated))});
    writeElement(handle, std::move(next));
  });
}

void TimelineTransaction::moveParameterKeyframe(ElementHandle handle, const std::string& parameterId,
                                                const RationalTime& from, const RationalTime& to) {
  editParameter(handle, parameterId, [&](const ParameterCurveRecordRef& curve) {
    // Both times are converted before the curve is asked to move anything.
    const std::int64_t fromTicks = detail::exactTicks(from);
    const std::int64_t toTicks = detail::exactTicks(to);
    return curve->moveKeyframe(fromTicks, toTicks);
  });
}

void TimelineTransaction::removeParameterKeyframe(ElementHandle handle, const std::string& parameterId,
                                                  const RationalTime& at) {
  editParameter(handle, parameterId,
                [&](const ParameterCurveRecordRef& curve) { return curve->removeKeyframe(detail::exactTicks(at)); });
}

}  // namespace velmor::timeline
