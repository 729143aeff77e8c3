/*
 * Checks the window chrome and the version query through the plug-in's public entry point. Channel
 * calls configure the chrome; window messages and simulated mouse input then exercise it, and the
 * cases compare hit-test codes, replies and published states. The host's list of outgoing messages
 * is emptied by take(), so cases call it before the step whose messages they count. Header heights
 * and regions are in logical units, while hit tests run on physical pixels at a scale of 1.5.
 */
#include <cmath>
#include <limits>

#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <velmor_dwm/non_client_input.hpp>
#include <velmor_native/velmor_native_plugin_c_api.hpp>
#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_win32/window_state.hpp>

namespace velmor {
namespace {

using namespace ui_engine;
using namespace win32;
using plugin_testing::PluginHost;

const ChannelMap kNotMaximized{{"maximized", false}, {"maximizeHovered", false}};

struct WindowPlugin : ::testing::Test {
  WindowPlugin() {
    VelmorNativePluginCApiRegisterWithRegistrar(&host);
    host.take("velmor_native/window");
  }

  // For methods that must exist: a missing one is recorded as a failure, and the empty envelope
  // lets the case go on. Cases that expect no handler use host.call directly.
  Envelope call(const std::string& channel, const std::string& method, const ChannelValue& arguments = {}) {
    auto reply = host.call(channel, method, arguments);
    EXPECT_TRUE(reply.has_value()) << method << " not implemented";
    return reply.value_or(Envelope{});
  }
  Envelope configure(ChannelMap arguments) { return call("velmor_native/window", "configureChrome", arguments); }
  Envelope region(ChannelMap arguments) {
    return call("velmor_native/window_controls", "setHeaderControlRegion", arguments);
  }
  // A point of the view in physical pixels, as a screen point of the hit test.
  LRESULT hitAt(double logicalX, double physicalY) {
    // Only x is scaled, so y can be set to a single physical pixel around the header's lower edge.
    // A height of 44 ends at 44 * 1.5 = 66: 60 lies inside and 67 below. An x of 200 becomes 300.
    POINT origin;
    ClientToScreen(windowFor(host.viewWidget), &origin);
    const POINT screen{origin.x + std::lround(logicalX * 1.5), origin.y + std::lround(physicalY)};
    return SendMessageW(windowFor(&host.top), WM_NCHITTEST, 0, pointToLParam(screen));
  }

  PluginHost host;
};

void expectError(const Envelope& reply, const char* message) {
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, "invalid_arguments");
  EXPECT_EQ(reply.error().message, message);
}

TEST_F(WindowPlugin, ApplicationInformationIsThisReleasesVersion) {
  // The argument 7 has no meaning for this method and must not disturb it.
  const Envelope info = call("velmor_native/device_info", "getApplicationInfo", ChannelValue(7));
  ASSERT_TRUE(info.has_value());
  // Written out literally, so a new version has to be entered here as well as in app_version.hpp.
  EXPECT_EQ(*info, ChannelValue(ChannelMap{{"appVersion", "0.1.3+4"}, {"appBuild", "4"}}));
  EXPECT_FALSE(host.call("velmor_native/device_info", "other").has_value()) << "not implemented";
  EXPECT_FALSE(host.call("velmor_native/window", "fullscreen").has_value());
}

TEST_F(WindowPlugin, EmptyConfigurationEnablesNothingAndPublishesTheState) {
  // With no keys "enabled" counts as false and the height as 46, which is valid. Nothing switches,
  // yet the state is still published once.
  const Envelope reply = configure({});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ChannelValue(false));
  const auto events = host.take("velmor_native/window");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].method, "windowState");
  EXPECT_EQ(events[0].arguments, ChannelValue(kNotMaximized));
  EXPECT_EQ(hitAt(100, 30), HTNOWHERE) << "disabled: the delegate does not answer";
}

