// The benchmarks' anchor: a one-window Qt Widgets program, a plain widget that paints one colour
// and turns to another at each Return.
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

namespace {

class Plain final : public QWidget {
 public:
  Plain() {
    setWindowTitle(QStringLiteral("anchor"));
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), on_ ? QColor(0xcc6633) : QColor(0x3366cc)); }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() != Qt::Key_Return) return QWidget::keyPressEvent(event);
    on_ = !on_;
    update();
  }

 private:
  bool on_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  Plain window;
  window.setGeometry(0, 0, 640, 480);
  window.show();
  return QApplication::exec();
}
