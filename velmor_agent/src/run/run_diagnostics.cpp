/*
 * Times the model streams of a run and keeps a bounded list of span records, which toJson exports.
 * modelEvents wraps an adapter's stream: once the wrapper runs, relay subscribes to the inner
 * stream, shows each event to a ModelSpan, forwards it to the sink and waits until the stream ends
 * or the consumer stops. Both ways out write the span's record to the RunDiagnostics that the span
 * keeps alive. Times are microseconds on a steady clock, so changes to the wall clock don't affect
 * them.
 */
#include <velmor_agent/run/run_diagnostics.hpp>

namespace velmor::agent {

namespace {

// One model stream's span, filled in as its events pass.
struct ModelSpan {
  std::shared_ptr<RunDiagnostics> diagnostics;
  CancellationToken token;
  std::string stage;
  std::int64_t start = 0;
  std::string outcome = "incomplete";
  std::optional<Json> usage;
  std::optional<std::int64_t> firstEventUs;
  std::optional<std::int64_t> firstTextUs;
  Json failureKeys = Json::object();
  std::exception_ptr failure;
  // A stop and the stream's own end can both reach record(); only the first adds a span.
  bool recorded = false;
  bool stopped = false;
  ModelEventSubscription subscription;
  async::Completer<> finished;

  // Both times count from start and are set once. A full response also sets firstTextUs when no
  // delta did: with start at 1000 and the response at 5000 it becomes 4000. Any other event type
  // would make std::get throw.
  void observe(const ModelEvent& event) {
    const std::int64_t elapsed = diagnostics->nowUs() - start;
    if (!firstEventUs) firstEventUs = elapsed;
    if (const auto* delta = std::get_if<TextDelta>(&event)) {
      if (!firstTextUs && !delta->text.empty()) firstTextUs = elapsed;
      return;
    }
    const auto& response = std::get<ModelResponse>(event);
    if (!firstTextUs && !response.text().empty()) firstTextUs = elapsed;
    outcome = "completed";
    if (response.usage()) usage = response.usage()->toJson();
  }

  // Rethrows the error only to sort it by type. It neither records nor ends the span, so relay
  // keeps waiting for the done callback or a stop.
  void fail(std::exception_ptr error) {
    failure = error;
    try {
      std::rethrow_exception(error);
    } catch (const ModelConnectionException& e) {
      failureKeys["connectionKind"] = std::string(name(e.kind()));
      failureKeys["connectionStage"] = std::string(name(e.stage()));
      failureKeys["osErrorCode"] = e.osErrorCode() ? Json(*e.osErrorCode()) : Json(nullptr);
    } catch (const ModelHttpException& e) {
      failureKeys["httpStatus"] = e.httpStatus();
    } catch (...) {}
    outcome = "error";
  }

  void record() {
    if (recorded) return;
    recorded = true;
    // Cancellation wins over an outcome of completed or error that was set earlier.
    if (token.isCancelled()) outcome = "cancelled";
    Json extra = Json::object();
    if (usage) extra["usage"] = *usage;
    extra["firstEventUs"] = firstEventUs ? Json(*firstEventUs) : Json(nullptr);
    extra["firstTextUs"] = firstTextUs ? Json(*firstTextUs) : Json(nullptr);
    for (const auto& [key, value] : failureKeys.items()) extra[key] = value;
    diagnostics->record(stage, start, outcome, extra);
  }

  void end() {
    if (!finished.isCompleted()) finished.complete();
  }
};

async::Task<> relay(std::shared_ptr<ModelSpan> span, ModelEventStream inner, ModelEventSink sink) {
  // The consumer left: stop the request and record what was reached.
  sink.onStop([span] {
    span->stopped = true;
    span->subscription.cancel();
    span->record();
    span->end();
  });
  span->subscription = inner.listen(
      [span, sink](const ModelEvent& event) {
        span->observe(event);
        sink.emit(event);
      },
      [span](std::exception_ptr error) { span->fail(std::move(error)); },
      [span] {
        span->record();
        span->end();
      });
  co_await span->finished.future();
  // Breaks the cycle through the inner stream's listeners.
  span->subscription = {};
  // After a stop nobody is left to receive the failure, so it is dropped.
  if (span->failure && !span->stopped) std::rethrow_exception(span->failure);
}

}  // namespace

std::shared_ptr<RunDiagnostics> RunDiagnostics::create() {
  return std::shared_ptr<RunDiagnostics>(new RunDiagnostics());
}

const async::ContextKey<std::shared_ptr<RunDiagnostics>>& RunDiagnostics::currentKey() {
  static const async::ContextKey<std::shared_ptr<RunDiagnostics>> key;
  return key;
}

std::shared_ptr<RunDiagnostics> RunDiagnostics::current() {
  const auto* found = async::Context::current().find(currentKey());
  return found == nullptr ? nullptr : *found;
}

std::int64_t RunDiagnostics::nowUs() const noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count();
}

void RunDiagnostics::record(const std::string& stage, std::int64_t startUs, const std::string& outcome,
                            const Json& extra) {
  // A full list keeps its oldest spans and only counts the later ones.
  if (spans_.size() >= maxSpans) {
    ++dropped_;
    return;
  }
  Json span = {{"stage", stage}, {"startUs", startUs}, {"durationUs", nowUs() - startUs}, {"outcome", outcome}};
  // Keys in extra replace fields of the same name set above.
  for (const auto& [key, value] : extra.items()) span[key] = value;
  spans_.push_back(std::move(span));
}

ModelEventStream RunDiagnostics::modelEvents(const ModelAdapter& adapter, ModelRequest request, CancellationToken token,
                                             bool summary) {
  auto span = std::make_shared<ModelSpan>();
  span->diagnostics = shared_from_this();
  span->token = token;
  span->stage = summary ? "summaryModel" : "model";
  ModelEventStream inner = adapter.stream(std::move(request), std::move(token));
  return ModelEventStream([span, inner](ModelEventSink sink) {
    // Taken when the stream is run, not when modelEvents is called, so idle time before that isn't
    // counted.
    span->start = span->diagnostics->nowUs();
    return relay(span, inner, std::move(sink));
  });
}

Json RunDiagnostics::toJson() const {
  Json spans = Json::array();
  for (const Json& span : spans_) spans.push_back(span);
  return {{"elapsedUs", nowUs()}, {"dropped", dropped_}, {"spans", std::move(spans)}};
}

}  // namespace velmor::agent
