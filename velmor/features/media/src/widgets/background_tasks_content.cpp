/*
 * Shows background tasks and resource downloads as one scrolling column of cards, or a single
 * label when there is nothing to list. Task snapshots arrive in onSnapshot: if the set or order of
 * tasks changed, build runs again, otherwise the entries are handed to the existing cards by
 * index. Download changes are narrowed to DownloadStates, which carries no progress, and lead
 * straight to build. Cards are reused across builds by RowKey, so identities must describe the
 * current tasks before build runs.
 */
#include <velmor/features/media/background_tasks_content.hpp>

#include <algorithm>
#include <map>

#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "media_texts.hpp"
#include "tasks/task_cards.hpp"
#include "tasks/task_summary.hpp"
#include <velmor/integrations/runtime/processing_resource_state.hpp>
#include <velmor/shared/provider_binding.hpp>
#include <velmor/shared/workspace_controls.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/palette.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {

using detail::BackgroundRemovalTaskCard;
using detail::ResourceDownloadCard;
using detail::SubtitleTaskCard;
using integrations::runtime::ProcessingCapability;
using integrations::runtime::ProcessingResourceInstall;
using integrations::runtime::ProcessingResourceRepository;
using integrations::runtime::ProcessingResourcesSnapshot;
using integrations::runtime::ProcessingResourceState;
using workspace::BackgroundTasksSnapshot;

namespace {

constexpr int kGap = 2;
constexpr int kEmptyHeight = 28;

// The kind keeps ids from different sources apart, so a removal and a subtitle job that share an
// id are still two rows. It also tells build which card class lies behind a key.
enum class RowKind : std::uint8_t { subtitleResources, install, removal, subtitle };

// A row's identity: what it stands for, not how far it got.
struct RowKey {
  RowKind kind = RowKind::removal;
  // Used as an address for comparison and never dereferenced here. Download rows leave it null.
  const void* session = nullptr;
  // Empty while a subtitle entry has no job or a removal has no task. Once one appears the key
  // changes, so the row is made anew.
  std::string id;
  friend bool operator==(const RowKey&, const RowKey&) = default;
  friend auto operator<=>(const RowKey&, const RowKey&) = default;
};

// Both lists follow snapshot order, since build pairs items[i] with entry i.
struct Identities {
  shared::PresentationList<RowKey> subtitles;
  shared::PresentationList<RowKey> removals;
  friend bool operator==(const Identities&, const Identities&) = default;
};

Identities identitiesOf(const BackgroundTasksSnapshot& snapshot) {
  Identities ids;
  for (const auto& entry : snapshot.subtitles) {
    ids.subtitles.items.push_back({RowKind::subtitle, entry.owner.session.get(), entry.job ? entry.job->id : ""});
  }
  for (const auto& entry : snapshot.removals) {
    ids.removals.items.push_back({RowKind::removal, entry.owner.session.get(), entry.task ? entry.task->taskId : ""});
  }
  return ids;
}

// The downloads' part of the resource snapshot that changes the rows.
struct DownloadStates {
  // Decides both whether the combined subtitle card exists and which single downloads it hides, so
  // a flip has to rebuild the rows.
  bool subtitleDownloading = false;
  shared::PresentationList<std::pair<ProcessingCapability, ProcessingResourceState>> listed;
  friend bool operator==(const DownloadStates&, const DownloadStates&) = default;
};

// Installs in other states are left out. A download that leaves the downloading state without
// failing therefore drops from the list, which makes the value compare unequal to the one before.
DownloadStates downloadStatesOf(const ProcessingResourcesSnapshot& snapshot) {
  DownloadStates states{snapshot.subtitleDownloading, {}};
  for (const ProcessingResourceInstall& install : snapshot.installs) {
    if (install.state == ProcessingResourceState::downloading || install.state == ProcessingResourceState::failed) {
      states.listed.items.emplace_back(install.package.capability, install.state);
    }
  }
  return states;
}

// Failed records, and downloading ones the combined subtitle card does not already show.
std::vector<ProcessingResourceInstall> listedInstalls(const ProcessingResourcesSnapshot& snapshot) {
  std::vector<ProcessingResourceInstall> listed;
  for (const ProcessingResourceInstall& install : snapshot.installs) {
    const ProcessingCapability capability = install.package.capability;
    // With subtitleDownloading set, a downloading transcription, a failed translation and a
    // downloading install of another capability list only the last two; the combined card stands
    // for the first.
    const bool covered = snapshot.subtitleDownloading && (capability == ProcessingCapability::transcription ||
                                                          capability == ProcessingCapability::translation);
    // Failure is tested without regard to covered, so a failed subtitle resource gets its own row
    // even beside the combined card.
    if (install.state == ProcessingResourceState::failed ||
        (install.state == ProcessingResourceState::downloading && !covered)) {
      listed.push_back(install);
    }
  }
  return listed;
}

}  // namespace

