/*
 * Runs a full-page photo editor: it loads a picture, lets the user crop, turn, draw and label it,
 * and answers with the result of the save, or an empty value when cancelled or unchanged. Gestures
 * arrive as a canvas position and size, become fractions of the original picture and produce a new
 * _edit. Most edits pass through _change, which stores the old one for undo and calls _sync to
 * push the state into the widgets. Label and size drags store one snapshot at the start and then
 * replace _edit directly. The crop frame stays apart in _frame until _applyFrame commits it.
 */
#include "media/photo_editor_page.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

#include <qcoro/qcorofuture.h>

#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "base/workers.h"
#include "kit/file_image.h"
#include "kit/navigator.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "media/crop_tool.h"
#include "media/photo_editor_controls.h"

namespace lk::photo_editor {

namespace {

constexpr int kTopBarHeight = 52;
constexpr int kBarPad = 8;
constexpr int kDoneHeight = 34;
// Half of kDoneHeight, which makes the ends of the button full half circles; change the two
// together.
constexpr int kDoneRadius = 17;
constexpr int kDotSmall = 6;
constexpr int kDotLarge = 16;
constexpr int kSmallA = 13;
constexpr int kLargeA = 24;
constexpr QRgb kHintColor = 0x99FFFFFF;

// Starts the haptic without waiting for it, so plain click handlers can call this although the
// play call is asynchronous.
void feel(Feel f) {
  detached(Haptics::play(f));
}

// A row that scrolls sideways without a bar.
QScrollArea* sideways(QWidget* content, QWidget* parent) {
  // Fill the content's layout before calling this: the area does not resize its widget, so
  // adjustSize and the fixed height both use the size hint as it is now. The area takes ownership
  // of the content, which is why callers create it without a parent.
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidgetResizable(false);
  widgets::seeThroughScroll(area);
  content->setAutoFillBackground(false);
  content->adjustSize();
  area->setWidget(content);
  area->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  area->setFixedHeight(content->sizeHint().height());
  return area;
}

// The rounded Done button in the accent colour, faded to translucent white while disabled. Its
// width is measured once in the constructor, as the text plus 18 pixels on each side, so a later
// change of text or font would need a new measurement.
class DoneButton : public QAbstractButton {
 public:
  explicit DoneButton(QWidget* parent) : QAbstractButton(parent) {
    setText(i18n::tr(QStringLiteral("Done")));
    setAccessibleName(text());
    setObjectName(QStringLiteral("done"));
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    setFixedSize(QFontMetrics(f).horizontalAdvance(text()) + 36, kDoneHeight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = ChatTheme::chat(this).accent;
    QColor ink(Qt::white);
    if (!isEnabled()) {
      fill = QColor(255, 255, 255, 40);
      ink = QColor(255, 255, 255, 90);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), kDoneRadius, kDoneRadius);
    p.setPen(ink);
    p.drawText(rect(), Qt::AlignCenter, text());
  }
};

// A white sample dot for one end of the pen slider. Both sizes sit in the same 24 pixel box (16 +
// 8), so the space on either side of the slider is equal.
class Dot : public QWidget {
 public:
  Dot(int d, QWidget* parent) : QWidget(parent), _d(d) { setFixedSize(kDotLarge + 8, kDotLarge + 8); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(rect()).center(), _d / 2.0, _d / 2.0);
  }

 private:
  int _d;
};

QLabel* letterA(int px, QWidget* parent) {
  auto* a = new QLabel(QStringLiteral("A"), parent);
  QFont f = a->font();
  f.setPixelSize(px);
  f.setWeight(QFont::Bold);
  a->setFont(f);
  a->setStyleSheet(QStringLiteral("color: white;"));
  a->setFixedWidth(kLargeA + 8);
  a->setAlignment(Qt::AlignCenter);
  return a;
}

// Reads on the worker pool so that the page stays responsive. An exception of a type Qt does not
// know arrives wrapped in QUnhandledException; the original is thrown again here so that _load can
// show its own message, and a wrapper with nothing inside gets a general one.
QCoro::Task<QByteArray> readFile(QString path) {
  QFuture<QByteArray> reading = QtConcurrent::run(workers(), [path] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw EditError(file.errorString());
    return file.readAll();
  });
  try {
    co_return co_await reading;
  } catch (const QUnhandledException& e) {
    if (e.exception()) std::rethrow_exception(e.exception());
    throw EditError(QStringLiteral("the file could not be read"));
  }
}

