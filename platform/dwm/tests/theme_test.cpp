/*
 * Runs the portal reader and the change watcher against a fake portal on a session bus of the
 * test's own, so the desktop's real setting plays no part. A dbus-daemon child process supplies
 * the bus, its address goes into the environment before the tested code connects, and the fake
 * answers from a second thread. A single test goes through the absent portal, the three scheme
 * values and the change signal in turn.
 */
#include <velmor_dwm/theme.hpp>

#include <atomic>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

namespace velmor::dwm {
namespace {

// The desktop portal's settings, served on a private session bus from a thread of its own.
class FakePortal final : public QDBusVirtualObject {
 public:
  // Atomic because the test's thread writes it while the portal's thread reads it to answer.
  std::atomic<uint> scheme{0};
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != "Read") return false;
    // The value is wrapped in two variants, so the reader has to unwrap more than one layer.
    const QVariant inner = QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme.load())));
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
    return true;
  }
  QString introspect(const QString&) const override { return {}; }
};

// Runs the event loop until the condition holds or five seconds pass. The watcher's slot is called
// from that loop, so a plain sleep would not let the signal in.
bool spin(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

TEST(Theme, ThePortalsColourSchemeGivesTheAppModeAndItsChanges) {
  QProcess bus;
  bus.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
  ASSERT_TRUE(bus.waitForReadyRead(10000)) << "no dbus-daemon";
  const QByteArray address = bus.readLine().trimmed();
  // Qt opens the shared session bus connection once and keeps it, so the address has to be set
  // before the first query.
  qputenv("DBUS_SESSION_BUS_ADDRESS", address);
  static int argc = 1;
  static char name[] = "velmor_dwm_tests";
  static char* argv[] = {name, nullptr};
  // Made only when there is none, as Qt allows one application object per process.
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);

  // Nobody owns the portal's service name yet, so the call gets an error reply and the result is
  // empty.
  EXPECT_FALSE(appsUseLightTheme().has_value()) << "no portal on the bus";

  QThread thread;
  thread.start();
  auto* portal = new FakePortal;
  // The query blocks the test's thread while it waits, so a fake living on that thread could not
  // answer before the timeout.
  portal->moveToThread(&thread);
  // The fake gets a named connection of its own, so its replies and signals travel over the bus to
  // the shared connection that the tested code uses.
  QDBusConnection service = QDBusConnection::connectToBus(QString::fromUtf8(address), "fake-portal");
  ASSERT_TRUE(service.registerService("org.freedesktop.portal.Desktop"));
  ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/portal/desktop", portal));

  portal->scheme = 1;
  EXPECT_EQ(appsUseLightTheme(), std::optional<bool>(false)) << "prefers dark";
  portal->scheme = 2;
  EXPECT_EQ(appsUseLightTheme(), std::optional<bool>(true));
  portal->scheme = 0;
  EXPECT_EQ(appsUseLightTheme(), std::optional<bool>(true)) << "no preference is light";

  int changes = 0;
  ThemeWatcher watcher([&] { ++changes; });
  auto signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                           "SettingChanged");
  signal << QString("org.freedesktop.appearance") << QString("color-scheme")
         << QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)));
  auto other = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                          "SettingChanged");
  other << QString("org.freedesktop.appearance") << QString("accent-color")
        << QVariant::fromValue(QDBusVariant(QVariant::fromValue(0u)));
  service.send(other);
  service.send(signal);
  EXPECT_TRUE(spin([&] { return changes == 1; })) << "only the colour scheme counts";

  // The object is unregistered, its connection closed and its thread finished before the delete,
  // so no call can still be running in it.
  service.unregisterObject("/org/freedesktop/portal/desktop");
  QDBusConnection::disconnectFromBus("fake-portal");
  thread.quit();
  thread.wait();
  delete portal;
  bus.kill();
  bus.waitForFinished();
}

}  // namespace
}  // namespace velmor::dwm