TEST_F(WindowPlugin, BadHeightsFailAndChangeNothing) {
  ASSERT_TRUE(configure({{"enabled", true}, {"headerHeight", 44.0}}).has_value());
  host.take("velmor_native/window");
  const double inf = std::numeric_limits<double>::infinity();
  for (const ChannelValue& height : {ChannelValue(0.0), ChannelValue(-1), ChannelValue(inf),
                                     ChannelValue(std::numeric_limits<double>::quiet_NaN())}) {
    // Each bad call also asks for "enabled" false. If part of it were applied before the height
    // check, the hit tests below would no longer get an answer from the chrome.
    expectError(configure({{"enabled", false}, {"headerHeight", height}}), "Expected a positive header height");
  }
  expectError(call("velmor_native/window", "configureChrome", ChannelValue(true)), "Expected a positive header height");
  EXPECT_TRUE(host.take("velmor_native/window").empty()) << "no state after a failure";
  EXPECT_EQ(hitAt(100, 60), HTCAPTION) << "still enabled at 44";
  EXPECT_EQ(hitAt(100, 67), HTCLIENT);
  // Taken as 30, the header would end at 45 and y 67 would be client area; the default 46 ends at
  // 69, so 67 is still caption.
  ASSERT_TRUE(configure({{"enabled", true}, {"headerHeight", std::int64_t{30}}}).has_value());
  EXPECT_EQ(hitAt(100, 67), HTCAPTION) << "a 64-bit height counts as absent: 46";
}

TEST_F(WindowPlugin, RegionsDecideTheHeaderCodes) {
  ASSERT_TRUE(configure({{"enabled", true}, {"headerHeight", 44}}).has_value());
  auto rect = [](double x, double w) { return ChannelMap{{"x", x}, {"y", 0}, {"width", w}, {"height", 44}}; };
  // The plain region spans 200 to 260 and the maximize region 210 to 230. So 202 meets the plain
  // one alone, and 215 meets both.
  ASSERT_TRUE(region({{"id", "a-plain"}, {"rect", rect(200, 60)}}).has_value());
  ASSERT_TRUE(region({{"id", "b-max"}, {"rect", rect(210, 20)}, {"role", "maximize"}}).has_value());
  // A region without width is accepted but covers no point, so 400 stays caption.
  ASSERT_TRUE(region({{"id", "c-empty"}, {"rect", rect(400, 0)}}).has_value()) << "width 0 is stored";
  expectError(region({{"id", "d"}, {"rect", rect(0, -1)}}), "Invalid control bounds");
  expectError(region({{"id", "d"}, {"rect", "wide"}}), "Invalid rect");
  expectError(region({{"id", "d"}}), "Expected id and rect");
  // The id is checked before the null rect is taken as a removal, so a number as id is an error
  // here too.
  expectError(region({{"id", 5}, {"rect", ChannelValue()}}), "Expected id and rect");
  EXPECT_EQ(hitAt(100, 60), HTCAPTION);
  EXPECT_EQ(hitAt(100, 67), HTCLIENT);
  EXPECT_EQ(hitAt(202, 30), HTCLIENT);
  EXPECT_EQ(hitAt(215, 30), HTMAXBUTTON) << "maximize over plain";
  EXPECT_EQ(hitAt(400, 30), HTCAPTION);
  ASSERT_TRUE(region({{"id", "b-max"}, {"rect", ChannelValue()}}).has_value());
  // The plain region below is still stored and decides the point again.
  EXPECT_EQ(hitAt(215, 30), HTCLIENT) << "a null rect removes the region";
  ASSERT_TRUE(call("velmor_native/window", "setHeaderInteractive", false).has_value());
  EXPECT_EQ(hitAt(100, 30), HTCLIENT);
  expectError(call("velmor_native/window", "setHeaderInteractive", 1), "Expected a boolean");
}

// Changing the window flags of a visible Qt widget hides it, and it has to be shown again. Show
// events therefore count the frame changes.
TEST_F(WindowPlugin, EnablingTwiceChangesTheFrameOnce) {
  host.top.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.top));
  ASSERT_TRUE(configure({{"enabled", true}}).has_value());
  EXPECT_TRUE(host.top.windowFlags().testFlag(Qt::FramelessWindowHint));
  int shows = 0;
  struct Counter : QObject {
    int* shows;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Show) ++*shows;
      return false;
    }
  } counter;
  counter.shows = &shows;
  host.top.installEventFilter(&counter);
  // The chrome is already on, so the frame is left alone and the window does not flicker.
  ASSERT_TRUE(configure({{"enabled", true}}).has_value());
  EXPECT_EQ(shows, 0);
  ASSERT_TRUE(configure({{"enabled", false}}).has_value());
  EXPECT_FALSE(host.top.windowFlags().testFlag(Qt::FramelessWindowHint));
  // The filter was installed after the first enabling, so this one event belongs to the disabling.
  EXPECT_EQ(shows, 1);
}

