// Loads the built engine library by path and uses nothing but its seven exported functions.

#include <cstdint>
#include <dlfcn.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <velmor_ffi/lib/velmor_windows_ffi.h>

namespace {

// Calls the engine the way a foreign host would: the library is opened at run time, its entry
// points are looked up by name into one shared table, and the tests go through that table alone.
// They pin exact reply texts, session numbering, the results of waiting for a frame, and the
// answers to null or closed arguments. The table must be filled before the first test runs, and
// sessions made by one test advance the numbering seen by the next.
struct Engine {
  void* library = nullptr;
  decltype(&velmor_session_create) session_create = nullptr;
  decltype(&velmor_session_destroy) session_destroy = nullptr;
  decltype(&velmor_session_request) session_request = nullptr;
  decltype(&velmor_string_free) string_free = nullptr;
  decltype(&velmor_frame_acquire) frame_acquire = nullptr;
  decltype(&velmor_frame_release) frame_release = nullptr;
  decltype(&velmor_frame_wait) frame_wait = nullptr;

  // Copies the reply before handing it back to the library that allocated it. A null reply becomes
  // the text <null>, so a comparison fails readably instead of crashing.
  std::string ask(std::uint64_t session, const char* request) const {
    char* reply = session_request(session, request);
    if (reply == nullptr) return "<null>";
    std::string text(reply);
    string_free(reply);
    return text;
  }
};

// F is deduced from the table's field, so the cast takes the signature declared in the header. The
// assertion returns from this function only; the caller goes on to the next name.
template <class F>
void bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  ASSERT_NE(function, nullptr) << name;
}

// One library instance for the whole program, as the bridge has: ids count from the first create.
class CInterface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // and not a later call. RTLD_LOCAL keeps its symbols out of the lookup of other libraries.
    engine.library = dlopen(VELMOR_FFI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(engine.library, nullptr) << dlerror();
    bind(engine.library, "velmor_session_create", engine.session_create);
    bind(engine.library, "velmor_session_destroy", engine.session_destroy);
    bind(engine.library, "velmor_session_request", engine.session_request);
    bind(engine.library, "velmor_string_free", engine.string_free);
    bind(engine.library, "velmor_frame_acquire", engine.frame_acquire);
    bind(engine.library, "velmor_frame_release", engine.frame_release);
    bind(engine.library, "velmor_frame_wait", engine.frame_wait);
  }
  static Engine engine;
};

Engine CInterface::engine;

// Expects ids 1 and 2, so no earlier test in the process may have created a session. The third
// create gives 3 although both sessions are gone by then: ids are not reused.
TEST_F(CInterface, SessionsAreCountedFromOneAndDestroyIsHarmless) {
  const auto first = engine.session_create();
  const auto second = engine.session_create();
  EXPECT_EQ(first, 1U);
  EXPECT_EQ(second, 2U);
  engine.session_destroy(424242);
  engine.session_destroy(0);
  engine.session_destroy(first);
  engine.session_destroy(first);
  EXPECT_EQ(engine.ask(first, R"({"contractVersion":1,"method":"pause"})"),
            R"({"error":{"code":"closed","domain":"platform","message":"Session is closed",)"
            R"("platformDetails":{},"retryable":false}})");
  EXPECT_EQ(engine.ask(second, R"({"contractVersion":1,"method":"pause"})"), R"({"value":null})");
  engine.session_destroy(second);
  EXPECT_EQ(engine.session_create(), 3U);
}

TEST_F(CInterface, NullArgumentsAreHarmless) {
  engine.string_free(nullptr);
  engine.frame_release(nullptr);
  EXPECT_EQ(engine.ask(0, nullptr),
            R"({"error":{"code":"invalidArgument","domain":"platform","message":"Null request",)"
            R"("platformDetails":{},"retryable":false}})");
  const auto session = engine.session_create();
  EXPECT_EQ(engine.frame_acquire(session), nullptr);  // nothing presented yet
  EXPECT_EQ(engine.frame_wait(session, 0, 0, nullptr), -1);
  engine.session_destroy(session);
}

// The second argument is the generation the caller has already seen. With 0 seen and 0 current,
// the wait answers 0; with 5 seen it answers 1 at once, because the two differ. Both calls write
// the current generation over the old value.
TEST_F(CInterface, TimeoutZeroPolls) {
  const auto session = engine.session_create();
  std::uint64_t generation = 77;
  EXPECT_EQ(engine.frame_wait(session, 0, 0, &generation), 0);
  EXPECT_EQ(generation, 0U);
  EXPECT_EQ(engine.frame_wait(session, 5, 0, &generation), 1);  // the caller's generation is stale
  EXPECT_EQ(generation, 0U);
  engine.session_destroy(session);
}

TEST_F(CInterface, AWaitOnASessionDestroyedMeanwhileAnswersMinusOne) {
  const auto session = engine.session_create();
  std::uint64_t generation = 77;
  std::int32_t result = 0;
  std::thread waiter([&] {
    // The destroy may come before or during the wait, and both must end in -1. A wait that merely
    // times out answers 0 and is repeated. The generation is set back to 77 each round because a
    // timeout overwrites it, while -1 must leave it alone.
    do {
      generation = 77;
      result = engine.frame_wait(session, 0, 5000, &generation);
    } while (result == 0);
  });
  engine.session_destroy(session);
  waiter.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(generation, 77U);
  EXPECT_EQ(engine.frame_wait(session, 0, 0, &generation), -1);
}

TEST_F(CInterface, GlobalMethodsAnswerWithSessionIdZero) {
  const auto report = engine.ask(0, R"({"contractVersion":1,"method":"capabilities"})");
  EXPECT_TRUE(report.starts_with(R"({"value":{"contractVersion":1,"features":{)")) << report;
  // A second request must give the same text, byte for byte.
  EXPECT_EQ(engine.ask(0, R"({"contractVersion":1,"method":"capabilities"})"), report);
  // Served methods whose keys only the completion adds read as the report's table gives them.
  EXPECT_NE(report.find(R"("playback.scopes":"notImplemented")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("render.frame":"notImplemented","render.prepare":"notImplemented")"), std::string::npos)
      << report;
}

}  // namespace