struct BackgroundTasksContent::State {
  State(BackgroundTasksContent& v, providers::ProviderContainer& c,
        std::shared_ptr<workspace::BackgroundTaskRegistry> g, std::shared_ptr<ProcessingResourceRepository> r)
      : view(v), container(c), registry(std::move(g)), repository(std::move(r)) {}

  BackgroundTasksContent& view;
  providers::ProviderContainer& container;
  std::shared_ptr<workspace::BackgroundTaskRegistry> registry;
  // May be null; the list then has no download rows and nothing watches the resources.
  std::shared_ptr<ProcessingResourceRepository> repository;
  providers::Subscription tasksWatch;
  // The tasks the rows were last built for, compared with each new snapshot to choose between a
  // rebuild and an update in place.
  Identities identities;
  std::optional<DownloadStates> downloads;
  QLabel* empty = nullptr;
  QScrollArea* scroll = nullptr;
  // Parent of the cards. It starts as a hidden child of the view and moves into the scroll area
  // when the first row is shown.
  QWidget* column = nullptr;
  // The cards of the last build by key. While build runs, it shrinks to those not yet claimed.
  std::map<RowKey, QWidget*> rows;
  std::vector<QWidget*> order;
  std::vector<BackgroundRemovalTaskCard*> removalRows;  // in snapshot order
  std::vector<SubtitleTaskCard*> subtitleRows;          // in snapshot order (shown reversed)
  std::int64_t builds = 0;
  // Counts the setEntry calls from onSnapshot that reported a change; those made by build are not
  // included.
  std::int64_t updates = 0;

  [[nodiscard]] workspace::BackgroundTasksKey key() const { return {registry.get(), nullptr, {}}; }
  void onSnapshot(const BackgroundTasksSnapshot& snapshot);
  void build();
  QWidget* rowFor(const RowKey& key, const std::function<QWidget*()>& make, std::map<RowKey, QWidget*>& kept);
  void showEmpty();
  void showColumn();
};

void BackgroundTasksContent::State::onSnapshot(const BackgroundTasksSnapshot& snapshot) {
  Identities next = identitiesOf(snapshot);
  // The new identities are stored before build, which indexes them. build reads the snapshot from
  // the provider again instead of taking it as an argument.
  if (next != identities) {
    identities = std::move(next);
    build();
    return;
  }
  // Equal identities mean the same tasks in the same order, so index i names the same task on both
  // sides. The double bound keeps the index inside both lists.
  for (std::size_t i = 0; i < removalRows.size() && i < snapshot.removals.size(); ++i) {
    if (removalRows[i]->setEntry(snapshot.removals[i])) ++updates;
  }
  for (std::size_t i = 0; i < subtitleRows.size() && i < snapshot.subtitles.size(); ++i) {
    if (subtitleRows[i]->setEntry(snapshot.subtitles[i])) ++updates;
  }
}

// Moves the card for a key from rows to kept, and calls make only when rows has none. Whatever is
// still in rows after the last call belongs to a task or download that is gone.
QWidget* BackgroundTasksContent::State::rowFor(const RowKey& key, const std::function<QWidget*()>& make,
                                               std::map<RowKey, QWidget*>& kept) {
  if (const auto found = rows.find(key); found != rows.end()) {
    QWidget* row = found->second;
    rows.erase(found);
    kept.emplace(key, row);
    return row;
  }
  QWidget* row = make();
  kept.emplace(key, row);
  return row;
}

