/*
 * Carries a one-way cancel signal that other code can poll, turn into an AgentCancelled throw or
 * await; a repeated cancel does nothing, as the completer must complete only once.
 */
#include <velmor_agent/run/cancellation_token.hpp>

#include <velmor_agent/errors.hpp>

namespace velmor::agent {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() {
  if (!state_->signal.isCompleted()) state_->completer.complete();
}

bool CancellationToken::isCancelled() const noexcept { return state_->signal.isCompleted(); }

void CancellationToken::throwIfCancelled() const {
  if (isCancelled()) throw AgentCancelled();
}

async::SharedFuture<> CancellationToken::whenCancelled() const { return state_->signal; }

}  // namespace velmor::agent
