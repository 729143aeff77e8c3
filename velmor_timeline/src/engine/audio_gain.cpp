/*
 * Builds immutable trees of audio gain envelopes, converts them to and from their exchange form,
 * and derives retimed ones. A node combines optional dB curves, a list of input envelopes, an
 * optional retime map, and an exact offset and rate. Retiming returns a new node that shares the
 * old parts, and only a map with other than one segment adds a nesting level. Because nesting has
 * no fixed depth, conversion both ways and destruction run on explicit stacks instead of
 * recursion.
 */
#include <velmor_timeline/engine/audio_gain.hpp>

#include <string>
#include <utility>

#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline {
namespace {

// The walk finishes before the check, so the callback only records a mismatch and the throw
// happens outside it. An index without curves passes.
void requireDbSemantic(const ParameterIndex& curves) {
  bool additive = true;
  curves.forEach([&](const std::string&, const ParameterCurveRecordRef& curve) {
    if (curve->definition().semantic() != ParameterSemantic::audioGainDb) additive = false;
  });
  if (!additive) throw StateFailure("only audio dB parameters have an additive composition");
}

}  // namespace

// A null input list is replaced by the shared empty one, which lets toDto dereference inputs_
// without a check. Only takeInputs sets inputs_ back to null, during destruction.
AudioGainEnvelopeRecord::AudioGainEnvelopeRecord(Fields fields)
    : curves_(std::move(fields.curves)),
      inputs_(fields.inputs ? std::move(fields.inputs) : emptyInputs()),
      mapping_(std::move(fields.mapping)),
      offset_(fields.offset),
      rate_(fields.rate) {}

AudioGainEnvelope AudioGainEnvelopeRecord::_(Fields fields) {
  // Built non-const, so that destruction may take the inputs of a node it owns alone.
  return AudioGainEnvelope(new AudioGainEnvelopeRecord(std::move(fields)));
}

// One list serves every node without inputs. The static keeps its own reference, so a node's
// reference is not unique and takeInputs merely drops it.
const AudioGainEnvelopeRecord::Inputs& AudioGainEnvelopeRecord::emptyInputs() {
  static const Inputs empty(new InputList());
  return empty;
}

// Moves the envelopes of a list this node holds alone into `pending`, so that they are released
// one by one instead of recursively.
void AudioGainEnvelopeRecord::takeInputs(Inputs& list, std::vector<AudioGainEnvelope>& pending) {
  // Unique ownership means no other holder can see the items being moved out. A list shared with
  // another node, as affine produces, must stay intact and only loses one reference.
  if (list && list->unique()) {
    auto& items = const_cast<InputList&>(*list).items;
    for (AudioGainEnvelope& e : items) pending.push_back(std::move(e));
    items.clear();
  }
  list.reset();
}

// Default destruction would recurse once per nesting level, so a chain made by thousands of
// remapped calls could exhaust the call stack. Here the pending vector grows on the heap instead.
AudioGainEnvelopeRecord::~AudioGainEnvelopeRecord() {
  std::vector<AudioGainEnvelope> pending;
  takeInputs(inputs_, pending);
  while (!pending.empty()) {
    AudioGainEnvelope e = std::move(pending.back());
    pending.pop_back();
    // A node still held elsewhere keeps its inputs. For a node owned only by e, the inputs move to
    // pending first, so its own destructor finds a null list and an empty stack.
    if (e->unique()) takeInputs(const_cast<AudioGainEnvelopeRecord&>(*e).inputs_, pending);
    // e is released here with no inputs of its own left to descend into.
  }
}

// Converts one node only and leaves inputs null, since fromDto attaches them once they are built.
// Curves that are present must all be audio dB.
AudioGainEnvelopeRecord::Fields AudioGainEnvelopeRecord::nodeFieldsFromDto(const AudioGainEnvelopeDto& dto) {
  Fields fields;
  fields.curves = parameterCurvesFromDto(dto.curves());
  if (fields.curves) requireDbSemantic(*fields.curves);
  (void)TimelineClock::toTicks(dto.offset());
  fields.offset = dto.offset();
  // No segments means a null mapping, which toDto writes back as an empty list.
  if (!dto.retimeSegments().empty()) {
    std::vector<RetimeSegmentRecord> segments;
    segments.reserve(dto.retimeSegments().size());
    for (const RetimeSegmentDto& s : dto.retimeSegments()) {
      const std::int64_t projectDuration = TimelineClock::toTicks(s.projectDuration());
      const std::int64_t sourceStart = TimelineClock::toTicks(s.sourceStart());
      const std::int64_t sourceDelta = TimelineClock::toTicks(s.sourceDelta());
      segments.emplace_back(projectDuration, sourceStart, sourceDelta);
    }
    fields.mapping = RetimeMapRecord::create(std::move(segments));
  }
  fields.rate = dto.rate();
  return fields;
}

