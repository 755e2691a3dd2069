/*
 * Declares the widget that holds the editing state and the child controls that show and change it.
 * The current edit is one PhotoEdit value and the undo list holds more values of that type, so
 * what sits in other fields, such as the tool, the pen, the ratio and the selection, is not part
 * of an undo entry. The canvas calls back into the page to paint, and the action methods are
 * public so that other classes can call them. Loading, label editing and Done are coroutines, so
 * control can return to the event loop while one of them waits.
 */
#pragma once
// The photo editor page: a full-screen dialog over one picture file with
// three tools (draw, text labels, crop and turn), an undo stack, and Done,
// which saves the edit as a new JPEG and answers its path.

#include <QImage>
#include <QList>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/motion.h"
#include "media/photo_editor.h"

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace lk {
class Spinner;
}

namespace lk::photo_editor {

class CropOverlay;
class EditCanvas;
class EditSlider;
class IconButton;
class RatioChip;
class ToolTab;
class ColourSwatch;
class ToolOptions;

enum class EditorMode { draw, text, crop };

inline constexpr int kUndoLimit = 60;
// The same value as the third entry of kPalette, so the starting pen colour is one of the
// palette's; change both together.
inline constexpr QRgb kPenColor = 0xFFFF3B30;
inline constexpr double kPenWidth = 0.012;
// The range must keep the default inside it: 0.004 <= 0.012 <= 0.04, with kPenWidth in the middle.
inline constexpr double kPenMin = 0.004;
inline constexpr double kPenMax = 0.04;
inline constexpr double kSizeMin = 0.02;
inline constexpr double kSizeMax = 0.2;
inline constexpr double kMoveStep = 0.0015;
inline constexpr double kHitMargin = 0.012;
inline constexpr int kSideGap = 24;
inline constexpr int kEndGap = 16;
// A plain int despite the auto: it has no unit until _optionsAnim wraps it in
// std::chrono::milliseconds, which makes it 160 ms.
inline constexpr auto kOptionsTime = 160;
inline constexpr auto kSwatchTime = 120;
// QRgb is laid out as AARRGGBB, so the leading FF makes each entry opaque. The size is fixed at 8:
// a ninth colour does not compile until the count is raised, and with fewer the rest become 0,
// which is fully transparent.
inline constexpr std::array<QRgb, 8> kPalette = {0xFFFFFFFF, 0xFF000000, 0xFFFF3B30, 0xFFFF9500,
                                                 0xFFFFD60A, 0xFF34C759, 0xFF0A84FF, 0xFF64D2FF};

// What the label dialog answers.
struct LabelResult {
  QString text;
  QRgb color = 0xFFFFFFFF;
  bool plate = false;
  // The trailing underscore is needed because delete is a C++ keyword.
  bool delete_ = false;
};

class PhotoEditorPage : public QWidget {
  Q_OBJECT
 public:
  explicit PhotoEditorPage(QString path, QWidget* parent = nullptr);
  ~PhotoEditorPage() override;

  const QString& path() const { return _path; }
  // Derived from the picture itself, so there is no separate flag to keep in step. A null picture
  // alone does not tell waiting from failure; loadError carries the failure.
  bool loaded() const { return !_picture.isNull(); }
  const std::optional<QString>& loadError() const { return _loadError; }
  const QImage& picture() const { return _picture; }
  const PhotoEdit& edit() const { return _edit; }
  const QList<PhotoEdit>& undoStack() const { return _undo; }
  EditorMode mode() const { return _mode; }
  QRgb penColor() const { return _penColor; }
  double penWidth() const { return _penWidth; }
  const std::optional<EditStroke>& strokeInProgress() const { return _stroke; }
  bool busy() const { return _busy; }
  const EditRect& frame() const { return _frame; }
  std::optional<double> ratio() const { return _ratio; }
  std::optional<int> selected() const { return _selected; }
  std::optional<int> dragged() const { return _dragged; }
  // The edit the drawing area shows: the full crop in the crop tool, the stroke in progress added.
  PhotoEdit _shownEdit() const;

  // How many times the canvas scaled the picture for its pixel size.
  int pictureCopies() const { return _painter.copiesMade(); }

