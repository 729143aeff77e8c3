#pragma once
// Exports of a finished movie over the engine, and their publication exactly once.
//
// RuntimeEditorExport is the editor session's export service: each export opens an engine session
// of its own, asks it to render the plan into a file and closes it, on success and on failure. An
// export that carries an operation id goes through an ExportPublication: the movie is rendered into
// a staging folder beside the destination (".velmor-export-" and the SHA-256 of "<operation
// id>|<destination URI>"), flushed to disk, recorded with its length and SHA-256 in "receipt.json",
// and only then moved to the destination by a rename that never replaces a file someone else put
// there. A retry of the same operation publishes or confirms the earlier result, or refuses with a
// precise CommandRejected code:
//
//   receipt on disk                    recover             run (same fingerprint)
//   none                               none                a full export
//   without digest (render stopped)    none                "exportInterrupted"
//   with digest, staged movie whole    publishes           publishes
//   with digest, movie published       the destination     the destination
//   with digest, no matching movie     "exportArtifactChanged"
//
// A run with another fingerprint fails "operationIdConflict" "Export snapshot changed"; a receipt of
// another operation or destination "operationIdConflict" "Export receipt belongs to another
// request". The staging folder is never deleted: it keeps the receipt as the operation's record.
// Every receipt is written whole to "receipt.json.tmp", synced, renamed into place, and the folder
// synced. File work runs on the given worker; everything else on the UI thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_base/json.hpp>
#include <velmor_editor/session/editor_services.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>

namespace velmor::integrations::runtime {

// Bytes of a file digested at a time.
inline constexpr std::size_t kDigestChunkBytes = std::size_t{1} << 20;

class ExportPublication {
 public:
  // Renders the movie into the file URI it is given.
  using Render = std::function<async::Task<void>(std::string stagedUri)>;

  // `destination` is an absolute file URI.
  ExportPublication(std::string destination, std::string operationId, async::Worker& files);

  [[nodiscard]] const std::string& destination() const noexcept { return destination_; }
  [[nodiscard]] const std::string& operationId() const noexcept { return operationId_; }
  // The destination's path, the staging folder beside it, the staged movie and the receipt.
  [[nodiscard]] const std::filesystem::path& output() const noexcept { return output_; }
  [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }
  [[nodiscard]] std::filesystem::path staged() const { return directory_ / "output.mp4"; }
  [[nodiscard]] std::filesystem::path receipt() const { return directory_ / "receipt.json"; }

  // The whole protocol: the destination URI, once published.
  [[nodiscard]] async::Task<std::string> run(std::string fingerprint, Render renderTo);
  // The destination once verified (and published from the staged movie); none without a receipt
  // or before the movie was recorded.
  [[nodiscard]] async::Task<std::optional<std::string>> recover();
  // Replaces the receipt with `receipt`, compact, in its own key order.
  [[nodiscard]] async::Task<void> save(nlohmann::ordered_json receipt);
  // The SHA-256 of the file's content, read in chunks of kDigestChunkBytes.
  [[nodiscard]] async::Task<std::string> digest(std::filesystem::path file);

 private:
  std::string destination_;
  std::string operationId_;
  std::filesystem::path output_;
  std::filesystem::path directory_;
  async::Worker& files_;
};

class RuntimeEditorExport final : public editor::RuntimeEditorExport {
 public:
  // `runtime` is the workspace's and must outlive the service; the service has a worker of its own
  // for the file work.
  RuntimeEditorExport(async::Executor& executor, const native_bridge::VelmorRuntime& runtime);
  ~RuntimeEditorExport() override;

  // "media.imageProbe" and "render.toneMapping" available.
  async::Task<editor::RuntimeExportCapabilities> capabilities() override;
  // The runtime's probe; its failures pass.
  async::Task<std::optional<native_bridge::MediaInfo>> probe(native_bridge::MediaReference media) override;
  // Refuses "destinationExists" when anything is at the path (links not followed) and
  // "invalidDestination" when its folder is missing; renders in a session of its own. A failed
  // render removes the partial file it left (nothing was there before), so a retry is not refused.
  async::Task<std::string> exportPlan(native_bridge::ExecutionPlan plan, std::string destinationUri) override;
  async::Task<std::string> exportRecoverable(native_bridge::ExecutionPlan plan, std::string destinationUri,
                                             std::string operationId) override;
  async::Task<std::optional<std::string>> recoverExport(std::string destinationUri, std::string operationId) override;

  // The SHA-256 of the plan's wire map as compact JSON in its own key order.
  [[nodiscard]] static std::string fingerprintOf(const native_bridge::ExecutionPlan& plan);

 private:
  async::Executor& executor_;
  const native_bridge::VelmorRuntime& runtime_;
  std::unique_ptr<async::Worker> files_;
};

}  // namespace velmor::integrations::runtime
