/*
 * Asks the probe over a local socket which controls are on screen, and polls until a wanted state
 * is reached. A request is one line of JSON and blocks until one line comes back, so requests and
 * replies strictly alternate. The public queries all go through ask, which throws unless connect
 * has succeeded before; waitFor and waitGone repeat find through waitUntil.
 */
#include "probe.hpp"

#include <stdexcept>
#include <thread>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>

namespace velmor::app_check {

bool Control::shows(const QString& needle) const {
  return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(needle); });
}

void waitUntil(const std::function<bool()>& condition, const QString& what, std::chrono::milliseconds timeout) {
  waitUntil(condition, std::function<QString()>([&] { return what; }), timeout);
}

void waitUntil(const std::function<bool()>& condition, const std::function<QString()>& what,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is asked before the clock is looked at, so it gets at least one try even when
  // the timeout is zero or already past. An exception from the condition ends the wait at once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(QStringLiteral("timed out after %1 s waiting for %2")
                                   .arg(timeout.count() / 1000.0)
                                   .arg(what())
                                   .toStdString());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

Probe::Probe(QString socketPath) : path_(std::move(socketPath)) {}
Probe::~Probe() = default;

bool Probe::connect(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A fresh socket for a new attempt, so nothing of a failed one carries over. An attempt may
    // itself take a second, so the call can outlast its timeout by about that much.
    socket_ = std::make_unique<QLocalSocket>();
    socket_->connectToServer(path_);
    if (socket_->waitForConnected(1000)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Probe::disconnect() { socket_.reset(); }

std::vector<Control> Probe::ask(const QJsonObject& request) {
  if (!socket_ || socket_->state() != QLocalSocket::ConnectedState)
    throw std::runtime_error("the probe is not connected");
  // The newline ends the request. Compact JSON holds no raw newline of its own, since those inside
  // strings are escaped.
  socket_->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  socket_->flush();
  while (!socket_->canReadLine()) {
    // The 20 s count anew whenever some data arrives; they do not limit the whole reply.
    if (!socket_->waitForReadyRead(20000)) throw std::runtime_error("the probe did not answer within 20 s");
  }
  // A reply that is not valid JSON turns into an empty object and so into no controls; a missing
  // field takes its default, such as false for "enabled".
  const QJsonObject reply = QJsonDocument::fromJson(socket_->readLine()).object();
  std::vector<Control> controls;
  for (const QJsonValue& value : reply.value("widgets").toArray()) {
    const QJsonObject o = value.toObject();
    Control c;
    c.key = o.value("key").toString();
    c.className = o.value("class").toString();
    c.rect = QRect(o.value("x").toInt(), o.value("y").toInt(), o.value("w").toInt(), o.value("h").toInt());
    c.text = o.value("text").toString();
    for (const QJsonValue& t : o.value("texts").toArray()) c.texts.push_back(t.toString());
    c.title = o.value("title").toString();
    c.enabled = o.value("enabled").toBool();
    c.focus = o.value("focus").toBool();
    controls.push_back(std::move(c));
  }
  return controls;
}

std::vector<Control> Probe::find(const QString& key, bool prefix, bool texts) {
  return ask({{"op", "find"}, {"key", key}, {"prefix", prefix}, {"texts", texts}});
}

std::vector<Control> Probe::findClass(const QString& className) { return ask({{"op", "find"}, {"class", className}}); }

std::vector<Control> Probe::windows() { return ask({{"op", "windows"}}); }

std::optional<Control> Probe::focus() {
  auto focused = ask({{"op", "focus"}});
  if (focused.empty()) return std::nullopt;
  return focused.front();
}

Control Probe::waitFor(const QString& key, const QString& what, std::chrono::milliseconds timeout,
                       const std::function<bool(const Control&)>& ready, bool prefix) {
  std::optional<Control> found;
  waitUntil(
      [&] {
        // Texts are requested only when there is a `ready` to look at them, which spares the extra
        // painting otherwise.
        for (Control& c : find(key, prefix, static_cast<bool>(ready))) {
          // A control without area has no point to click, so it does not count as found yet.
          if (c.rect.isEmpty() || (ready && !ready(c))) continue;
          found = std::move(c);
          return true;
        }
        return false;
      },
      what, timeout);
  // Set by now: waitUntil returns only after the lambda stored a control, and throws otherwise.
  return *found;
}

void Probe::waitGone(const QString& key, const QString& what, std::chrono::milliseconds timeout) {
  waitUntil([&] { return find(key).empty(); }, what, timeout);
}

}  // namespace velmor::app_check