TEST_F(WindowPlugin, MaximizeButtonTogglesOnlyWhenReleasedOverIt) {
  host.top.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.top));
  dwm::NonClientInput input(&host.top);
  ASSERT_TRUE(configure({{"enabled", true}, {"headerHeight", 44}}).has_value());
  // The button spans 1200 to 1240 and 0 to 44, so (1220, 20) is inside it and (600, 300) is well
  // below the header.
  ASSERT_TRUE(region({{"id", "max"},
                      {"rect", ChannelMap{{"x", 1200}, {"y", 0}, {"width", 40}, {"height", 44}}},
                      {"role", "maximize"}})
                  .has_value());
  host.take("velmor_native/window");
  QWindow* native = host.top.windowHandle();
  QTest::mouseMove(native, QPoint(1220, 20));
  QTest::mousePress(native, Qt::LeftButton, {}, QPoint(1220, 20));
  QTest::mouseMove(native, QPoint(600, 300));
  QTest::mouseRelease(native, Qt::LeftButton, {}, QPoint(600, 300));
  host.settle();
  EXPECT_FALSE(host.top.isMaximized()) << "press, leave, release: no change";
  const auto events = host.take("velmor_native/window");
  // One state for entering the button and one for leaving it. The release adds none, since the
  // hover is over by then and the window was not toggled.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].arguments, ChannelValue(ChannelMap{{"maximized", false}, {"maximizeHovered", true}}));
  EXPECT_EQ(events[1].arguments, ChannelValue(kNotMaximized));

  // Press and release at the same point, the case that does toggle.
  QTest::mousePress(native, Qt::LeftButton, {}, QPoint(1220, 20));
  QTest::mouseRelease(native, Qt::LeftButton, {}, QPoint(1220, 20));
  host.settle();
  EXPECT_TRUE(host.top.isMaximized());
}

TEST_F(WindowPlugin, InterceptedCloseAsksTheUi) {
  ASSERT_TRUE(configure({{"enabled", true}, {"interceptClose", true}}).has_value());
  host.take("velmor_native/window");
  // The command posts WM_CLOSE, which the chrome then intercepts like one from the system;
  // settle() lets the posted message arrive before the list is read.
  ASSERT_TRUE(call("velmor_native/window", "close").has_value());
  host.settle();
  const auto events = host.take("velmor_native/window");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].method, "requestClose");
  EXPECT_TRUE(events[0].arguments.isNull());
}

TEST_F(WindowPlugin, SizeMessagesPublishTheStateOnlyWhileEnabled) {
  // The chrome is off at first, so the size message passes without a published state.
  SendMessageW(windowFor(&host.top), WM_SIZE, 0, 0);
  EXPECT_TRUE(host.take("velmor_native/window").empty());
  ASSERT_TRUE(configure({{"enabled", true}}).has_value());
  host.take("velmor_native/window");
  SendMessageW(windowFor(&host.top), WM_SIZE, 0, 0);
  const auto events = host.take("velmor_native/window");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].arguments, ChannelValue(kNotMaximized));
  // An intercepted close also returns 0, so the empty list on the next line is what shows that the
  // UI was not asked.
  EXPECT_EQ(SendMessageW(windowFor(&host.top), WM_CLOSE, 0, 0), 0) << "not intercepted: left to the window";
  EXPECT_TRUE(host.take("velmor_native/window").empty());
}

TEST_F(WindowPlugin, TeardownWithdrawsTheDelegateAndTheHandlers) {
  EXPECT_EQ(host.delegateCount(), 1u);
  host.destroyPlugins();
  EXPECT_EQ(host.delegateCount(), 0u);
  // With the handlers removed a call gets no envelope at all, which is different from an error
  // reply.
  EXPECT_FALSE(host.call("velmor_native/window", "configureChrome", ChannelMap{}).has_value());
  EXPECT_FALSE(host.call("velmor_native/device_info", "getApplicationInfo").has_value());
}

}  // namespace
}  // namespace velmor
