/*
 * Lays out a wrapping label above a right-aligned time row once, at construction; painting then
 * only draws the rounded background behind these children, reading the theme's colours afresh each
 * time.
 */
#include "conversation/stand_in.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "kit/theme.h"

namespace lk {

StandIn::StandIn(const QString& label, qint64 time, QWidget* trailing, QWidget* parent, int width)
    : QFrame(parent), _label(label) {
  setObjectName(QStringLiteral("standIn"));
  setFixedWidth(width);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPad, kPad, kPad, kPad);
  column->setSpacing(4);
  auto* name = new QLabel(label, this);
  name->setObjectName(QStringLiteral("standInLabel"));
  // Without this, QLabel would guess the format and could render markup in the label.
  name->setTextFormat(Qt::PlainText);
  name->setWordWrap(true);
  column->addWidget(name);
  if (trailing) {
    // The frame now owns the row and deletes it with itself; `time` goes unused here.
    trailing->setParent(this);
    column->addWidget(trailing, 0, Qt::AlignRight);
  } else {
    auto* row = new QLabel(i18n::timeOf(time), this);
    row->setObjectName(QStringLiteral("timeRow"));
    row->setTextFormat(Qt::PlainText);
    QFont f = row->font();
    f.setPointSizeF(9);
    row->setFont(f);
    column->addWidget(row, 0, Qt::AlignRight);
  }
}

void StandIn::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& c = ChatTheme::chat(this);
  p.setPen(QPen(c.border, 1));
  p.setBrush(c.surface);
  // The 1 px pen is centred on the path: at width 240 the edges lie at 0.5 and 239.5, so the
  // stroke stays unclipped.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
}

}  // namespace lk
