/*
 * Plays the editor session for the execution binding, with its state in public fields that a test
 * sets directly. The overrides hand that state out, and changed() announces an edit by moving the
 * version, storing the context and calling the listeners. Setting a field or editing the kernel
 * alone notifies nobody, so a test calls changed() afterwards. Failures reported by the binding
 * collect in reports.
 */
#pragma once
// The editor session's side of the execution input and binding, over one real kernel: a settings
// object, payload documents, listeners, a version text raised by `changed`, and the failures the
// binding reports.

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "execution_fixture.hpp"
#include <velmor_execution/editor_execution_input.hpp>

namespace velmor::execution::test {

class TestEditorSession final : public ExecutionEditorSession {
 public:
  struct Report {
    std::string operation;
    std::exception_ptr error;
    project::Json context;
  };

  // The session owns the kernel; references from timeline() and kernel() point into it and end
  // with the session.
  explicit TestEditorSession(timeline::TimelineKernel kernel) : kernel_(std::move(kernel)) {}

  const timeline::TimelineKernel& timeline(const timeline::SequenceId& id) const override {
    if (id != kernel_.id()) throw native_bridge::WireArgumentError("id", "Unknown sequence", id.value());
    return kernel_;
  }
  const project::Json& timelineSettings() const override { return settings; }
  std::vector<project::PayloadDocument> payloads() const override { return payloadDocuments; }
  std::map<std::string, std::string> assetUris() const override { return {}; }
  native_bridge::RenderText renderCaption(const project::PayloadDocument& p,
                                          const ProjectCanvas& canvas) const override {
    // The caption box is 90% of the canvas width and 24% of its height, rounded: 1920 by 1080
    // gives 1728 by 259 (from 259.2). A payload without "text" throws from at().
    return native_bridge::RenderText(
        native_bridge::RenderSize(std::round(canvas.width * 0.9), std::round(canvas.height * 0.24)), "#FFFFFF",
        p.data()->at("text").get<std::string>(), 40, -0.4, true);
  }
  native_bridge::RenderText renderTitle(const project::PayloadDocument& p, const ProjectCanvas& canvas) const override {
    return native_bridge::RenderText(native_bridge::RenderSize(canvas.width, canvas.height), "#FFFFFF",
                                     p.data()->at("text").get<std::string>(), 80, 0);
  }

  // Starts at "session:0" and becomes "session:1" after the first changed().
  std::string version() const override { return "session:" + std::to_string(changes_); }
  void addListener(ExecutionSessionListener listener) override { listeners_.push_back(std::move(listener)); }
  void removeListener(const ExecutionSessionListener& listener) override {
    // Finds a listener by equality of its handle and removes one registration; an unknown listener
    // is ignored. A listener added twice is called twice and needs two removals.
    const auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it != listeners_.end()) listeners_.erase(it);
  }
  const project::Json& lastEditContext() const noexcept override { return editContext; }
  bool disposed() const noexcept override { return isDisposed; }
  bool closing() const noexcept override { return isClosing; }
  void reportFailure(const std::string& operation, const std::exception_ptr& error, const std::string&,
                     const project::Json& context) override {
    reports.push_back({operation, error, context});
  }

  // A change of the editing state: the version moves and every listener hears of it.
  void changed(project::Json context = project::Json::object()) {
    ++changes_;
    // Stored before the listeners run, so they read the context of this very change.
    editContext = std::move(context);
    // Walks a copy, so a listener may add or remove listeners while it is called. One removed
    // during the round is still called in that round, and one added hears from the next change on.
    for (const auto& listener : std::vector(listeners_)) (*listener)();
  }
  [[nodiscard]] timeline::TimelineKernel& kernel() { return kernel_; }
  [[nodiscard]] const timeline::TimelineKernel& kernel() const { return kernel_; }
  [[nodiscard]] std::size_t listenerCount() const { return listeners_.size(); }

  project::Json settings = project::Json::object();
  std::vector<project::PayloadDocument> payloadDocuments;
  project::Json editContext = project::Json::object();
  bool isDisposed = false;
  bool isClosing = false;
  std::vector<Report> reports;

 private:
  timeline::TimelineKernel kernel_;
  std::int64_t changes_ = 0;
  std::vector<ExecutionSessionListener> listeners_;
};

}  // namespace velmor::execution::test
