// The shipped canvas session behind the request entry: plans installed on its command thread,
// frames published by it, skimming, and a device lost while a patch installs.

#include <gtest/gtest.h>
#include <support/test_canvas_source.hpp>

#include "support/session_fixture.hpp"
#include <velmor_ffi/lib/frame_lease.hpp>
#include <velmor_ffi/lib/session_request.hpp>
#include <velmor_ffi/lib/worker_canvas_session.hpp>

namespace velmor::ffi::worker_session_test {
namespace {

using nlohmann::json;
using testing::plan_json;
using testing::request_for;

// Runs requests against a real worker session whose media comes from a test source. SetUp creates
// the session, which runs the builder below and so fills in `canvas`.
class WorkerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { id = registry.create(); }
  // The reply text is parsed into a value of its own before it is freed, and a null reply becomes
  // JSON null.
  json ask(const json& request) const {
    char* reply = session_request(registry, id, request.dump().c_str());
    json value = reply == nullptr ? json() : json::parse(reply);
    free_reply(reply);
    return value;
  }

  WorkerCanvasSession* canvas = nullptr;
  SessionRegistry registry{[this](const media::AssessmentRegistryRef&) {
    runtime::CanvasSessionServices services;
    services.source =
        runtime::testing::make_test_canvas_source(std::make_shared<runtime::testing::TestSourceControls>());
    auto made = std::make_unique<WorkerCanvasSession>(std::move(services));
    // Kept as a plain pointer because ownership leaves with `made` on return; it must not be used
    // once the session is gone.
    canvas = made.get();
    return made;
  }};
  std::uint64_t id = 0;
};

TEST_F(WorkerSessionTest, LoadPublishesTheFrameAtThePosition) {
  EXPECT_EQ(ask(request_for("load", {{"plan", plan_json("1")}})), (json{{"value", "1"}}));
  auto* lease = acquire_frame(registry, id);
  // An ASSERT, since the lease is dereferenced on the next line.
  ASSERT_NE(lease, nullptr);
  EXPECT_NE(lease->shared_handle, 0U);
  release_frame(lease);
  EXPECT_EQ(ask(request_for("snapshot"))["value"]["state"], "paused");

  // A gesture past the end shows the last frame and leaves the session paused there.
  EXPECT_EQ(ask(request_for("skim", {{"time", testing::time_json(1)}})), (json{{"value", nullptr}}));
  // The plan lasts ten seconds, so 12 lies past its end. Counted in thirtieths of a second it has
  // 300 frames, 0 to 299, and the last one starts at 299/30.
  EXPECT_EQ(ask(request_for("endSkimming", {{"time", testing::time_json(12)}})), (json{{"value", nullptr}}));
  EXPECT_EQ(ask(request_for("currentTime"))["value"], testing::time_json(299, 30));
  EXPECT_EQ(ask(request_for("snapshot"))["value"]["state"], "paused");
}

TEST_F(WorkerSessionTest, ADeviceLostDuringAPatchKeepsTheOldRevisionAndRecoversIt) {
  ASSERT_EQ(ask(request_for("load", {{"plan", plan_json("1")}})), (json{{"value", "1"}}));
  // The command's own result is checked, so the patch below is not tried on a device that was
  // never lost.
  ASSERT_TRUE(canvas->runtime_session().send_command([](auto& worker) -> runtime::Sampled<void> {
    worker->canvas->device->inject_device_loss(com::DXGI_ERROR_DEVICE_HUNG);
    return {};
  }));
  // The base revision matches the loaded one, so the refusal comes from the lost device and not
  // from a revision mismatch.
  const json patch = {{"baseRevision", "1"}, {"revision", "2"}};
  const auto failed = ask(request_for("applyPatch", {{"patch", patch}}));
  EXPECT_EQ(failed["error"]["code"], "deviceLost") << failed.dump();
  EXPECT_EQ(ask(request_for("revision")), (json{{"value", "1"}}));
  EXPECT_EQ(ask(request_for("play"))["error"]["message"], "Recover preview first");

  // Recovery brings back revision 1, not the failed 2, and leaves the session paused; the same
  // `play` that was refused above is then accepted.
  EXPECT_EQ(ask(request_for("recover")), (json{{"value", nullptr}}));
  const auto state = ask(request_for("snapshot"))["value"];
  EXPECT_EQ(state["state"], "paused");
  EXPECT_EQ(state["revision"], "1");
  EXPECT_EQ(ask(request_for("play")), (json{{"value", nullptr}}));
}

}  // namespace
}  // namespace velmor::ffi::worker_session_test
