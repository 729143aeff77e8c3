#pragma once
// Two small surfaces of the editing page: the start-up view ("startup-loading"), shown until the
// saved workspace is restored — "VELMOR" and "Opening workspace…" centred, their opacity pulsing
// from 0.5 to 1 and back over 1800 ms each way, eased, announced as a live region — and the
// workflow page behind the rail's Workflow button, which so far only introduces the feature.

#include <QtWidgets/QWidget>

#include <velmor_async/executor.hpp>

namespace velmor::features::projects {

class StartupLoading final : public QWidget {
 public:
  static constexpr int kPulseMilliseconds = 1800;

  explicit StartupLoading(async::Executor& executor, QWidget* parent = nullptr);
  ~StartupLoading() override;

  // The group's opacity now.
  [[nodiscard]] double opacity() const noexcept { return opacity_; }
  // The opacity `elapsed` milliseconds into the pulse: 0.5 → 1 → 0.5 …, ease-in-out.
  [[nodiscard]] static double opacityAt(double elapsedMilliseconds) noexcept;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void step();

  async::Executor& executor_;
  async::Executor::TimePoint start_;
  async::TimerId timer_ = 0;
  double opacity_ = 0.5;
};

class WorkflowPage final : public QWidget {
 public:
  explicit WorkflowPage(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velmor::features::projects