QString textOf(const std::exception& e) {
  return QString::fromStdString(e.what());
}

}  // namespace

// Builds the bar, the content area and the toolbar before the first _sync, because _sync uses
// their widgets without null checks. Loading starts last for the same reason: it ends in _sync
// too.
PhotoEditorPage::PhotoEditorPage(QString path, QWidget* parent) : QWidget(parent), _path(std::move(path)) {
  setObjectName(QStringLiteral("photoEditor"));
  // Qt does not clear the background for this widget, so paintEvent must fill the whole rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  _column = new QVBoxLayout(this);
  _column->setContentsMargins(0, kTitleInset, 0, 0);
  _column->setSpacing(0);
  _column->addWidget(widgets::cornerBar(_topBar()));

  _content = new QWidget(this);
  _content->setObjectName(QStringLiteral("editContent"));
  // The content area also changes size when the page does not, for example while the options box
  // animates its height. The filter catches those resizes so that the canvas and the overlay are
  // placed again.
  _content->installEventFilter(this);
  _loading = new Spinner(_content);
  _errorText = new QLabel(_content);
  _errorText->setObjectName(QStringLiteral("loadError"));
  _errorText->setTextFormat(Qt::PlainText);
  _errorText->setWordWrap(true);
  _errorText->setAlignment(Qt::AlignCenter);
  _errorText->setStyleSheet(QStringLiteral("color: white; font-size: 15px;"));
  _errorText->hide();
  _canvas = new EditCanvas(this, _content);
  _canvas->hide();
  _overlay = new CropOverlay(_content);
  _overlay->hide();
  connect(_overlay, &CropOverlay::dragged, this,
          [this](QPointF delta, QSizeF area, int corner) { _dragFrame(delta, area, corner); });
  _column->addWidget(_content, 1);

  _toolbar = _buildToolbar();
  _toolbar->hide();
  _column->addWidget(_toolbar);

  // Moves the height from the start to the target along the eased curve: from 80 to 120, an eased
  // value of 0.5 gives 100. _animateOptions sets both ends before it starts the animation.
  connect(&_optionsAnim, &Animation::ticked, this, [this](double v) {
    const double t = motion::easeOut(v);
    _optionsBox->setFixedHeight(int(std::lround(_optionsFrom + (_optionsTo - _optionsFrom) * t)));
  });
  widgets::closeOnEscape(this, [this] { _cancelPage(); });
  _sync();
  detached(_load());
}

PhotoEditorPage::~PhotoEditorPage() = default;

QWidget* PhotoEditorPage::_topBar() {
  auto* bar = new QWidget(this);
  bar->setFixedHeight(kTopBarHeight);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(kBarPad, 0, kBarPad + 4, 0);
  row->setSpacing(4);
  _cancel = new IconButton(QStringLiteral("close"), i18n::tr(QStringLiteral("Cancel")), bar);
  _cancel->setObjectName(QStringLiteral("cancel"));
  connect(_cancel, &QAbstractButton::clicked, this, [this] { _cancelPage(); });
  _undoButton = new IconButton(QStringLiteral("undo"), i18n::tr(QStringLiteral("Undo")), bar);
  _undoButton->setObjectName(QStringLiteral("undo"));
  _undoButton->setDisabledColor(kUndoEmpty);
  connect(_undoButton, &QAbstractButton::clicked, this, [this] { _undoStep(); });
  _turnButton = new IconButton(QStringLiteral("turn"), i18n::tr(QStringLiteral("Turn")), bar);
  _turnButton->setObjectName(QStringLiteral("turn"));
  connect(_turnButton, &QAbstractButton::clicked, this, [this] { _turn(); });
  auto* done = new DoneButton(bar);
  _doneButton = done;
  connect(done, &QAbstractButton::clicked, this, [this] { detached(_done()); });
  // Shares the right end of the bar with Done: _sync shows the spinner while _busy is set and the
  // button otherwise.
  _doneSpinner = new Spinner(bar);
  row->addWidget(_cancel);
  row->addWidget(_undoButton);
  row->addStretch(1);
  row->addWidget(_turnButton);
  row->addSpacing(6);
  row->addWidget(_doneButton);
  row->addWidget(_doneSpinner);
  return bar;
}

