/*
 * Reads the desktop portal's colour scheme over the session bus and relays its change signal. The
 * query functions make a fresh blocking call each time and cache nothing, while the watcher owns a
 * QObject whose slot filters the portal's signal down to this one setting. The callback receives
 * no value, so it has to query again to learn the new mode.
 */
#include <velmor_dwm/theme.hpp>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>

namespace velmor::dwm {
namespace {

const char* const kService = "org.freedesktop.portal.Desktop";
const char* const kPath = "/org/freedesktop/portal/desktop";
const char* const kInterface = "org.freedesktop.portal.Settings";
const char* const kNamespace = "org.freedesktop.appearance";
const char* const kKey = "color-scheme";

// The portal wraps the value in one or more variants.
QVariant unwrap(QVariant value) {
  // Loops so that nested wrappers come off too: a number inside two variants takes two passes, a
  // bare number none.
  while (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

}  // namespace

std::optional<unsigned> portalColorScheme() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  // A plain call: no introspection, and at most a second's wait for a portal that does not answer.
  QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
  read << QString(kNamespace) << QString(kKey);
  const QDBusMessage reply = bus.call(read, QDBus::Block, 1000);
  // A timeout and an absent portal both come back as an error message, so they end here as well.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  bool ok = false;
  const uint scheme = unwrap(reply.arguments().first()).toUInt(&ok);
  if (!ok) return std::nullopt;
  return scheme;
}

std::optional<bool> appsUseLightTheme() {
  const auto scheme = portalColorScheme();
  if (!scheme) return std::nullopt;
  return *scheme != 1;
}

class ThemeWatcher::Listener final : public QObject {
  Q_OBJECT
 public:
  explicit Listener(std::function<void()> changed) : changed_(std::move(changed)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // The slot is named by its text, so a change to its parameters has to be repeated here or the
    // connection fails at run time. Qt drops the connection when the listener is destroyed.
    bus.connect(kService, kPath, kInterface, "SettingChanged", this,
                SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  }

 private Q_SLOTS:
  void onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant&) {
    // The portal sends this signal for its other settings too, so both the namespace and the key
    // must match.
    if (nameSpace == kNamespace && key == kKey && changed_) changed_();
  }

 private:
  std::function<void()> changed_;
};

ThemeWatcher::ThemeWatcher(std::function<void()> changed) : listener_(std::make_unique<Listener>(std::move(changed))) {}
ThemeWatcher::~ThemeWatcher() = default;

}  // namespace velmor::dwm

#include "theme.moc"
