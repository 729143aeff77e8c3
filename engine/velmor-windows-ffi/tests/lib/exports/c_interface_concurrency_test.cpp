// Many threads on the C interface at once: requests on live sessions while sessions are created
// and destroyed around them. Run under ThreadSanitizer, where a race or a lock-order fault fails.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_ffi/lib/velmor_windows_ffi.h>

namespace {

constexpr int kThreads = 8;
constexpr int kSessionsPerThread = 2;
constexpr int kRounds = 200;

const char* const kRequests[] = {
    R"({"contractVersion":1,"method":"pause"})",
    R"({"contractVersion":1,"method":"currentTime"})",
    R"({"contractVersion":1,"method":"seek","time":{"numerator":"1","denominator":2}})",
    R"({"contractVersion":1,"method":"capabilities"})",
    R"({"contractVersion":1,"method":"revision"})",
};

bool is_reply(const char* reply) {
  if (reply == nullptr) return false;
  const std::string text(reply);
  return text.starts_with(R"({"value":)") || text.starts_with(R"({"error":)");
}

TEST(CInterfaceConcurrency, RequestsRaceWithCreateAndDestroy) {
  std::atomic<int> malformed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::uint64_t sessions[kSessionsPerThread];
      for (auto& session : sessions) session = velmor_session_create();
      for (int round = 0; round < kRounds; ++round) {
        const auto session = sessions[round % kSessionsPerThread];
        char* reply = velmor_session_request(session, kRequests[(round + t) % std::size(kRequests)]);
        if (!is_reply(reply)) malformed += 1;
        velmor_string_free(reply);
        std::uint64_t generation = 0;
        (void)velmor_frame_wait(session, 0, 0, &generation);
        velmor_frame_release(velmor_frame_acquire(session));
        if (round % 50 == 49) {  // replace one session now and then, racing the other threads
          velmor_session_destroy(sessions[0]);
          sessions[0] = velmor_session_create();
        }
      }
      for (auto session : sessions) velmor_session_destroy(session);
    });
  }
  // A churner destroys ids that other threads may be using right now.
  std::thread churner([&] {
    std::uint64_t probe = 1;
    while (!stop) {
      char* reply = velmor_session_request(probe, R"({"contractVersion":1,"method":"pause"})");
      if (!is_reply(reply)) malformed += 1;
      velmor_string_free(reply);
      if (probe % 7 == 0) velmor_session_destroy(probe);
      probe = probe % 64 + 1;
    }
  });
  for (auto& worker : workers) worker.join();
  stop = true;
  churner.join();
  EXPECT_EQ(malformed.load(), 0);
}

}  // namespace