// Called once for the draw tool and once for the text tool, so _swatches holds every palette
// colour twice. _sync marks both rows, and swatches() picks out the row of the current tool.
QWidget* PhotoEditorPage::_palette(QWidget* parent) {
  auto* strip = new QWidget;
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(8, 0, 8, 0);
  row->setSpacing(2);
  for (const QRgb c : kPalette) {
    auto* s = new ColourSwatch(c, strip);
    connect(s, &QAbstractButton::clicked, this, [this, c] { _pickColor(c); });
    row->addWidget(s);
    _swatches.append(s);
  }
  return sideways(strip, parent);
}

QWidget* PhotoEditorPage::_drawOptions() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(12, 8, 12, 4);
  column->setSpacing(4);
  column->addWidget(_palette(box));
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  _penSlider = new EditSlider(kPenMin, kPenMax, box);
  _penSlider->setObjectName(QStringLiteral("penWidth"));
  connect(_penSlider, &EditSlider::moved, this, [this](double v) {
    _penWidth = v;  // not part of the edit: no snapshot
  });
  row->addWidget(new Dot(kDotSmall, box));
  row->addWidget(_penSlider, 1);
  row->addWidget(new Dot(kDotLarge, box));
  column->addLayout(row);
  return box;
}

QWidget* PhotoEditorPage::_textOptions() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(12, 8, 12, 4);
  column->setSpacing(4);
  column->addWidget(_palette(box));
  // Holds the size slider and the hint in one place of fixed height, so selecting a label does not
  // change the height of the options. _sync finds this stack as the parent of _sizeRow, so
  // _sizeRow must stay a direct page of it.
  auto* under = new QStackedWidget(box);
  _sizeRow = new QWidget(under);
  auto* row = new QHBoxLayout(_sizeRow);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  _sizeSlider = new EditSlider(kSizeMin, kSizeMax, _sizeRow);
  _sizeSlider->setObjectName(QStringLiteral("labelSize"));
  connect(_sizeSlider, &EditSlider::began, this, [this] { _sizeBegins(); });
  connect(_sizeSlider, &EditSlider::moved, this, [this](double v) { _size(v); });
  row->addWidget(letterA(kSmallA, _sizeRow));
  row->addWidget(_sizeSlider, 1);
  row->addWidget(letterA(kLargeA, _sizeRow));
  _hint = new QLabel(i18n::tr(QStringLiteral("Tap the picture to write")), under);
  _hint->setObjectName(QStringLiteral("textHint"));
  _hint->setAlignment(Qt::AlignCenter);
  _hint->setStyleSheet(
      QStringLiteral("color: %1; font-size: 14px;").arg(QColor::fromRgba(kHintColor).name(QColor::HexArgb)));
  under->addWidget(_sizeRow);
  under->addWidget(_hint);
  under->setFixedHeight(40);
  column->addWidget(under);
  return box;
}

QWidget* PhotoEditorPage::_cropOptions() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(12, 10, 12, 6);
  auto* strip = new QWidget;
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(8, 0, 8, 0);
  row->setSpacing(8);
  for (const RatioChoice& choice : kRatios) {
    // Only choices without a ratio have their label translated; the others are shown as they stand
    // in the table.
    const QString label =
        choice.ratio ? QString::fromLatin1(choice.label) : i18n::tr(QString::fromLatin1(choice.label));
    auto* chip = new RatioChip(label, strip);
    const std::optional<double> ratio = choice.ratio;
    connect(chip, &QAbstractButton::clicked, this, [this, ratio] { _setRatio(ratio); });
    row->addWidget(chip);
    // Chips must keep the order of kRatios, since _sync matches chip i with entry i to mark the
    // selected one.
    _chips.append(chip);
  }
  column->addWidget(sideways(strip, box));
  return box;
}