AudioGainEnvelope AudioGainEnvelopeRecord::fromDto(const AudioGainEnvelopeDto& dto) {
  // Depth first with an explicit stack: a node is checked on the way down and built once all its
  // inputs are.
  struct Frame {
    const AudioGainEnvelopeDto* dto;
    Fields fields;
    std::vector<AudioGainEnvelope> inputs;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&dto, nodeFieldsFromDto(dto), {}});
  while (true) {
    // This reference dies when the stack grows, so after each push the loop restarts and fetches
    // the top again. The input reference below points into the DTO and is not affected.
    Frame& top = stack.back();
    if (top.next < top.dto->inputs().size()) {
      const AudioGainEnvelopeDto& input = top.dto->inputs()[top.next++];
      // True only before the first input is finished, so the full size is reserved once.
      if (top.inputs.empty()) top.inputs.reserve(top.dto->inputs().size());
      stack.push_back(Frame{&input, nodeFieldsFromDto(input), {}});
      continue;
    }
    Fields fields = std::move(top.fields);
    // A leaf leaves the list null and the constructor supplies the shared empty one.
    if (!top.inputs.empty()) {
      auto list = makeRef<InputList>();
      list->items = std::move(top.inputs);
      fields.inputs = Inputs(std::move(list));
    }
    AudioGainEnvelope built = _(std::move(fields));
    stack.pop_back();
    if (stack.empty()) return built;
    // Appending in visiting order keeps the DTO's input order: for a root with inputs A and B, A
    // is completed, then B, then the root.
    stack.back().inputs.push_back(std::move(built));
  }
}

AudioGainEnvelope AudioGainEnvelopeRecord::fromCurves(ParameterIndex curves) {
  requireDbSemantic(curves);
  Fields fields;
  fields.curves = std::move(curves);
  return _(std::move(fields));
}

// Mirrors fromDto, with inputs converted before the node that holds them. Raw pointers suffice
// because this node keeps its whole subtree alive during the call.
AudioGainEnvelopeDto AudioGainEnvelopeRecord::toDto() const {
  struct Frame {
    const AudioGainEnvelopeRecord* node;
    std::vector<AudioGainEnvelopeDto> inputs;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{this, {}});
  while (true) {
    Frame& top = stack.back();
    const auto& items = top.node->inputs_->items;
    if (top.next < items.size()) {
      if (top.inputs.empty()) top.inputs.reserve(items.size());
      const AudioGainEnvelopeRecord* input = items[top.next++].get();
      stack.push_back(Frame{input, {}});
      continue;
    }
    // Refers to the node, not to the frame, which is popped below.
    const AudioGainEnvelopeRecord& node = *top.node;
    std::vector<RetimeSegmentDto> segments;
    if (node.mapping_) {
      for (const RetimeSegmentRecord& s : node.mapping_->segments()) {
        segments.emplace_back(TimelineClock::fromTicks(s.projectDuration()), TimelineClock::fromTicks(s.sourceStart()),
                              TimelineClock::fromTicks(s.sourceDelta()));
      }
    }
    AudioGainEnvelopeDto built(parameterCurvesToDto(node.curves_), std::move(top.inputs), std::move(segments),
                               node.offset_, node.rate_);
    stack.pop_back();
    if (stack.empty()) return built;
    stack.back().inputs.push_back(std::move(built));
  }
}

// Cancels common factors crosswise before multiplying, which keeps intermediate values small and
// the result exact. For 4/9 times 3/8, g1 is 4 and g2 is 3, so the steps are 1/3, times 1, divided
// by 2, giving 1/6. Denominators must be positive.
RationalTime AudioGainEnvelopeRecord::exactProduct(const RationalTime& a, const RationalTime& b) {
  const std::int64_t g1 = detail::gcdAgainstPositive(a.numerator(), b.denominator());
  const std::int64_t g2 = detail::gcdAgainstPositive(b.numerator(), a.denominator());
  return RationalTime(a.numerator() / g1, a.denominator() / g2)
      .multipliedBy(b.numerator() / g2)
      .dividedBy(b.denominator() / g1);
}

// Substitutes shift + scale * t into this node's offset + rate * t. With offset 1, rate 2, scale
// 1/2 and shift 3, the new offset is 7 and the new rate 1. Curves, inputs and mapping are carried
// over unchanged.
AudioGainEnvelope AudioGainEnvelopeRecord::affine(const RationalTime& scale, const RationalTime& shift) const {
  const RationalTime offset = offset_ + exactProduct(rate_, shift);
  (void)TimelineClock::toTicks(offset);
  return _(Fields{curves_, inputs_, mapping_, offset, exactProduct(rate_, scale)});
}

AudioGainEnvelope AudioGainEnvelopeRecord::stretched(std::int64_t numerator, std::int64_t denominator) const {
  return affine(RationalTime(numerator, denominator), RationalTime::zero());
}

// The shift is multiplied by the current rate before it joins the offset: at rate 2, a shift of 10
// ticks moves the offset by 20.
AudioGainEnvelope AudioGainEnvelopeRecord::shifted(std::int64_t ticks) const {
  return affine(RationalTime::seconds(1), TimelineClock::fromTicks(ticks));
}

AudioGainEnvelope AudioGainEnvelopeRecord::remapped(const RetimeMap& map) const {
  // A single segment is a straight line, so it folds into offset and rate without another level. A
  // segment with project duration 100, source start 50 and source delta 200 gives scale 2 and
  // shift 50 ticks.
  if (map->segments().size() == 1) {
    const RetimeSegmentRecord& s = map->segments().front();
    return affine(RationalTime(s.sourceDelta(), s.projectDuration()), TimelineClock::fromTicks(s.sourceStart()));
  }
  auto list = makeRef<InputList>();
  // The new node takes shared ownership of this one, so this object must already be held by
  // reference, as those built through _ are.
  list->items.push_back(AudioGainEnvelope(this));
  Fields fields;
  fields.inputs = Inputs(std::move(list));
  fields.mapping = map;
  return _(std::move(fields));
}

}  // namespace velmor::timeline
