/*
 * Keeps the shared state of one skim. begin_skim_state opens it, store_skim_request overwrites the
 * waiting time with a newer one, take_skim_ticket hands that time out once with the current
 * generation, and skim_ticket_is_current later tells whether work done for it still counts.
 * Functions that change the state hold the request lock and take the end-time lock inside it; the
 * opposite order could deadlock. Starting and resetting raise the generation, which makes older
 * tickets stale.
 */
#include <velmor_runtime/skim_control.hpp>

namespace velmor::runtime {

bool skim_ticket_is_current(const SkimControl& control, const SkimTicket& ticket) {
  if (control.generation.load() != ticket.generation) return false;
  if (control.active.load()) return true;
  auto end = control.end_time.lock();
  if (!end) return false;
  return **end && same_skim_time(***end, ticket.time);
}

void reset_skim_state(SkimControl& control) {
  auto request = control.request.lock();
  if (!request) return;
  control.active.store(false);
  control.generation.fetch_add(1);
  (*request)->pending.reset();
  (*request)->target.reset();
  if (auto end = control.end_time.lock()) (*end)->reset();
}

bool begin_skim_state(SkimControl& control) {
  auto request = control.request.lock();
  if (!request) return false;
  (*request)->pending.reset();
  (*request)->target.reset();
  if (auto end = control.end_time.lock()) (*end)->reset();
  control.generation.fetch_add(1);
  control.active.store(true);
  return true;
}

bool mark_skim_ending(SkimControl& control, Time time) {
  auto request = control.request.lock();
  if (!request) return false;
  {
    auto end = control.end_time.lock();
    if (!end) return false;
    **end = time;
  }
  // Cleared after the end time is stored, so a reader of skim_ticket_is_current that sees no
  // active skim finds the time in place. The generation stays as it is, so a ticket for that same
  // time remains current.
  control.active.store(false);
  (*request)->pending.reset();
  (*request)->target.reset();
  return true;
}

std::optional<bool> store_skim_request(SkimControl& control, Time time) {
  auto request = control.request.lock();
  if (!request) return std::nullopt;
  if (!control.active.load()) return false;
  (*request)->pending = time;
  (*request)->target = time;
  return true;
}

// An empty outer result means the request lock could not be had, an empty inner one that nothing
// was waiting.
std::optional<std::optional<SkimTicket>> take_skim_ticket(SkimControl& control) {
  auto request = control.request.lock();
  if (!request) return std::nullopt;
  auto pending = std::exchange((*request)->pending, std::nullopt);
  if (!pending) return std::optional<SkimTicket>();
  return std::optional<SkimTicket>(SkimTicket{*pending, control.generation.load()});
}

std::optional<bool> skim_request_pending(const SkimControl& control) {
  auto request = control.request.lock();
  if (!request) return std::nullopt;
  return (*request)->pending.has_value();
}

std::optional<Time> skim_target(const SkimControl& control) {
  auto request = control.request.lock();
  if (!request) return std::nullopt;
  return (*request)->target;
}

}  // namespace velmor::runtime
