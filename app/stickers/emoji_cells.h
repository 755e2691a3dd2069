#pragma once
// The painted pieces of the emoji list: sections of emoji cells, drawn once
// per size into a shared cache, and the skin-tone menu.

#include <QEvent>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QLayout>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "kit/menu.h"
#include "kit/picture_shelf.h"
#include "kit/theme.h"
#include "stickers/emoji_catalogue.h"
#include "stickers/emoji_panel.h"

namespace lk {

namespace emoji_cells {

inline constexpr int kToneCell = 40;

QFont emojiFont(const QFont& base, double pixels);
// The device pixels of a square of side points.
int pixelsOf(double side, double dpr);
// The shelf key of an emoji drawn into px pixels.
QString emojiKey(const QString& emoji, int px);
// The drawn emoji, shared by every view that shows it (emoji_paint's).
PictureShelf& shelf();
// Draws the emoji into px pixels on a worker unless it is drawn or under way;
// one wish, which the caller gives up with shelf().drop(key) (ahead: after
// every cell on screen).
void want(const QString& key, const QString& emoji, int px, double dpr, const QFont& base,
          bool ahead = false);
// The emoji drawn into a square of side points, drawn here when not kept (menus).
QImage emojiImage(const QString& emoji, double side, double dpr, const QFont& base);

inline QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(float(c.alphaF() * alpha));
  return c;
}

}  // namespace emoji_cells

// One painted section of the emoji list: an optional title and a grid of cells.
class EmojiSection : public QWidget {
 public:
  struct Cell {
    QString shown;  // what the cell shows and picks
    QString base;   // the catalogue's emoji, before the tone
    bool tonable = false;
  };

  EmojiSection(QString title, QList<Cell> cells, int columns, double cell, int height, QWidget* parent)
      : QWidget(parent),
        _title(std::move(title)),
        _cells(std::move(cells)),
        _columns(columns),
        _cell(cell),
        _height(height) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    connect(&emoji_cells::shelf(), &PictureShelf::ready, this, &EmojiSection::drawn);
  }
  ~EmojiSection() override { forget(); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int) const override { return _height; }
  QSize sizeHint() const override { return {int(_columns * _cell), _height}; }

  const QList<Cell>& cells() const { return _cells; }
  double titleHeight() const { return _title.isEmpty() ? 0 : emoji_panel::kTitleHeight; }
  QRectF cellRect(int i) const {
    return QRectF((i % _columns) * _cell, titleHeight() + (i / _columns) * _cell, _cell, _cell);
  }
  int indexAt(QPointF pos) const {
    if (pos.y() < titleHeight() || pos.x() < 0) return -1;
    const int col = int(pos.x() / _cell), row = int((pos.y() - titleHeight()) / _cell);
    if (col >= _columns) return -1;
    const int i = row * _columns + col;
    return i < _cells.size() ? i : -1;
  }
  int pressed() const { return _pressed; }
  void setPressed(int i) {
    if (i == _pressed) return;
    _pressed = i;
    update();
  }
  // Cells painted so far whose emoji is still being drawn (tests).
  int waiting() const { return int(_waiting.size()); }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // The Hold around the section takes the press; the cell is noted here.
    _last = indexAt(e->position());
    if (e->button() == Qt::LeftButton) setPressed(_last);
    e->ignore();
  }
  void hideEvent(QHideEvent* e) override {
    // A section scrolled away wants no emoji drawn for it.
    forget();
    QWidget::hideEvent(e);
  }
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    if (!_title.isEmpty() && e->rect().top() < emoji_panel::kTitleHeight) {
      QFont f = font();
      f.setPixelSize(12);
      f.setWeight(QFont::DemiBold);
      p.setFont(f);
      p.setPen(ChatTheme::chat(this).subtle);
      const QRect box(10, 0, width() - 20, int(emoji_panel::kTitleHeight));
      p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                 QFontMetrics(f).elidedText(_title.toUpper(), Qt::ElideRight, box.width()));
    }
    const double dpr = devicePixelRatioF();
    const int px = emoji_cells::pixelsOf(_cell, dpr);
    if (px != _px) {
      forget();
      _px = px;
      _dpr = dpr;
      _drawn = QList<ShelfPicture>(_cells.size());
    }
    const QRectF area = e->rect();
    const int firstRow = std::max(0, int((area.top() - titleHeight()) / _cell));
    const int lastRow = int((area.bottom() - titleHeight()) / _cell);
    for (int row = firstRow; row <= lastRow; ++row) {
      for (int col = 0; col < _columns; ++col) {
        const int i = row * _columns + col;
        if (i >= _cells.size()) return;
        // Not drawn yet: the cell stays empty until the worker is done.
        if (_drawn[i].image.isNull() && !ask(i)) continue;
        const QRectF box = cellRect(i);
        if (i == _pressed) {
          p.setRenderHint(QPainter::SmoothPixmapTransform);
          p.drawImage(QRectF(box.center() - QPointF(box.width(), box.height()) * 0.43, box.size() * 0.86),
                      _drawn[i].image);
          p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        } else {
          // On whole device pixels: a plain copy, no filtering, of the glyph's
          // visible part only (the see-through rest leaves the cell as it is).
          const QRect part = _drawn[i].drawnPart();
          p.drawImage(QPointF(std::round(box.x() * dpr) / dpr, std::round(box.y() * dpr) / dpr) +
                          QPointF(part.topLeft()) / _drawn[i].image.devicePixelRatio(),
                      _drawn[i].image, part);
        }
      }
    }
  }

 public:
  int _last = -1;

 private:
  // Takes the cell's emoji when drawn, else wishes for it once; true when it can be painted.
  bool ask(int i) {
    const QString key = emoji_cells::emojiKey(_cells[i].shown, _px);
    if (const ShelfPicture* kept = emoji_cells::shelf().find(key)) {
      _drawn[i] = *kept;
      return true;
    }
    QList<int>& cells = _waiting[key];
    if (cells.contains(i)) return false;
    if (cells.isEmpty()) emoji_cells::want(key, _cells[i].shown, _px, _dpr, font());
    cells.append(i);
    return false;
  }
  void drawn(const QString& key, const ShelfPicture& picture) {
    const auto it = _waiting.constFind(key);
    if (it == _waiting.cend()) return;
    for (int i : *it) {
      _drawn[i] = picture;
      update(cellRect(i).toAlignedRect());
    }
    _waiting.erase(it);
  }
  void forget() {
    for (auto it = _waiting.cbegin(); it != _waiting.cend(); ++it)
      emoji_cells::shelf().drop(it.key());
    _waiting.clear();
  }

  QString _title;
  QList<Cell> _cells;
  int _columns;
  double _cell;
  int _height;
  int _pressed = -1;
  // The drawn emoji of each cell, taken from the shelf as cells are painted.
  QList<ShelfPicture> _drawn;
  int _px = 0;
  double _dpr = 1;
  // Emoji asked of the shelf → the cells showing them.
  QHash<QString, QList<int>> _waiting;
};