QWidget* PhotoEditorPage::_buildToolbar() {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("editToolbar"));
  bar->setAutoFillBackground(true);
  QPalette pal = bar->palette();
  pal.setColor(QPalette::Window, QColor::fromRgba(kToolbarFill));
  bar->setPalette(pal);
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(0, 0, 0, 6);
  column->setSpacing(0);
  _optionsBox = new QWidget(bar);
  auto* holder = new QVBoxLayout(_optionsBox);
  holder->setContentsMargins(0, 0, 0, 0);
  _options = new QStackedWidget(_optionsBox);
  // The page order, draw 0, text 1 and crop 2, is what _sync uses to choose the index. It differs
  // from the order of the tabs below, which find their tool through the "mode" property instead.
  _options->addWidget(_drawOptions());
  _options->addWidget(_textOptions());
  _options->addWidget(_cropOptions());
  holder->addWidget(_options, 0, Qt::AlignTop);
  column->addWidget(_optionsBox);
  auto* tabs = new QHBoxLayout;
  tabs->setContentsMargins(12, 0, 12, 0);
  const struct {
    EditorMode mode;
    const char* icon;
    const char* text;
  } list[] = {{EditorMode::crop, "crop", "Crop"},
              {EditorMode::draw, "brush", "Draw"},
              {EditorMode::text, "title", "Text"}};
  for (const auto& t : list) {
    auto* tab = new ToolTab(QString::fromLatin1(t.icon), i18n::tr(QString::fromLatin1(t.text)), bar);
    tab->setObjectName(QStringLiteral("tab-") + QString::fromLatin1(t.icon));
    const EditorMode mode = t.mode;
    connect(tab, &QAbstractButton::clicked, this, [this, mode] { _setMode(mode); });
    tab->setProperty("mode", int(mode));
    tabs->addWidget(tab, 1);
    _tabs.append(tab);
  }
  column->addLayout(tabs);
  // The box starts at the height of the first page, which gives _animateOptions a real height to
  // start from when the tool changes.
  _optionsTo = _options->widget(0)->sizeHint().height();
  _optionsBox->setFixedHeight(_optionsTo);
  return bar;
}

ToolTab* PhotoEditorPage::tab(EditorMode mode) const {
  for (ToolTab* t : _tabs) {
    if (t->property("mode").toInt() == int(mode)) return t;
  }
  return nullptr;
}

QList<ColourSwatch*> PhotoEditorPage::swatches() const {
  // Those of the current tool's palette row.
  QList<ColourSwatch*> out;
  for (ColourSwatch* s : _swatches) {
    if (_options->currentWidget()->isAncestorOf(s)) out.append(s);
  }
  return out;
}

// ---------------------------------------------------------------------------
// State

bool PhotoEditorPage::_validSelected() const {
  // _selected is a position in the label list, not a link to a label, so it has to be checked
  // against the current list before use.
  return _selected && *_selected >= 0 && *_selected < _edit.labels().size();
}

QSizeF PhotoEditorPage::_sourceSize() const {
  return _picture.size();
}

QSizeF PhotoEditorPage::_turnedSize() const {
  return _edit.turned(_sourceSize());
}

PhotoEdit PhotoEditorPage::_shownEdit() const {
  // Adds the stroke being drawn, which is not in _edit until the drag ends. In crop mode the
  // picture is shown whole, because the overlay draws the frame over it and the user must be able
  // to widen an earlier crop.
  QList<EditStroke> strokes = _edit.strokes();
  if (_stroke) strokes.append(*_stroke);
  return _edit.copyWith({.crop = _mode == EditorMode::crop ? kFullCrop : _edit.crop(), .strokes = strokes});
}

// placeholder
void PhotoEditorPage::_sync() {
  const bool ready = loaded();
  _cancel->setEnabled(!_busy);
  _undoButton->setEnabled(!_undo.isEmpty() && !_busy);
  _turnButton->setVisible(ready && _mode == EditorMode::crop);
  _doneButton->setVisible(!_busy);
  _doneButton->setEnabled(ready);
  _doneSpinner->setVisible(_busy);
  _loading->setVisible(!ready && !_loadError);
  _errorText->setVisible(bool(_loadError));
  if (_loadError) _errorText->setText(*_loadError);
  _canvas->setVisible(ready);
  _overlay->setVisible(ready && _mode == EditorMode::crop);
  _toolbar->setVisible(ready);
  for (ToolTab* t : _tabs)
    t->setCurrent(t->property("mode").toInt() == int(_mode));
  for (ColourSwatch* s : _swatches)
    s->setSelected(s->color() == _penColor);
  _penSlider->setValue(_penWidth);
  const bool sized = _validSelected();
  // A label whose size lies outside the slider's range shows at the nearest end. The label keeps
  // its size, since setValue tells no one.
  if (sized) _sizeSlider->setValue(std::clamp(_edit.labels().at(*_selected).size, kSizeMin, kSizeMax));
  static_cast<QStackedWidget*>(_sizeRow->parentWidget())
      ->setCurrentWidget(sized ? _sizeRow : static_cast<QWidget*>(_hint));
  for (int i = 0; i < _chips.size(); ++i)
    _chips[i]->setSelected(kRatios[size_t(i)].ratio == _ratio);
  const int index = _mode == EditorMode::draw ? 0 : _mode == EditorMode::text ? 1 : 2;
  // Animates only when the page really changes; the many other calls of _sync would otherwise
  // restart the animation.
  if (_options->currentIndex() != index) {
    _options->setCurrentIndex(index);
    _animateOptions();
  }
  _layoutContent();
  _refreshCanvas();
}

