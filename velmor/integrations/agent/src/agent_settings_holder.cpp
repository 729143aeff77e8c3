/*
 * Holds the current assistant settings and applies changes to them through a queue. Building
 * starts a load, which publishes its outcome as the state and also completes a future that waiting
 * changes and the runtime provider use. Each change hands the state to a service method that saves
 * it, and publishes the result only if the holder is still alive. The queue is created in build,
 * so build has to run before any change is requested.
 */
#include <velmor/integrations/agent/agent_settings_service.hpp>

namespace velmor::integrations::agent {

AgentSettings::Value AgentSettings::build(providers::Ref& ref) {
  service_ = ref.watch(agentSettingsServiceProvider);
  token_ = ref.token();
  // Created once and kept across rebuilds, so changes requested before and after a rebuild go
  // through the same queue.
  if (!queue_) queue_.emplace(ref.container().executor());
  async::Completer<AgentSettingsState> done;
  loaded_ = done.future();
  settledInBuild_.reset();
  // A load that finishes without suspending does so inside this call. The flag makes it leave its
  // outcome in settledInBuild_, which build returns as the initial state, instead of calling
  // setState during the build.
  building_ = true;
  load(this, service_, token_, std::move(done)).detach();
  building_ = false;
  return settledInBuild_ ? *settledInBuild_ : Value{};
}

// Static with a plain pointer: self may be gone once the load resumes, so it is touched only after
// the token has been found alive.
async::Task<void> AgentSettings::load(AgentSettings* self, std::shared_ptr<AgentSettingsService> service,
                                      providers::AliveToken token, async::Completer<AgentSettingsState> done) {
  Value next;
  next.isLoading = false;
  try {
    auto loading = service->load();
    next.value = co_await loading;
  } catch (...) {
    next.error = std::current_exception();
  }
  // The state first: a change waiting for the load reads it as soon as the load completes.
  const Value outcome = next;
  if (token.alive()) {
    if (self->building_) {
      self->settledInBuild_ = std::move(next);
    } else {
      self->setState(std::move(next));
    }
  }
  // Runs even when the token is dead, so nobody waiting on the future of an outdated load is left
  // hanging.
  if (outcome.error) {
    done.fail(outcome.error);
  } else {
    done.complete(*outcome.value);
  }
}

async::Task<void> AgentSettings::replace(Transformation transformation) {
  // The step holds the token: a holder rebuilt or disposed meanwhile is left alone.
  return queue_->run([this, token = token_, service = service_, transformation = std::move(transformation)] {
    return apply(this, token, service, transformation);
  });
}

async::Task<void> AgentSettings::apply(AgentSettings* self, providers::AliveToken token,
                                       std::shared_ptr<AgentSettingsService> service, Transformation transformation) {
  if (!token.alive()) co_return;
  if (self->state().isLoading || !self->state().value) {
    // A load still running is awaited; a failed one fails the step with its error.
    async::SharedFuture<AgentSettingsState> loaded = self->loaded_;
    co_await loaded;
    // The holder may have been rebuilt or disposed during the wait, so the token is asked again
    // after each await before self is used.
    if (!token.alive()) co_return;
  }
  if (self->state().error && !self->state().value) std::rethrow_exception(self->state().error);
  // The state is read when the step runs, not when it was requested, so a change builds on what
  // earlier steps have published.
  auto transforming = transformation(*service, *self->state().value);
  AgentSettingsState next = co_await transforming;
  // The service may already have saved the change at this point; a dead token only stops the
  // publishing. A transformation that throws leaves the published state as it was.
  if (!token.alive()) co_return;
  Value published;
  published.isLoading = false;
  published.value = std::move(next);
  self->setState(std::move(published));
}

async::Task<void> AgentSettings::upsertProvider(AgentProviderInput input) {
  return replace([input = std::move(input)](AgentSettingsService& service, AgentSettingsState state) {
    return service.upsertProvider(std::move(state), input);
  });
}

async::Task<void> AgentSettings::setProviderEnabled(std::string providerId, bool enabled) {
  return replace(
      [providerId = std::move(providerId), enabled](AgentSettingsService& service, AgentSettingsState state) {
        return service.setProviderEnabled(std::move(state), providerId, enabled);
      });
}

async::Task<void> AgentSettings::selectModel(std::string providerId, std::string modelId) {
  return replace([providerId = std::move(providerId), modelId = std::move(modelId)](AgentSettingsService& service,
                                                                                    AgentSettingsState state) {
    return service.selectModel(std::move(state), providerId, modelId);
  });
}

const providers::NotifierProvider<AgentSettings> agentSettingsProvider{"agentSettingsProvider"};

}  // namespace velmor::integrations::agent
