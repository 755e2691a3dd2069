#pragma once
// A modal layer over a whole window: a barrier that dims (or not) what lies
// below and takes every pointer event, one panel on top, an enter and exit
// transition, and one result that the opener awaits. Bottom sheets, popup
// menus and dialogs are modal layers.

#include <QColor>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <chrono>
#include <optional>

#include "kit/completer.h"
#include "kit/motion.h"

namespace lk {

class ModalLayer : public QWidget {
  Q_OBJECT
 public:
  using Result = std::optional<QVariant>;

  struct Options {
    QColor barrier = QColor::fromRgba(0x8A000000);
    bool dismissible = true;
    std::chrono::milliseconds transition{250};
    // The closing transition when it differs from the opening one.
    std::optional<std::chrono::milliseconds> exit;
  };

  // A layer over the context's window.
  ModalLayer(QWidget* context, Options options);
  ~ModalLayer() override;

  // Shows the layer and runs its enter transition.
  void open();
  // Answers the result at once and leaves; later calls do nothing.
  void close(Result result = std::nullopt);
  bool isClosing() const { return _closing; }
  // Resolves when the layer closes (nothing when it was dismissed or destroyed).
  const Completer<Result>& result() const { return _result; }
  // The transition's progress, 0 closed .. 1 open.
  double progress() const { return _anim.value(); }

  QWidget* panel() const { return _panel; }
  // The layer a view lies in, or nullptr.
  static ModalLayer* of(const QWidget* inside);

 Q_SIGNALS:
  void closed();

 protected:
  // The panel the layer shows; owned by the layer.
  void setPanel(QWidget* panel);
  // Places the panel for the current progress and window size.
  virtual void place() = 0;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The widget inside the panel that asked for the focus, if any.
  QWidget* _chosenFocus() const;
  // A focused child that goes away (a row built again) leaves the focus with the layer.
  void _keepFocus(QWidget* old, QWidget* now);

  Options _options;
  QPointer<QWidget> _window;
  QPointer<QWidget> _previousFocus;
  QWidget* _panel = nullptr;
  Animation _anim;
  Completer<Result> _result;
  bool _closing = false;
  bool _barrierPressed = false;
};

}  // namespace lk