void PhotoEditorPage::_animateOptions() {
  // Starts from the height on screen, not that of the previous page, so switching tools during an
  // animation does not make the box jump.
  _optionsFrom = _optionsBox->height();
  _optionsTo = _options->currentWidget()->sizeHint().height();
  _optionsAnim.setDuration(motionTime(this, kOptionsTime));
  _optionsAnim.forward(0);
  // With a zero duration the final height is set here, without relying on a tick.
  if (_optionsAnim.duration().count() == 0) _optionsBox->setFixedHeight(_optionsTo);
}

void PhotoEditorPage::_refreshCanvas() {
  _canvas->update();
}

QRectF PhotoEditorPage::_canvasRect(QSizeF available) const {
  if (!loaded()) return {};
  const EditRect r = _mode == EditorMode::crop ? kFullCrop : _edit.crop();
  const QSizeF t = _turnedSize();
  // The aspect of the visible part in pixels: half the width and the full height of a 4000 by 3000
  // picture give 2000 / 3000, about 0.67. The width is tried first, and if the height then exceeds
  // the space, the height decides. With 800 by 500 left after the gaps and an aspect of 1.6, 800
  // by 500 fits exactly; a squarer picture is limited by the height.
  const double a = (r.width() * t.width()) / (r.height() * t.height());
  double w = available.width() - kSideGap;
  double h = w / a;
  if (h > available.height() - kEndGap) {
    h = available.height() - kEndGap;
    w = a * h;
  }
  // In a very small window the space less the gap can be negative. A side of at least 1 keeps the
  // rectangle valid and the divisions by the canvas size in _toOriginal defined.
  w = qMax(1.0, w);
  h = qMax(1.0, h);
  return {(available.width() - w) / 2, (available.height() - h) / 2, w, h};
}

void PhotoEditorPage::_layoutContent() {
  const QSize area = _content->size();
  _loading->move((area.width() - _loading->width()) / 2, (area.height() - _loading->height()) / 2);
  _errorText->setGeometry(24, 0, qMax(0, area.width() - 48), area.height());
  if (!loaded()) return;
  const QRectF r = _canvasRect(QSizeF(area));
  // Whole pixels, so that the picture copy meets the screen's pixels.
  const QRect whole(int(std::lround(r.x())), int(std::lround(r.y())), qMax(1, int(std::lround(r.width()))),
                    qMax(1, int(std::lround(r.height()))));
  if (_canvas->geometry() != whole) _canvas->setGeometry(whole);
  // The overlay covers the whole content area, not just the picture, and is told separately where
  // the picture and the frame lie.
  _overlay->setGeometry(QRect(QPoint(0, 0), area));
  if (_mode == EditorMode::crop) {
    _overlay->place(QRectF(whole), _frame);
    _overlay->raise();
  }
}

void PhotoEditorPage::_paintCanvas(QPainter& p, QSizeF size, double dpr) {
  _painter.set(&_picture, _shownEdit(), _mode == EditorMode::crop ? std::nullopt : _selected);
  _painter.paint(p, size, dpr);
}

void PhotoEditorPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

void PhotoEditorPage::resizeEvent(QResizeEvent*) {
  _layoutContent();
}

bool PhotoEditorPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _content && event->type() == QEvent::Resize) _layoutContent();
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Loading and finishing

QCoro::Task<> PhotoEditorPage::_load() {
  // The page may be gone after each wait, so shown is tested before any member is touched, in the
  // error path as well. A failure is stored in _loadError, and _sync then shows its text in place
  // of the spinner.
  const StillShown shown(this);
  const QString path = _path;
  try {
    const QByteArray bytes = co_await readFile(path);
    if (!shown) co_return;
    QImage picture = co_await decodeForEdit(bytes);
    if (!shown) co_return;
    _picture = std::move(picture);
  } catch (const std::exception& e) {
    if (!shown) co_return;
    _loadError = textOf(e);
  }
  _sync();
  // The content area only now has its final size.
  _layoutContent();
}

