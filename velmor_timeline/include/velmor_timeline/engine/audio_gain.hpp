#pragma once
// Audio gain envelopes: the gain an element inherits from the containers above it.
//
// An envelope is a small immutable tree shared through Ref. Each node holds dB gain curves (all
// with the semantic audioGainDb, so that their values add up), nested input envelopes, an
// optional retime mapping, and an affine time map: for a caller time t (seconds from the start of
// the element that carries the envelope) the node's own time is u = offset + rate * t, carried
// through the mapping's project-to-source function when there is one; the node's curves read at
// that time and every input receives it as its own caller time. The kernel never evaluates an
// envelope; it keeps it aligned with the element's time when the element is edited.
//
// Edits build new nodes that share the old curves, inputs and mapping; a multi-segment remap
// wraps the old envelope instead of copying it, so every such retime nests one level deeper.
// Reading, writing and destruction walk the nesting iteratively, so no depth exhausts the stack.

#include <cstdint>
#include <optional>
#include <vector>

#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/engine/retime_map.hpp>
#include <velmor_timeline/model/dto.hpp>
#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::timeline {

namespace detail {
struct TestView;  // the tests' window on private steps
}  // namespace detail

class AudioGainEnvelopeRecord;
using AudioGainEnvelope = Ref<const AudioGainEnvelopeRecord>;

class AudioGainEnvelopeRecord final : public RefCounted {
 public:
  // Builds and validates an envelope: its curves (every curve check, "duplicate parameter id"),
  // the dB semantic, an offset on the tick grid, the inputs in order, the retime segments; any
  // depth of nesting.
  [[nodiscard]] static AudioGainEnvelope fromDto(const AudioGainEnvelopeDto& dto);
  // An envelope with these curves and nothing else. StateFailure "only audio dB parameters have an
  // additive composition" when a curve is not an audioGainDb parameter.
  [[nodiscard]] static AudioGainEnvelope fromCurves(ParameterIndex curves);
  [[nodiscard]] AudioGainEnvelopeDto toDto() const;

  // The envelope seen through the caller-time map t -> scale * t + shift: it reads at t what this
  // one reads at scale * t + shift. The new offset must lie on the tick grid.
  [[nodiscard]] AudioGainEnvelope affine(const RationalTime& scale, const RationalTime& shift) const;
  // affine(numerator / denominator, 0); the denominator must be positive.
  [[nodiscard]] AudioGainEnvelope stretched(std::int64_t numerator, std::int64_t denominator) const;
  // affine(1, ticks / 1,411,200,000).
  [[nodiscard]] AudioGainEnvelope shifted(std::int64_t ticks) const;
  // The envelope seen through a retime map placed in front of it: one segment folds into the
  // affine map, several wrap this envelope as the single input of a new node.
  [[nodiscard]] AudioGainEnvelope remapped(const RetimeMap& map) const;

  // Absent when the node has no curves.
  [[nodiscard]] const std::optional<ParameterIndex>& curves() const noexcept { return curves_; }
  [[nodiscard]] const std::vector<AudioGainEnvelope>& inputs() const noexcept { return inputs_->items; }
  // Null when the node has no mapping.
  [[nodiscard]] const RetimeMap& mapping() const noexcept { return mapping_; }
  [[nodiscard]] const RationalTime& offset() const noexcept { return offset_; }
  [[nodiscard]] const RationalTime& rate() const noexcept { return rate_; }
  // Identity of the input list (shared between an envelope and its affine variants).
  [[nodiscard]] const void* inputsIdentity() const noexcept { return inputs_.get(); }

  ~AudioGainEnvelopeRecord();

 private:
  friend struct detail::TestView;

  // The exact product of two rationals, found whenever the reduced result has 64-bit components.
  [[nodiscard]] static RationalTime exactProduct(const RationalTime& a, const RationalTime& b);

  struct InputList : RefCounted {
    std::vector<AudioGainEnvelope> items;
  };
  using Inputs = Ref<const InputList>;

  // The private constructor with its named values and their defaults.
  struct Fields {
    std::optional<ParameterIndex> curves;
    Inputs inputs;  // null: the shared empty list
    RetimeMap mapping;
    RationalTime offset = RationalTime::zero();
    RationalTime rate = RationalTime::seconds(1);
  };
  [[nodiscard]] static AudioGainEnvelope _(Fields fields);
  explicit AudioGainEnvelopeRecord(Fields fields);

  // One node's own fields from the exchange form, checked; its inputs are left out.
  [[nodiscard]] static Fields nodeFieldsFromDto(const AudioGainEnvelopeDto& dto);
  [[nodiscard]] static const Inputs& emptyInputs();
  static void takeInputs(Inputs& list, std::vector<AudioGainEnvelope>& pending);

  std::optional<ParameterIndex> curves_;
  Inputs inputs_;
  RetimeMap mapping_;
  RationalTime offset_;
  RationalTime rate_;
};

}  // namespace velmor::timeline
