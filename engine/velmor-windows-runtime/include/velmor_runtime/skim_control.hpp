#pragma once
// The shared record of skimming: the newest skim request wins between request threads and the
// session's canvas thread. One per session, shared by counted ownership.
//
// Locks: the request lock (pending request, newest target, and the writes of `active`), then the
// end lock (the time skimming is being ended at), never the other way round; both mark themselves
// broken when a holder unwinds. `generation` and `active` are also read without a lock; any change
// of `generation` makes every ticket taken before it stale. Skim times compare field by field:
// 1/2 and 2/4 are different skim times.

#include <atomic>
#include <cstdint>
#include <optional>

#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/poisoning_lock.hpp>

namespace velmor::runtime {

using playback_contract::PoisoningLock;
using playback_contract::Time;

struct SkimRequestRecord {
  std::optional<Time> pending;  // the newest request the canvas thread has not taken yet
  std::optional<Time> target;   // the newest request of the gesture, taken or not
};

struct SkimControl {
  PoisoningLock<SkimRequestRecord> request;
  PoisoningLock<std::optional<Time>> end_time;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> worker_scheduled{false};   // a drain command is queued or running
  std::atomic<bool> active{false};             // written under the request lock only
  std::atomic<std::uint64_t> drain_rounds{0};  // requests taken by drain commands, for diagnostics
};

// What a drain takes for one frame: the request's time and the generation read with it.
struct SkimTicket {
  Time time;
  std::uint64_t generation = 0;
};

[[nodiscard]] constexpr bool same_skim_time(Time a, Time b) noexcept {
  return a.numerator == b.numerator && a.denominator == b.denominator;
}

// Whether the frame being prepared for `ticket` is still wanted: its generation holds and either
// skimming is active or it is ending at exactly the ticket's time. A broken end lock: false.
[[nodiscard]] bool skim_ticket_is_current(const SkimControl& control, const SkimTicket& ticket);

// Ends skimming and invalidates every ticket. A broken request lock changes nothing; a broken end
// lock leaves the end time.
void reset_skim_state(SkimControl& control);

// Skimming begins: pending, target and end time emptied, generation raised, active set. False
// when the request lock is broken (nothing changed).
bool begin_skim_state(SkimControl& control);

// Skimming ends at `time`: end time set, active cleared, pending and target emptied. False when
// either lock is broken (nothing changed).
[[nodiscard]] bool mark_skim_ending(SkimControl& control, Time time);

// Stores `time` as the pending request and the target. None when the request lock is broken;
// false when skimming is not active.
[[nodiscard]] std::optional<bool> store_skim_request(SkimControl& control, Time time);

// Takes the pending request with the generation. The outer none when the request lock is broken.
[[nodiscard]] std::optional<std::optional<SkimTicket>> take_skim_ticket(SkimControl& control);

// Whether a request is pending. None when the request lock is broken.
[[nodiscard]] std::optional<bool> skim_request_pending(const SkimControl& control);

// The newest request of the gesture; none also when the request lock is broken.
[[nodiscard]] std::optional<Time> skim_target(const SkimControl& control);

}  // namespace velmor::runtime