void PhotoEditorPage::_close(const QVariant& answer) {
  // Closes at most once. The page pops itself only when it is on top, because pop would otherwise
  // take away another page; in the other case it is just marked as closed. Both ways end in
  // finished.
  if (_closed) return;
  _closed = true;
  Navigator* nav = Navigator::of(this);
  if (nav && nav->top() == this) {
    nav->pop(answer);
  } else {
    still_shown::markClosed(this);
  }
  Q_EMIT finished(answer);
}

void PhotoEditorPage::_cancelPage() {
  // The cancel button and Escape both come here. During a save they do nothing, so the save's
  // outcome decides how the page closes.
  if (_busy) return;
  _close(QVariant());
}

QCoro::Task<> PhotoEditorPage::_done() {
  if (!loaded() || _busy || _closed) co_return;
  // The frame on screen may not be in _edit yet. It must be applied before the untouched test, or
  // a crop as the only change would be dropped and the page would close without saving.
  if (_mode == EditorMode::crop) _applyFrame();
  if (_edit.untouched()) {
    _close(QVariant());
    co_return;
  }
  const StillShown shown(this);
  _busy = true;
  _sync();
  // Local copies for the save, so later changes to the page's members do not alter what is being
  // written.
  const QImage picture = _picture;
  const PhotoEdit edit = _edit;
  const QString source = _path;
  std::optional<QString> failure;
  QString saved;
  try {
    saved = co_await saveEdited(picture, edit, source);
  } catch (const std::exception& e) {
    failure = textOf(e);
  }
  if (!shown) co_return;
  if (failure) {
    // After a failed save the page stays open with its edit and undo list intact, so the user can
    // try again.
    _busy = false;
    _sync();
    widgets::toast(this, i18n::trError(*failure));
    co_return;
  }
  _close(QVariant(saved));
}

// ---------------------------------------------------------------------------
// Edits and undo

void PhotoEditorPage::_change(const PhotoEdit& next) {
  _undo.append(_edit);
  // A loop rather than a single removal, because _sizeBegins and _panStart append without
  // trimming. Two such drags on a full list followed by one change leave three entries too many,
  // and all three go here.
  while (_undo.size() > kUndoLimit)
    _undo.removeFirst();
  _edit = next;
  _sync();
}

void PhotoEditorPage::_undoStep() {
  // The restored edit may have other labels at the same positions, so the selection is cleared.
  // The frame is reset to the restored crop, or the next _applyFrame would commit the old frame
  // again. The undone edit is not kept, so there is no redo.
  if (_undo.isEmpty()) return;
  feel(Feel::tick);
  _edit = _undo.takeLast();
  _selected.reset();
  _frame = _edit.crop();
  _sync();
}

void PhotoEditorPage::_setMode(EditorMode mode) {
  if (mode == _mode) return;
  feel(Feel::select);
  // Leaving the crop tool commits the frame as one undo step, however many drags shaped it.
  // Entering it starts from the crop in the edit.
  if (_mode == EditorMode::crop) _applyFrame();
  _mode = mode;
  _selected.reset();
  if (mode == EditorMode::crop) _frame = _edit.crop();
  _sync();
}

void PhotoEditorPage::_pickColor(QRgb color) {
  feel(Feel::tick);
  _penColor = color;
  // The colour becomes the one for new strokes and labels in any case. With a label selected in
  // the text tool, that label is recoloured too, as its own undo step.
  if (_mode == EditorMode::text && _validSelected()) {
    QList<EditLabel> labels = _edit.labels();
    labels[*_selected] = labels[*_selected].copyWith({.color = color});
    _change(_edit.copyWith({.labels = labels}));
    return;
  }
  _sync();
}

void PhotoEditorPage::_sizeBegins() {
  if (!_validSelected()) return;
  // Taken once when a slider change begins, so the whole drag is undone in one step. Nothing calls
  // _sync here, so the undo button is enabled by hand.
  _undo.append(_edit);  // a plain append: the trim is _change's
  _undoButton->setEnabled(!_busy);
}

void PhotoEditorPage::_size(double size) {
  if (!_validSelected()) return;
  QList<EditLabel> labels = _edit.labels();
  labels[*_selected] = labels[*_selected].copyWith({.size = size});
  // Replaces _edit without a snapshot, because _sizeBegins has stored one. Only the canvas needs
  // repainting; the slider already shows the value.
  _edit = _edit.copyWith({.labels = labels});
  _refreshCanvas();
}

// ---------------------------------------------------------------------------
// Crop tool

