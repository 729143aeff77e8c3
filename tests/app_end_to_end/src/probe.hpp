#pragma once
// The driver's side of the widget probe plug-in: a person's look at the window, asked over the
// probe's local socket.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QJsonObject>
#include <QRect>
#include <QString>
#include <QStringList>

class QLocalSocket;

namespace velmor::app_check {

struct Control {
  QString key;
  QString className;
  QRect rect;  // global, in screen pixels
  QString text;
  QStringList texts;  // its own and its visible descendants' texts
  QString title;      // a window's title
  bool enabled = false;
  bool focus = false;
  QPoint centre() const { return rect.center(); }
  bool shows(const QString& needle) const;  // any visible text contains `needle`
};

class Probe {
 public:
  explicit Probe(QString socketPath);
  ~Probe();
  // Connects, retrying until the application listens; false after `timeout`.
  bool connect(std::chrono::milliseconds timeout);
  void disconnect();

  // Visible controls by key; with `texts`, also what they paint (slower: each is painted once).
  std::vector<Control> find(const QString& key, bool prefix = false, bool texts = false);
  std::vector<Control> findClass(const QString& className);  // e.g. "velmor::timeline_ui::TimelineRuler"
  std::vector<Control> windows();
  std::optional<Control> focus();

  // The first visible control under `key` (or its prefix) that satisfies `ready` (asked with its
  // painted texts when there is a `ready`), until
  // `timeout`; throws naming `what` when none came.
  Control waitFor(const QString& key, const QString& what, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                  const std::function<bool(const Control&)>& ready = {}, bool prefix = false);
  void waitGone(const QString& key, const QString& what, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::vector<Control> ask(const QJsonObject& request);
  QString path_;
  std::unique_ptr<QLocalSocket> socket_;
};

// Waits for `condition`, asked every few milliseconds, until `timeout`; throws naming `what`.
void waitUntil(const std::function<bool()>& condition, const QString& what, std::chrono::milliseconds timeout);
// The same, with the failure's words made at the failure (from what the last tries saw).
void waitUntil(const std::function<bool()>& condition, const std::function<QString()>& what,
               std::chrono::milliseconds timeout);

}  // namespace velmor::app_check
