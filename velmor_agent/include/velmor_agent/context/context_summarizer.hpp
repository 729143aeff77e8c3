#pragma once
// Compresses the older part of a session into a continuation summary by asking the session's own
// model: the transcript is cut into fragments that fit 85% of the input budget, summarised one
// after another (each with the summary so far), and every answer must have the five sections.

#include <string>
#include <vector>

#include <velmor_agent/context/context_builder.hpp>
#include <velmor_agent/model/model_adapter.hpp>
#include <velmor_async/task.hpp>

namespace velmor::agent {

inline constexpr const char* summarySource = "model-summary";
inline constexpr const char* editorSummaryGuidance =
    "For video editing preserve project, timeline, sequence and clip IDs, lane relationships, source versus "
    "timeline time, keyframe units, mask identifiers, committed edits and unsaved or uncertain results. Preserve "
    "user constraints and pending edits. Preserve the latest confirmed workspace and version IDs and whether any "
    "later edit or error invalidated them. Compaction alone does not invalidate a successful query or commit. Reuse "
    "its version for the next sequential write; do not add a pending query merely because a summary was created. "
    "Requery only when the target changes or a stale/uncertain result requires reconciliation. Preserve durable "
    "resultId references and cursors needed for pending reads. Do not copy full curves or unrelated tool call IDs. "
    "Keep the summary concise: group completed edits by target, retain only latest valid version, exact pending "
    "actions and user constraints. Do not repeat the same IDs under multiple headings.";

namespace detail {
// The five "## " headings in order, each followed by content, and no code fence anywhere.
[[nodiscard]] bool hasContinuationSections(std::string_view text);
}  // namespace detail

class ModelContextSummarizer {
 public:
  // The adapter must outlive the summariser.
  ModelContextSummarizer(const ModelAdapter& adapter, ContextBuilder budgets, std::string guidance);

  [[nodiscard]] const ContextBuilder& budgets() const noexcept { return budgets_; }
  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  // The fixed instructions followed by the guidance.
  [[nodiscard]] const std::string& instructions() const noexcept { return instructions_; }
  // Each request's output budget: maxOutputTokens within 1 and min(2048, maxInputTokens / 8).
  [[nodiscard]] std::int64_t outputBudget() const noexcept;

  // The continuation summary of the messages; the empty text for none, without a model call.
  // AgentCancelled, ContextOverflow("Summary instructions exceed input budget"),
  // ModelProtocolException("Unexpected summary event" / "Invalid continuation summary"), or the
  // adapter's own failure.
  [[nodiscard]] async::Task<std::string> summarize(std::vector<AgentMessage> messages,
                                                   CancellationToken cancellation) const;

 private:
  const ModelAdapter& adapter_;
  ContextBuilder budgets_;
  std::string instructions_;
  std::string source_ = summarySource;
};

}  // namespace velmor::agent