void PhotoEditorPage::_setRatio(std::optional<double> ratio) {
  feel(Feel::select);
  _ratio = ratio;
  // Without a ratio the frame keeps its shape and only later drags become free. No undo step
  // arises until _applyFrame runs.
  if (ratio) _frame = _fitRatio(_frame, _turnedSize(), *ratio);
  _sync();
}

void PhotoEditorPage::_dragFrame(QPointF delta, QSizeF area, int corner) {
  if (!loaded() || area.isEmpty()) return;
  // The namespace is needed because the member of the same name hides the free function. No result
  // means the frame stays as it was.
  const auto next = photo_editor::_dragFrame(_frame, delta, area, corner, _ratio, _turnedSize());
  if (!next) return;
  _frame = *next;
  _layoutContent();
}

void PhotoEditorPage::_applyFrame() {
  // An unchanged frame must not add an undo step that would seem to do nothing.
  if (_frame == _edit.crop()) return;
  _change(_edit.copyWith({.crop = _frame}));
}

void PhotoEditorPage::_turn() {
  feel(Feel::select);
  // The crop is measured on the turned picture, so it no longer fits after another turn and goes
  // back to full, in the same undo step as the turn. _change syncs while _frame and _ratio still
  // hold their old values, hence the second _sync below.
  _change(_edit.copyWith({.turns = _edit.turns() + 1, .crop = kFullCrop}));
  _frame = kFullCrop;
  _ratio.reset();
  _sync();
}

// ---------------------------------------------------------------------------
// Gestures

QPointF PhotoEditorPage::_toOriginal(QPointF position, QSizeF size) const {
  // Goes from canvas pixels to a fraction of the turned picture, then back through the turns to
  // the original. With a crop from 0.25 that is 0.5 wide, x = 100 on a 400 pixel canvas gives 0.25
  // + 0.25 * 0.5 = 0.375.
  const EditRect r = _mode == EditorMode::crop ? kFullCrop : _edit.crop();
  const QPointF t(r.left + position.x() / size.width() * r.width(),
                  r.top + position.y() / size.height() * r.height());
  return fromTurned(t, _edit.turns());
}

std::optional<int> PhotoEditorPage::_labelAt(QPointF p) const {
  const QSizeF source = _sourceSize();
  // Searches from the end, so where boxes overlap the label added last wins. The margin widens
  // each box to make small labels easier to hit.
  for (qsizetype i = _edit.labels().size() - 1; i >= 0; --i) {
    const EditRect box = labelBox(_edit.labels().at(i), source);
    if (box.left - kHitMargin <= p.x() && p.x() < box.right + kHitMargin && box.top - kHitMargin <= p.y() &&
        p.y() < box.bottom + kHitMargin)
      return int(i);
  }
  return std::nullopt;
}

void PhotoEditorPage::_tap(QPointF position, QSizeF size) {
  if (!loaded() || _mode == EditorMode::crop) return;
  const QPointF p = _toOriginal(position, size);
  if (const auto hit = _labelAt(p)) {
    // Straight into the text tool: no haptic, no _setMode.
    _selected = hit;
    _mode = EditorMode::text;
    _sync();
    detached(_editLabel(hit));
    return;
  }
  if (_mode == EditorMode::text) {
    detached(_editLabel(std::nullopt, p));
    return;
  }
  QList<EditStroke> strokes = _edit.strokes();
  // A tap in the draw tool is a stroke with a single point.
  strokes.append(EditStroke{{p}, _penColor, _penWidth});
  _change(_edit.copyWith({.strokes = strokes}));
}

void PhotoEditorPage::_panStart(QPointF position, QSizeF size) {
  if (!loaded() || _mode == EditorMode::crop) return;
  const QPointF p = _toOriginal(position, size);
  if (const auto hit = _labelAt(p)) {
    _undo.append(_edit);  // a plain append, whether or not the label moves
    _dragged = hit;
    _selected = hit;
    // Remembers where inside the label it was gripped. Pressed at x 0.52 with the centre at 0.50,
    // the offset is 0.02, and _panUpdate subtracts it so that the label does not jump to the
    // pointer.
    _grab = p - _edit.labels().at(*hit).center;
    _sync();
    return;
  }
  if (_mode == EditorMode::draw) _stroke = EditStroke{{p}, _penColor, _penWidth};
}