// Clears the section's pressed cell when its Hold lets go.
class PressWatch : public QObject {
 public:
  PressWatch(EmojiSection* section, QObject* parent) : QObject(parent), _section(section) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonRelease || e->type() == QEvent::Leave) _section->setPressed(-1);
    return false;
  }

 private:
  EmojiSection* _section;
};

// The six tone choices in one row of a popup menu.
class ToneRow : public MenuRow {
 public:
  ToneRow(const QString& emoji, QWidget* parent)
      : MenuRow(QVariant(), QString(), QString(), false, false, parent) {
    _choices << emoji;
    for (const QString& tone : EmojiCatalogue::tones())
      _choices << EmojiCatalogue::toned(emoji, tone);
    setMouseTracking(true);
  }
  const QStringList& choices() const { return _choices; }
  QSize sizeHint() const override {
    return {int(_choices.size()) * emoji_cells::kToneCell, emoji_cells::kToneCell};
  }
  int indexAt(QPointF pos) const {
    return std::clamp(int(pos.x() / emoji_cells::kToneCell), 0, int(_choices.size()) - 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < _choices.size(); ++i) {
      const QRectF box(i * emoji_cells::kToneCell, 0, emoji_cells::kToneCell, emoji_cells::kToneCell);
      if (i == _hover) {
        p.setPen(Qt::NoPen);
        p.setBrush(emoji_cells::withAlpha(palette().color(QPalette::Text), 0.08));
        p.drawRoundedRect(box.adjusted(2, 2, -2, -2), 8, 8);
      }
      p.drawImage(box.topLeft(),
                  emoji_cells::emojiImage(_choices[i], emoji_cells::kToneCell, devicePixelRatioF(), font()));
    }
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    _hover = indexAt(e->position());
    update();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    _hover = indexAt(e->position());
    PressRow::mouseReleaseEvent(e);
  }
  void tap() override { Q_EMIT chosen(QVariant(std::max(0, _hover))); }

 private:
  QStringList _choices;
  int _hover = -1;
};

// The tone menu, opened above its cell.
class ToneMenu : public PopupMenu {
 public:
  ToneMenu(QWidget* context, QRect cellGlobal, const QString& emoji)
      : PopupMenu(context, cellGlobal.topLeft(), {new ToneRow(emoji, nullptr)}), _cell(cellGlobal) {}

 protected:
  void place() override {
    if (!panel()) return;
    const int pad = ChatTheme::of(this).components.menuPadding;
    const int w = rows().first()->sizeHint().width() + 2 * pad;
    const int h = emoji_cells::kToneCell + 2 * pad;
    const QRect cell(mapFromGlobal(_cell.topLeft()), _cell.size());
    int x = std::clamp(cell.center().x() - w / 2, kEdge, std::max(kEdge, width() - kEdge - w));
    int y = cell.top() - h - 4;
    if (y < kEdge) y = std::min(cell.bottom() + 4, std::max(kEdge, height() - kEdge - h));
    panel()->setGeometry(
        QRect(x, y, w, h).adjusted(-kShadowMargin, -kShadowMargin, kShadowMargin, kShadowMargin));
    // The row spans the card less its padding, across.
    rows().first()->parentWidget()->layout()->setContentsMargins(kShadowMargin + pad, kShadowMargin + pad,
                                                                 kShadowMargin + pad, kShadowMargin + pad);
  }

 private:
  QRect _cell;
};

}  // namespace lk
