#pragma once
// What the runtime integration's tests share: the one Qt application, media made by the ffmpeg
// command, element records of clips, a plan that renders a clip, and running a task to its end on
// the manual executor or on the Qt event loop.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_native_bridge/model/render_plan.hpp>
#include <velmor_test_folder/temporary_folder.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>

class QApplication;

namespace velmor::integrations::runtime::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test program's QApplication (offscreen), made on first use.
QApplication& testApplication();

// A fresh folder under the temporary folder, removed with the object.
class TemporaryFolder : public test_folder::TemporaryFolder {
 public:
  TemporaryFolder() : test_folder::TemporaryFolder("velmor-runtime-integration") {}
};

// A file's whole content; a file written whole (its folder made).
[[nodiscard]] std::string readText(const fs::path& file);
void writeText(const fs::path& file, const std::string& text);

// Media made once per test program: a 2 s testsrc2 clip of 320×180 at 30 fps with a sine tone.
[[nodiscard]] const fs::path& testClip();
[[nodiscard]] std::string fileUri(const fs::path& path);
[[nodiscard]] std::shared_ptr<const native_bridge::MediaReference> mediaOf(const fs::path& path, bool isImage = false);

// A content element with a payload, its duration and an optional media range; `detached` marks its
// audio as detached into a clip of its own.
[[nodiscard]] timeline::ElementRecord clipRecord(const std::string& payload, std::int64_t duration = 1'411'200'000,
                                                 std::optional<std::int64_t> mediaStart = std::nullopt,
                                                 std::optional<std::int64_t> mediaDuration = std::nullopt,
                                                 bool detached = false);

// The clip's picture and sound for `seconds`, rendered at 320×180, 30 fps.
[[nodiscard]] native_bridge::ExecutionPlan clipPlan(const fs::path& clip, std::int64_t seconds);

template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
  bool done = false;
};

template <class T>
std::shared_ptr<Outcome<T>> watch(async::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  [](async::Task<T> running, std::shared_ptr<Outcome<T>> into) -> async::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(running);
      } else {
        into->value.emplace(co_await std::move(running));
      }
    } catch (...) {
      into->error = std::current_exception();
    }
    into->done = true;
  }(std::move(task), out)
                                                                      .detach();
  return out;
}

// A future awaited as a task.
template <class T>
async::Task<T> awaitFuture(async::SharedFuture<T> future) {
  co_return co_await future;
}

// Runs the Qt event loop until `done` holds or `limit` passes; false on the limit.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s);

// The task's value (or its failure rethrown) once the executor or the Qt loop has run it to its end.
template <class T>
T finish(async::ManualExecutor& executor, async::Task<T> task, std::chrono::milliseconds limit = 60s) {
  auto out = watch(std::move(task));
  if (!executor.runUntil([&] { return out->done; }, limit)) throw std::runtime_error("the task did not end in time");
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}
template <class T>
T finishOnQt(async::Task<T> task, std::chrono::milliseconds limit = 60s) {
  auto out = watch(std::move(task));
  if (!spinUntil([&] { return out->done; }, limit)) throw std::runtime_error("the task did not end in time");
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// The failure's type and text, for assertions.
template <class E>
std::optional<E> failureOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const E& e) {
    return e;
  } catch (...) {}
  return std::nullopt;
}

// The failure's message ("" without one).
[[nodiscard]] inline std::string messageOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {}
  return {};
}

}  // namespace velmor::integrations::runtime::testing