  // The controls, for input and for tests.
  EditCanvas* canvas() const { return _canvas; }
  CropOverlay* cropOverlay() const { return _overlay; }
  IconButton* cancelButton() const { return _cancel; }
  IconButton* undoButton() const { return _undoButton; }
  IconButton* turnButton() const { return _turnButton; }
  QWidget* doneButton() const { return _doneButton; }
  QWidget* toolbar() const { return _toolbar; }
  ToolTab* tab(EditorMode mode) const;
  QList<ColourSwatch*> swatches() const;
  EditSlider* penSlider() const { return _penSlider; }
  EditSlider* sizeSlider() const { return _sizeSlider; }
  QList<RatioChip*> chips() const { return _chips; }

  // The page's actions.
  void _change(const PhotoEdit& next);
  void _undoStep();
  void _setMode(EditorMode mode);
  void _pickColor(QRgb color);
  void _size(double size);
  void _sizeBegins();
  void _setRatio(std::optional<double> ratio);
  void _dragFrame(QPointF delta, QSizeF area, int corner);
  void _applyFrame();
  void _turn();
  QPointF _toOriginal(QPointF position, QSizeF size) const;
  std::optional<int> _labelAt(QPointF p) const;
  void _tap(QPointF position, QSizeF size);
  void _panStart(QPointF position, QSizeF size);
  void _panUpdate(QPointF position, QSizeF size);
  void _panEnd();
  // Both optionals are taken by value, so the coroutine frame keeps its own copies and they stay
  // valid after a suspension.
  QCoro::Task<> _editLabel(std::optional<int> index, std::optional<QPointF> at = std::nullopt);
  QCoro::Task<> _done();
  void _cancelPage();
  // The drawing area's rectangle inside a content area of that size.
  QRectF _canvasRect(QSizeF available) const;

  // Paints the drawing area (the canvas calls it).
  void _paintCanvas(QPainter& p, QSizeF size, double dpr);

 Q_SIGNALS:
  // The page closed with its answer (a path, or an invalid value).
  void finished(const QVariant& answer);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCoro::Task<> _load();
  void _close(const QVariant& answer);
  void _sync();
  void _layoutContent();
  void _refreshCanvas();
  QWidget* _topBar();
  QWidget* _buildToolbar();
  QWidget* _palette(QWidget* parent);
  QWidget* _drawOptions();
  QWidget* _textOptions();
  QWidget* _cropOptions();
  void _animateOptions();
  bool _validSelected() const;
  QSizeF _sourceSize() const;
  QSizeF _turnedSize() const;

  QString _path;
  QImage _picture;
  std::optional<QString> _loadError;
  PhotoEdit _edit;
  QList<PhotoEdit> _undo;
  EditorMode _mode = EditorMode::draw;
  QRgb _penColor = kPenColor;
  double _penWidth = kPenWidth;
  std::optional<EditStroke> _stroke;
  bool _busy = false;
  // Kept apart from _edit, so the frame can move without a new edit or undo entry.
  EditRect _frame = kFullCrop;
  std::optional<double> _ratio;
  // An index rather than a pointer, so it can go stale when _edit is replaced by one with fewer
  // items; check it before use.
  std::optional<int> _selected;
  std::optional<int> _dragged;
  QPointF _grab;
  bool _closed = false;
  EditPainter _painter;

  // The child pointers start null, so code that can run before the widgets are built must test
  // them.
  QVBoxLayout* _column = nullptr;
  IconButton* _cancel = nullptr;
  IconButton* _undoButton = nullptr;
  IconButton* _turnButton = nullptr;
  QWidget* _doneButton = nullptr;
  Spinner* _doneSpinner = nullptr;
  QWidget* _content = nullptr;
  Spinner* _loading = nullptr;
  QLabel* _errorText = nullptr;
  EditCanvas* _canvas = nullptr;
  CropOverlay* _overlay = nullptr;
  QWidget* _toolbar = nullptr;
  QWidget* _optionsBox = nullptr;
  QStackedWidget* _options = nullptr;
  QList<ToolTab*> _tabs;
  QList<ColourSwatch*> _swatches;
  EditSlider* _penSlider = nullptr;
  EditSlider* _sizeSlider = nullptr;
  QWidget* _sizeRow = nullptr;
  QLabel* _hint = nullptr;
  QList<RatioChip*> _chips;
  Animation _optionsAnim{std::chrono::milliseconds(kOptionsTime)};
  int _optionsFrom = 0;
  int _optionsTo = 0;
};

}  // namespace lk::photo_editor
