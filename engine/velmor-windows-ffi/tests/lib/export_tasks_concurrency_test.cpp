// Background exports on two sessions while other threads read, cancel and destroy: every reply is
// a value or an error object, and every export ends.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_export_pipeline.hpp"
#include "support/session_fixture.hpp"

namespace velmor::ffi {
namespace {

using nlohmann::json;
using testing::plan_json;
using testing::request_for;

// Two threads each drive one session of a shared registry through up to 40 rounds of starting an
// export, cancelling it and reading it back, while a third thread finishes the scripted exports as
// they appear. Which of cancel and finish wins is left to the scheduler, so the checks ask only
// that a reply holds a value or an error, and that the surviving session's tasks stop running.
bool is_reply(const json& reply) { return reply.contains("value") || reply.contains("error"); }

TEST(ExportTasksConcurrency, StartReadCancelAndDestroyRaceSafely) {
  auto pipeline = std::make_shared<testing::ScriptedExportPipeline>();
  testing::SessionFixture fixture;
  fixture.services.exports = pipeline;
  const std::uint64_t sessions[] = {fixture.registry.create(), fixture.registry.create()};
  const json start =
      request_for("startExport", {{"request", {{"plan", plan_json("1")}, {"destination", "file:///out/movie.mp4"}}}});

  std::atomic<bool> stop{false};
  // Each worker appends only to its own element, and the main thread reads them after the joins,
  // so no lock is needed.
  std::vector<std::string> ids[2];
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < 40 && !stop; ++i) {
        const json reply = fixture.ask(sessions[s], start);
        ASSERT_TRUE(is_reply(reply)) << reply.dump();
        if (reply.contains("value")) ids[s].push_back(reply["value"]["id"]);
        const json cancelled =
            fixture.ask(sessions[s], request_for("cancelMediaTask", {{"id", ids[s].empty() ? "x" : ids[s].back()}}));
        ASSERT_TRUE(is_reply(cancelled));
        const json read =
            fixture.ask(sessions[s], request_for("mediaTask", {{"id", ids[s].empty() ? "x" : ids[s].back()}}));
        ASSERT_TRUE(is_reply(read));
      }
    });
  }
  // Finishes whatever has started, as the export pipeline would.
  threads.emplace_back([&] {
    // Index of the next export to finish; it only grows, so this thread finishes each control
    // once, in order.
    std::size_t finished = 0;
    while (!stop) {
      while (finished < pipeline->started()) pipeline->control(finished++)->finish("/out/movie.mp4");
      std::this_thread::yield();
    }
  });
  threads[0].join();
  threads[1].join();
  // Done while the third thread may still be finishing this session's exports; sessions[0] stays
  // open for the checks below.
  fixture.registry.destroy(sessions[1]);
  stop = true;
  threads[2].join();
  // Catches exports that the third thread had not reached when it stopped. It begins at 0 again,
  // so controls already finished get a second finish.
  for (std::size_t i = 0; i < pipeline->started(); ++i) pipeline->control(i)->finish("/out/movie.mp4");

  // Every task of the live session ends: completed or cancelled.
  for (const auto& id : ids[0]) {
    // Each task gets its own five seconds, so a stuck one fails with its last snapshot instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    json snapshot;
    do {
      snapshot = fixture.ask(sessions[0], request_for("mediaTask", {{"id", id}}))["value"];
    } while (snapshot["state"] == "running" && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(snapshot["state"] == "completed" || snapshot["state"] == "cancelled") << snapshot.dump();
  }
}

}  // namespace
}  // namespace velmor::ffi
