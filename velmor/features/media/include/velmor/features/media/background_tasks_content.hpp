#pragma once
// BackgroundTasksContent: the list of the background tasks popover. In one scrolling column: the
// combined download of the speech and translation models while it runs, the model packages whose
// download runs on its own or failed, the background removal tasks of every registered session
// (in the snapshot's order) and their subtitle tasks (newest first), each a compact row whose tap
// opens its "Task details"; "No background tasks" when there is nothing.
//
// The column is built anew only when rows come, go or change order, or the downloads change state;
// a progress report reaches only the row of its own task, which repaints only when its entry
// changed. UI thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor/workspace/background_tasks.hpp>
#include <velmor_providers/providers.hpp>

class QScrollArea;

namespace velmor::features::media {

class BackgroundTasksContent final : public QWidget {
 public:
  // Without a repository (its location still loading) no download is listed.
  BackgroundTasksContent(providers::ProviderContainer& container,
                         std::shared_ptr<workspace::BackgroundTaskRegistry> registry,
                         std::shared_ptr<integrations::runtime::ProcessingResourceRepository> repository,
                         QWidget* parent = nullptr);
  ~BackgroundTasksContent() override;

  // The rows, top to bottom; empty while the empty state shows.
  [[nodiscard]] std::vector<QWidget*> rows() const;
  [[nodiscard]] QWidget* emptyState() const noexcept;
  [[nodiscard]] QScrollArea* scrollArea() const noexcept;
  // How often the column was built, and how many rows took a changed entry; for the tests and
  // the benchmark.
  [[nodiscard]] std::int64_t listBuilds() const noexcept;
  [[nodiscard]] std::int64_t rowUpdates() const noexcept;

  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

  struct State;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmor::features::media
