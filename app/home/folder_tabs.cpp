/*
 * Draws a row of pill-shaped folder tabs that scrolls sideways without visible bars. FolderTabs
 * rebuilds the whole strip when the tabs or the selection change, and each FolderTab reports taps
 * and right clicks by index through signals that the strip passes on. A tap does not move the
 * selection by itself: the owner has to call setTabs again.
 */
#include "home/folder_tabs.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

#include "kit/theme.h"

namespace lk {

namespace {

// Measuring and painting both take their fonts from here, so the computed widths fit the drawn
// text.
QFont sized(const QWidget* w, int px, QFont::Weight weight) {
  QFont f = w->font();
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}

}  // namespace

FolderTab::FolderTab(int index, QString label, qint64 count, bool selected, QWidget* parent)
    : QWidget(parent), _index(index), _label(std::move(label)), _count(count), _selected(selected) {
  setObjectName(QStringLiteral("folderTab"));
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

// Adds up padding, label and, for a count above zero, a gap and its digits. paintEvent lays the
// parts out with the same sums, so change both together.
QSize FolderTab::sizeHint() const {
  int w = 2 * kPadH + QFontMetrics(sized(this, kLabelSize, QFont::DemiBold)).horizontalAdvance(_label);
  if (_count > 0) {
    w += kCountGap +
         QFontMetrics(sized(this, kCountSize, QFont::Bold)).horizontalAdvance(QString::number(_count));
  }
  return QSize(w, kHeight);
}

void FolderTab::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& colors = ChatTheme::chat(this);
  // Half a pixel inwards puts the one-pixel outline on pixel centres, which keeps it sharp. A
  // radius of half the height makes the ends round.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double r = box.height() / 2;
  p.setPen(QPen(_selected ? colors.accent : colors.border, 1));
  p.setBrush(_selected ? QBrush(colors.accent) : QBrush(Qt::NoBrush));
  if (_pressed && !_selected) p.setBrush(colors.border);
  p.drawRoundedRect(box, r, r);
  const QFont lf = sized(this, kLabelSize, QFont::DemiBold);
  const int lw = QFontMetrics(lf).horizontalAdvance(_label);
  p.setFont(lf);
  p.setPen(_selected ? QColor(Qt::white) : QColor::fromRgba(ChatTheme::of(this).scheme.onSurface));
  p.drawText(QRectF(kPadH, 0, lw + 1, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             _label);
  if (_count > 0) {
    QColor ink = colors.accent;
    if (_selected) {
      ink = Qt::white;
      ink.setAlphaF(float(kSelectedCount));
    }
    p.setFont(sized(this, kCountSize, QFont::Bold));
    p.setPen(ink);
    p.drawText(QRectF(kPadH + lw + kCountGap, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter,
               QString::number(_count));
  }
}

void FolderTab::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    // A negative index marks the leading tab, which has no menu.
    if (_index >= 0) Q_EMIT menuAsked(_index, event->globalPosition().toPoint());
    return;
  }
  _pressed = event->button() == Qt::LeftButton;
  update();
}

void FolderTab::mouseReleaseEvent(QMouseEvent* event) {
  // The tap is worked out before _pressed is cleared, and the signal goes last, so no member is
  // used after the slots have run.
  const bool tap =
      _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  _pressed = false;
  update();
  if (tap) Q_EMIT chosen(_index);
}

FolderTabs::FolderTabs(QWidget* parent) : QScrollArea(parent) {
  setObjectName(QStringLiteral("folderTabs"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  setFixedHeight(kHeight);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
}

void FolderTabs::setTabs(const QList<Tab>& tabs, int selected) {
  // Identical input keeps the present widgets, and with them a press in progress.
  if (tabs == _shown && selected == _selected) return;
  _shown = tabs;
  _selected = selected;
  auto* strip = new QWidget;
  strip->setObjectName(QStringLiteral("folderStrip"));
  strip->setAutoFillBackground(false);
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(kInsetH, (kHeight - FolderTab::kHeight) / 2, kInsetH,
                          (kHeight - FolderTab::kHeight) / 2);
  row->setSpacing(kGap);
  for (int i = 0; i < tabs.size(); ++i) {
    // Indices are shifted by one: three tabs get -1, 0 and 1, and a selected value of -1
    // highlights the first.
    auto* tab = new FolderTab(i - 1, tabs[i].label, tabs[i].count, i - 1 == selected, strip);
    connect(tab, &FolderTab::chosen, this, &FolderTabs::chosen);
    connect(tab, &FolderTab::menuAsked, this, &FolderTabs::menuAsked);
    row->addWidget(tab);
  }
  row->addStretch(1);
  // Read before the strip is swapped, because setWidget deletes the old one; the scroll bar limits
  // the restored value to its new range.
  const int keep = horizontalScrollBar()->value();
  setWidget(strip);
  // QScrollArea::setWidget switches background filling on, so it is switched off again here.
  strip->setAutoFillBackground(false);
  horizontalScrollBar()->setValue(keep);
}

QList<FolderTab*> FolderTabs::tabs() const {
  return widget() ? widget()->findChildren<FolderTab*>() : QList<FolderTab*>{};
}

void FolderTabs::wheelEvent(QWheelEvent* event) {
  // Exact pixel deltas win; otherwise a usual wheel notch of 120 becomes 60 pixels. The larger
  // axis counts, so a vertical wheel moves the strip sideways: from 100, a notch down leads to 160
  // if the range allows.
  const QPoint d = event->pixelDelta().isNull() ? event->angleDelta() / 2 : event->pixelDelta();
  const int delta = std::abs(d.x()) > std::abs(d.y()) ? d.x() : d.y();
  horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta);
  event->accept();
}

}  // namespace lk
