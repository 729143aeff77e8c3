#pragma once
// Whole timelines in the project database: saved by comparison with the stored rows (only rows
// whose ordinal or text differs are written, rows the document lost are deleted, the revision
// always rises by one), loaded in one transaction with every stored row checked, and validated by
// building a kernel per sequence.
//
// Revisions of one timeline id never repeat: a first save continues from the tombstone that
// deleting the timeline left (0 without one). A save naming another revision than the stored one
// (0 while absent) is refused: "Project revision is <stored>, expected <given>".
//
// No state beyond the database; calls do not queue themselves (the project's job queue runs them
// one at a time). Use on the database's executor thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_project/model/operation_receipt.hpp>
#include <velmor_project/persistence/database.hpp>
#include <velmor_timeline/engine/kernel.hpp>

namespace velmor::project {

// Payload id to the number of element and transition references of all sequences.
using PayloadReferenceCounts = std::map<std::string, std::int64_t, std::less<>>;

// The store is in a state that refuses the operation (a revision that cannot rise further).
class ProjectStateFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoadedTimeline {
  TimelineDocument document;
  // In the document's sequence order; empty unless loaded for editing. Held by pointer so that a
  // kernel never moves while the editor holds a transaction on it.
  std::vector<std::unique_ptr<timeline::TimelineKernel>> kernels;
  PayloadReferenceCounts referenceCounts;
};

struct TimelineSummary {
  std::string id;
  std::string name;
  std::int64_t revision = 0;
  bool pinned = false;
};

// Called by validate with each sequence and the kernel built from it (the callee may keep it).
using OnValidatedTimeline = std::function<void(const timeline::TimelineDto&, timeline::TimelineKernel&)>;

class TimelineRepository {
 public:
  explicit TimelineRepository(ProjectDatabase& database) noexcept : database_(&database) {}

  // One select; each argument must be a text or an integer (std::invalid_argument otherwise).
  async::Task<CompactResult> rows(std::string sql, SqlArgs args = {});
  // One statement with text, integer or null arguments.
  async::Task<void> statement(std::string sql, SqlArgs args = {});

  // Validates, then writes the document in one transaction, completing `operation` in it; gives
  // the new revision. A failure leaves every table as it was.
  async::Task<std::int64_t> save(TimelineDocument document, std::optional<TimelineOperationReceipt> operation = {});
  // ProjectFileException(invalidDocument) or the kernel's TimelineModelException; synchronous.
  static void validate(const TimelineDocument& document, const OnValidatedTimeline& onTimeline = {},
                       PayloadReferenceCounts* referenceCounts = nullptr);
  async::Task<TimelineDocument> load(std::string timelineId);
  async::Task<LoadedTimeline> loadForEditing(std::string timelineId);
  // Pinned first, then by ordinal, then by id.
  async::Task<std::vector<TimelineSummary>> listTimelines();

  // Stores the receipt's result in its open reservation; run inside the caller's transaction.
  // ProjectFileException(conflict, "Operation identity changed or already committed") otherwise.
  static void completeOperation(NativeExecutor& native, const std::string& timelineId,
                                const TimelineOperationReceipt& receipt);

  [[nodiscard]] ProjectDatabase& database() const noexcept { return *database_; }

 private:
  async::Task<LoadedTimeline> loadChecked(std::string timelineId, bool editing);

  ProjectDatabase* database_;
};

// revision + 1; ProjectStateFailure "Project revision exhausted" at the largest 64-bit value.
[[nodiscard]] std::int64_t nextTimelineRevision(std::int64_t revision);
// ProjectFileException(invalidFormat, message) unless condition holds.
void requireStored(bool condition, const std::string& message);
// A JSON text that must decode to an object: DocumentException(format) for text that is not JSON,
// DocumentException(type) for any other value.
[[nodiscard]] Json jsonMap(std::string_view text);

}  // namespace velmor::project
