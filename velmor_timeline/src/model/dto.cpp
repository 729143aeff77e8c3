/*
 * Builds, copies and tears down timeline transfer objects. Gain envelopes nest through their
 * inputs, so copy construction and destruction walk that tree with an explicit work list instead
 * of recursing, and copy assignment goes through the copy constructor. A transition keeps its
 * optional phase data behind one shared pointer to const, and its accessors substitute defaults
 * while that pointer is null.
 */
#include <velmor_timeline/model/dto.hpp>

#include <utility>

namespace velmor::timeline {

AudioGainEnvelopeDto::AudioGainEnvelopeDto(std::vector<ParameterCurveDto> curves,
                                           std::vector<AudioGainEnvelopeDto> inputs,
                                           std::vector<RetimeSegmentDto> retimeSegments, RationalTime offset,
                                           RationalTime rate)
    : curves_(std::move(curves)),
      inputs_(std::move(inputs)),
      retimeSegments_(std::move(retimeSegments)),
      offset_(offset),
      rate_(rate) {}

// Leaves inputs_ out of the initializer list: copying it there would call this constructor again
// for each level and use stack in proportion to the nesting depth.
AudioGainEnvelopeDto::AudioGainEnvelopeDto(const AudioGainEnvelopeDto& other)
    : curves_(other.curves_), retimeSegments_(other.retimeSegments_), offset_(other.offset_), rate_(other.rate_) {
  // Each node is copied without its inputs; the inputs are copied from a work list.
  std::vector<std::pair<const AudioGainEnvelopeDto*, AudioGainEnvelopeDto*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    to->inputs_.reserve(from->inputs_.size());
    for (const AudioGainEnvelopeDto& input : from->inputs_) {
      // The empty input list is what keeps this copy shallow; the children of input follow when
      // its own pair comes off the work list.
      to->inputs_.push_back(AudioGainEnvelopeDto(input.curves_, {}, input.retimeSegments_, input.offset_, input.rate_));
    }
    // Addresses into to->inputs_ are taken only once that vector is complete, since a push_back
    // that reallocates would leave them dangling. No later work item appends to it.
    for (std::size_t i = 0; i < from->inputs_.size(); ++i) pending.emplace_back(&from->inputs_[i], &to->inputs_[i]);
  }
}

AudioGainEnvelopeDto& AudioGainEnvelopeDto::operator=(const AudioGainEnvelopeDto& other) {
  // Copies first and then moves the temporary in, so a copy that throws leaves this object
  // unchanged, and assigning from an envelope nested in this one works. The temporary must bind to
  // a move assignment; without one this line would call itself without end.
  if (this != &other) *this = AudioGainEnvelopeDto(other);
  return *this;
}

AudioGainEnvelopeDto::~AudioGainEnvelopeDto() {
  if (inputs_.empty()) return;
  // Detach every nested input onto one work list first; each envelope then dies without inputs, so
  // the recursion below this frame is one level deep at most.
  std::vector<AudioGainEnvelopeDto> pending = std::move(inputs_);
  while (!pending.empty()) {
    // Moved out before pop_back, which destroys the element.
    AudioGainEnvelopeDto node = std::move(pending.back());
    pending.pop_back();
    for (AudioGainEnvelopeDto& input : node.inputs_) pending.push_back(std::move(input));
    node.inputs_.clear();
  }
}

TransitionDto::TransitionDto(TransitionId id, StorylineId storylineId, std::optional<ElementId> leftId,
                             std::optional<ElementId> rightId, RationalTime duration, RationalTime startOffset,
                             TransitionTiming timing, TransitionDtoOptions options)
    : id_(std::move(id)),
      storylineId_(std::move(storylineId)),
      leftId_(std::move(leftId)),
      rightId_(std::move(rightId)),
      duration_(duration),
      startOffset_(startOffset),
      timing_(timing),
      payloadRef_(std::move(options.payloadRef)) {
  // Without any phase option no Phase is allocated, and phase_ stays null. Moving payloadRef out
  // above does not disturb the members tested here.
  const bool payloadOnly = !options.effectDuration && options.phaseSegments.empty() && options.effectWindows.empty() &&
                           !options.overlapReduction;
  if (payloadOnly) return;
  phase_ = std::make_shared<const Phase>(Phase{options.effectDuration, std::move(options.phaseSegments),
                                               std::move(options.effectWindows), options.overlapReduction});
}

namespace {
// Returned by reference when there is no phase data, so they need static lifetime.
const std::vector<TransitionPhaseSegmentDto> kNoPhaseSegments;
const std::vector<TransitionEffectWindowDto> kNoEffectWindows;
}  // namespace

std::optional<RationalTime> TransitionDto::effectDuration() const noexcept {
  return phase_ ? phase_->effectDuration : std::nullopt;
}

const std::vector<TransitionPhaseSegmentDto>& TransitionDto::phaseSegments() const noexcept {
  return phase_ ? phase_->phaseSegments : kNoPhaseSegments;
}

const std::vector<TransitionEffectWindowDto>& TransitionDto::effectWindows() const noexcept {
  return phase_ ? phase_->effectWindows : kNoEffectWindows;
}

TimelineDto::TimelineDto(const TimelineDto&) = default;
// noexcept lets a growing std::vector move timelines instead of copying them.
TimelineDto::TimelineDto(TimelineDto&&) noexcept = default;
TimelineDto& TimelineDto::operator=(const TimelineDto&) = default;
TimelineDto& TimelineDto::operator=(TimelineDto&&) noexcept = default;
TimelineDto::~TimelineDto() = default;

RationalTime TransitionDto::overlapReduction() const noexcept {
  // An explicit reduction wins, even one of zero. Otherwise an overlap transition lasting 1/2
  // reduces by 1/2, and one on media handles by zero.
  if (phase_ && phase_->overlapReduction) return *phase_->overlapReduction;
  return timing_ == TransitionTiming::overlap ? duration_ : RationalTime::zero();
}

}  // namespace velmor::timeline