void PhotoEditorPage::_panUpdate(QPointF position, QSizeF size) {
  if (!loaded()) return;
  const QPointF p = _toOriginal(position, size);
  if (_dragged && *_dragged < _edit.labels().size()) {
    QList<EditLabel> labels = _edit.labels();
    labels[*_dragged] = labels[*_dragged].copyWith({.center = p - _grab});
    _edit = _edit.copyWith({.labels = labels});
    _refreshCanvas();
    return;
  }
  if (!_stroke) return;
  const QPointF last = _stroke->points.last();
  // Leaves out points too close to the last one, which keeps the point list short. The distance is
  // measured in fractions of the original picture, not in screen pixels.
  if (std::hypot(p.x() - last.x(), p.y() - last.y()) < kMoveStep) return;
  EditStroke next = *_stroke;
  next.points.append(p);
  _stroke = next;
  // Only the stroke's last stretch changes on screen.
  const EditRect r = _mode == EditorMode::crop ? kFullCrop : _edit.crop();
  QRectF dirty;
  const qsizetype n = next.points.size();
  for (qsizetype i = qMax<qsizetype>(0, n - 3); i < n; ++i) {
    const QPointF q = toTurned(next.points[i], _edit.turns());
    const QPointF at((q.x() - r.left) / r.width() * size.width(),
                     (q.y() - r.top) / r.height() * size.height());
    // The tiny size matters: a rectangle without width and height counts as null, and united would
    // ignore it, losing the point.
    dirty = dirty.isNull() ? QRectF(at, QSizeF(0.01, 0.01)) : dirty.united(QRectF(at, QSizeF(0.01, 0.01)));
  }
  // Screen pixels per picture pixel: a 500 pixel canvas showing half of a 4000 pixel width gives
  // 0.25. A stroke width of 0.01 is then 10 pixels on screen, so the area grows by half of that
  // plus 2 spare pixels, 7 in all.
  const double k = size.width() / (r.width() * _turnedSize().width());
  const double grow = next.width * _sourceSize().width() * k / 2 + 2;
  _canvas->update(dirty.adjusted(-grow, -grow, grow, grow).toAlignedRect());
}

void PhotoEditorPage::_panEnd() {
  if (_dragged) {
    // The snapshot from _panStart already covers the move, so no _change is needed.
    _dragged.reset();
    _sync();
    return;
  }
  if (!_stroke) return;
  QList<EditStroke> strokes = _edit.strokes();
  strokes.append(*_stroke);
  // The finished stroke now belongs to the edit; left here as well, _shownEdit would add it a
  // second time.
  _stroke.reset();
  _change(_edit.copyWith({.strokes = strokes}));
}

// ---------------------------------------------------------------------------
// Labels

QCoro::Task<> PhotoEditorPage::_editLabel(std::optional<int> index, std::optional<QPointF> at) {
  const StillShown shown(this);
  QString text;
  QRgb color = _penColor;
  bool plate = false;
  const bool existing = index && *index >= 0 && *index < _edit.labels().size();
  if (existing) {
    const EditLabel& label = _edit.labels().at(*index);
    text = label.text;
    color = label.color;
    plate = label.plate;
  }
  const std::optional<LabelResult> answer = co_await LabelDialog::ask(this, text, color, plate, existing);
  if (!shown || !answer) co_return;
  // The list is checked again because it may have become shorter while the dialog was open.
  const bool stillThere = existing && *index < _edit.labels().size();
  if (answer->delete_) {
    if (!stillThere) co_return;
    QList<EditLabel> labels = _edit.labels();
    labels.removeAt(*index);
    // Removing a label shifts the ones after it down by one, so an old position could name a
    // different label.
    _selected.reset();
    _change(_edit.copyWith({.labels = labels}));
    co_return;
  }
  // An empty text changes nothing, for a new label as for an existing one; removal goes only
  // through the delete answer.
  if (answer->text.isEmpty()) co_return;
  QList<EditLabel> labels = _edit.labels();
  if (existing) {
    if (!stillThere) co_return;
    labels[*index] =
        labels[*index].copyWith({.text = answer->text, .color = answer->color, .plate = answer->plate});
    _change(_edit.copyWith({.labels = labels}));
    co_return;
  }
  EditLabel label;
  label.text = answer->text;
  label.center = at.value_or(QPointF(0.5, 0.5));
  label.size = kNewLabelSize;
  label.color = answer->color;
  label.plate = answer->plate;
  labels.append(label);
  // The position the new label has once _change stores the list. It is set first so that the _sync
  // inside _change already finds it selected and shows the size slider's row.
  _selected = int(labels.size() - 1);
  _change(_edit.copyWith({.labels = labels}));
}

}  // namespace lk::photo_editor