// Keeps the rows that stay (with their state: an action running from one, a pressed button) and
// makes the new ones.
void BackgroundTasksContent::State::build() {
  ++builds;
  const BackgroundTasksSnapshot& snapshot = container.read(workspace::backgroundTasksProvider(key()));
  if (!column) {
    column = new QWidget(&view);
    column->hide();
    column->setObjectName(QStringLiteral("background-tasks-column"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kGap);
  }
  std::map<RowKey, QWidget*> kept;
  // These hold plain pointers to cards that may be retired further down, so they are emptied and
  // refilled in every build.
  order.clear();
  removalRows.clear();
  subtitleRows.clear();
  if (repository != nullptr) {
    const ProcessingResourcesSnapshot& resources =
        container.read(integrations::runtime::processingResourcesProvider(repository.get()));
    if (resources.subtitleDownloading) {
      order.push_back(rowFor(
          {RowKind::subtitleResources, nullptr, {}},
          [&] { return new ResourceDownloadCard(container, repository, std::nullopt, false, column); }, kept));
    }
    for (const ProcessingResourceInstall& install : listedInstalls(resources)) {
      // Keyed by package id and not by state, so a download that fails keeps its card.
      order.push_back(rowFor(
          {RowKind::install, nullptr, install.package.id},
          [&] { return new ResourceDownloadCard(container, repository, install, false, column); }, kept));
    }
  }
  for (std::size_t i = 0; i < snapshot.removals.size(); ++i) {
    const auto& entry = snapshot.removals[i];
    QWidget* row = rowFor(
        identities.removals.items[i], [&] { return new BackgroundRemovalTaskCard(container, entry, false, column); },
        kept);
    // The cast relies on the key: cards under RowKind::removal are created only in this loop.
    auto* card = static_cast<BackgroundRemovalTaskCard*>(row);
    // A reused card may still show an older entry.
    card->setEntry(entry);
    removalRows.push_back(card);
    order.push_back(row);
  }
  subtitleRows.resize(snapshot.subtitles.size());
  // Runs from the last entry to the first, so three entries are shown as 2, 1, 0, and an empty
  // list never enters the loop. subtitleRows is sized beforehand and filled by index, which keeps
  // it in snapshot order for onSnapshot.
  for (std::size_t i = snapshot.subtitles.size(); i-- > 0;) {
    const auto& entry = snapshot.subtitles[i];
    QWidget* row = rowFor(
        identities.subtitles.items[i], [&] { return new SubtitleTaskCard(container, entry, false, column); }, kept);
    auto* card = static_cast<SubtitleTaskCard*>(row);
    card->setEntry(entry);
    subtitleRows[i] = card;
    order.push_back(row);
  }
  // Only unclaimed cards are left here. This must come before rows is overwritten, which would
  // lose the pointers to them.
  for (auto& [_, gone] : rows) detail::retire(gone);
  rows = std::move(kept);
  if (order.empty()) {
    showEmpty();
  } else {
    showColumn();
  }
}

void BackgroundTasksContent::State::showEmpty() {
  if (scroll != nullptr) scroll->hide();
  if (empty == nullptr) {
    const ui::ThemeData& t = ui::AppTheme::of(&view);
    empty =
        detail::cardLabel(detail::textsOf(&view).noBackgroundTasks(), t.textTheme.bodyMedium.withSize(13, 18.0 / 13),
                          t.scheme.onSurfaceVariantOr(), &view, false);
    empty->setObjectName(QStringLiteral("background-tasks-empty-state"));
    empty->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  }
  // The view has no layout of its own, so children are placed by hand here and again in
  // resizeEvent.
  empty->setGeometry(0, 0, view.width(), kEmptyHeight);
  empty->show();
  view.updateGeometry();
}

void BackgroundTasksContent::State::showColumn() {
  if (empty != nullptr) empty->hide();
  // The layout is emptied and refilled because rows may have come, gone or moved. Deleting an item
  // taken from a layout does not delete its widget.
  auto* layout = static_cast<QVBoxLayout*>(column->layout());
  while (layout->count() > 0) delete layout->takeAt(0);
  for (QWidget* row : order) {
    layout->addWidget(row);
    row->show();
  }
  // Takes up spare height so that the cards stay at the top. It is a layout item too, so the loop
  // above removes it next time.
  layout->addStretch(1);
  if (scroll == nullptr) {
    scroll = new QScrollArea(&view);
    scroll->setObjectName(QStringLiteral("background-tasks-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    column->setAutoFillBackground(false);
    // The scroll area takes ownership of the column here, and the cards go with it.
    scroll->setWidget(column);
  }
  scroll->setGeometry(view.rect());
  scroll->show();
  view.updateGeometry();
}

// ---- The view ------------------------------------------------------------------------------------

BackgroundTasksContent::BackgroundTasksContent(providers::ProviderContainer& container,
                                               std::shared_ptr<workspace::BackgroundTaskRegistry> registry,
                                               std::shared_ptr<ProcessingResourceRepository> repository,
                                               QWidget* parent)
    : QWidget(parent) {
  state_ = std::make_unique<State>(*this, container, std::move(registry), std::move(repository));
  setObjectName(QStringLiteral("background-tasks-content"));
  State& s = *state_;
  // state_ has to be set by now, since the callback goes through it.
  s.tasksWatch = container.listen(
      workspace::backgroundTasksProvider(s.key()),
      [this](const BackgroundTasksSnapshot*, const BackgroundTasksSnapshot& next) { state_->onSnapshot(next); });
  s.identities = identitiesOf(container.read(workspace::backgroundTasksProvider(s.key())));
  if (s.repository != nullptr) {
    s.downloads = shared::bindSelection(
        this, container, integrations::runtime::processingResourcesProvider(s.repository.get()), downloadStatesOf,
        std::function<void(const DownloadStates&)>([this](const DownloadStates& next) {
          state_->downloads = next;
          state_->build();
        }));
  }
  // The first build is made explicitly, so the list or the empty label exists when the constructor
  // returns.
  s.build();
}

// Defined here because State is complete only in this file, and the unique_ptr needs the full type
// to delete it.
BackgroundTasksContent::~BackgroundTasksContent() = default;

std::vector<QWidget*> BackgroundTasksContent::rows() const { return state_->order; }
// The label is kept once made, so the row list, not the pointer, decides whether it counts as
// shown.
QWidget* BackgroundTasksContent::emptyState() const noexcept { return state_->order.empty() ? state_->empty : nullptr; }
QScrollArea* BackgroundTasksContent::scrollArea() const noexcept { return state_->scroll; }
std::int64_t BackgroundTasksContent::listBuilds() const noexcept { return state_->builds; }
std::int64_t BackgroundTasksContent::rowUpdates() const noexcept { return state_->updates; }

QSize BackgroundTasksContent::sizeHint() const {
  if (state_->order.empty() || state_->column == nullptr) return {280, kEmptyHeight};
  int height = 0;
  for (QWidget* row : state_->order) height += row->sizeHint().height();
  // Gaps lie only between rows: cards of 40, 40 and 60 give 140 + 2 * 2 = 144. The early return
  // for an empty list keeps size() - 1 from wrapping.
  height += kGap * static_cast<int>(state_->order.size() - 1);
  return {280, height};
}

// The column scrolls, so the view may shrink below its content: a hint of 144 gives a minimum of
// 28, while a single card of 20 gives 20.
QSize BackgroundTasksContent::minimumSizeHint() const { return {0, std::min(sizeHint().height(), kEmptyHeight)}; }

void BackgroundTasksContent::resizeEvent(QResizeEvent*) {
  if (state_->scroll != nullptr) state_->scroll->setGeometry(rect());
  if (state_->empty != nullptr) state_->empty->setGeometry(0, 0, width(), kEmptyHeight);
}

}  // namespace velmor::features::media
