// A test-only Qt generic plug-in (QT_QPA_GENERIC_PLUGINS=velmorprobe): it lets the end-to-end driver
// find a control as a person does by sight. Over the local socket named by VELMOR_APP_PROBE_SOCKET
// it answers one JSON line a request with the global rectangles and visible texts of the widgets
// whose object name is a key (or begins with a prefix) or whose class is named, and the top-level windows' titles. It
// sends no input and changes nothing.
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

#include <QAbstractButton>
#include <QApplication>
#include <QGenericPlugin>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

namespace {

// The widget's own class: most of the application's widgets have no meta-object of their own.
QString typeName(const QWidget& widget) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(widget).name(), nullptr, nullptr, &status);
  const QString text = QString::fromLatin1(status == 0 && name != nullptr ? name : typeid(widget).name());
  std::free(name);
  return text;
}

QString ownText(const QWidget& widget) {
  if (const auto* label = qobject_cast<const QLabel*>(&widget)) return label->text();
  if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) return button->text();
  if (const auto* line = qobject_cast<const QLineEdit*>(&widget)) return line->text();
  if (const auto* plain = qobject_cast<const QPlainTextEdit*>(&widget)) return plain->toPlainText();
  if (const auto* rich = qobject_cast<const QTextEdit*>(&widget)) return rich->toPlainText();
  return widget.accessibleName();
}

// A paint engine that keeps the texts drawn through it and draws nothing: the application's own
// controls paint their labels, so what a person reads is what their paint events draw.
class TextRecorder final : public QPaintEngine {
 public:
  TextRecorder() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawTextItem(const QPointF&, const QTextItem& item) override {
    if (!item.text().trimmed().isEmpty()) texts.append(item.text());
  }
  Type type() const override { return QPaintEngine::User; }
  QStringList texts;
};

class TextDevice final : public QPaintDevice {
 public:
  explicit TextDevice(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &engine_; }
  QStringList texts() const { return engine_.texts; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return size_.width();
      case PdmHeight:
        return size_.height();
      case PdmDepth:
        return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(QPaintDevice::devicePixelRatioFScale());
      default:
        return 1;
    }
  }

 private:
  QSize size_;
  mutable TextRecorder engine_;
};

// The texts a person sees inside the widget: the plain widgets' texts, then what it and its
// visible descendants paint, in paint order.
QJsonArray visibleTexts(QWidget& widget) {
  QJsonArray texts;
  const QString own = ownText(widget);
  if (!own.isEmpty()) texts.append(own);
  for (const QWidget* child : widget.findChildren<QWidget*>()) {
    if (!child->isVisible()) continue;
    const QString text = ownText(*child);
    if (!text.isEmpty()) texts.append(text);
  }
  if (widget.size().isEmpty()) return texts;
  TextDevice device(widget.size());
  widget.render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
  for (const QString& painted : device.texts()) texts.append(painted);
  return texts;
}

QJsonObject describe(QWidget& widget, bool withTexts) {
  const QPoint origin = widget.mapToGlobal(QPoint(0, 0));
  QJsonObject entry{{"key", widget.objectName()},
                    {"class", typeName(widget)},
                    {"x", origin.x()},
                    {"y", origin.y()},
                    {"w", widget.width()},
                    {"h", widget.height()},
                    {"enabled", widget.isEnabled()},
                    {"visible", widget.isVisible()},
                    {"focus", widget.hasFocus()},
                    {"text", ownText(widget)}};
  if (withTexts) entry.insert("texts", visibleTexts(widget));
  if (widget.isWindow()) entry.insert("title", widget.windowTitle());
  return entry;
}

QJsonObject answer(const QJsonObject& request) {
  const QString op = request.value("op").toString();
  const bool texts = request.value("texts").toBool();
  QJsonArray widgets;
  if (op == "windows") {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->isVisible()) widgets.append(describe(*window, texts));
    }
  } else if (op == "find") {
    const QString key = request.value("key").toString();
    const bool prefix = request.value("prefix").toBool();
    // A control painted by one widget class and named by none is found by its class.
    const QString className = request.value("class").toString();
    // Hidden widgets too, for a look at why something does not show.
    const bool hidden = request.value("hidden").toBool();
    for (QWidget* window : QApplication::topLevelWidgets()) {
      QList<QWidget*> all = window->findChildren<QWidget*>();
      all.prepend(window);
      for (QWidget* widget : all) {
        const QString name = className.isEmpty() ? widget->objectName() : typeName(*widget);
        const QString& wanted = className.isEmpty() ? key : className;
        if ((!hidden && !widget->isVisible()) || !(prefix ? name.startsWith(wanted) : name == wanted)) continue;
        widgets.append(describe(*widget, texts));
      }
    }
  } else if (op == "focus") {
    if (QWidget* focused = QApplication::focusWidget()) widgets.append(describe(*focused, texts));
  } else {
    return {{"error", "unknown op"}};
  }
  return {{"widgets", widgets}};
}

void serve(QLocalSocket* socket) {
  QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
    while (socket->canReadLine()) {
      const QJsonObject request = QJsonDocument::fromJson(socket->readLine()).object();
      socket->write(QJsonDocument(answer(request)).toJson(QJsonDocument::Compact) + '\n');
    }
  });
  QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
}

void listen() {
  const QString path = qEnvironmentVariable("VELMOR_APP_PROBE_SOCKET");
  if (path.isEmpty() || QCoreApplication::instance() == nullptr) return;
  auto* server = new QLocalServer(QCoreApplication::instance());
  QLocalServer::removeServer(path);
  if (!server->listen(path)) {
    qWarning("velmor probe: cannot listen on %s", qPrintable(path));
    return;
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [server] {
    while (QLocalSocket* socket = server->nextPendingConnection()) serve(socket);
  });
}

}  // namespace

class VelmorProbePlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "widget_probe.json")

 public:
  QObject* create(const QString& name, const QString&) override {
    if (name.compare(QLatin1String("velmorprobe"), Qt::CaseInsensitive) != 0) return nullptr;
    // The application object is still being built: listen once its event loop runs.
    QTimer::singleShot(0, [] { listen(); });
    return new QObject;
  }
};

#include "widget_probe.moc"
