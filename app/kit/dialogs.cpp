#include "kit/dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "base/i18n.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr int kDialogMs = 200;
constexpr int kTitleGap = 12;
constexpr int kActionsGap = 20;
constexpr int kActionSpacing = 8;
constexpr int kRise = 8;

class DialogCard : public QWidget {
 public:
  explicit DialogCard(Dialog* dialog) : _dialog(dialog) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeComponents& k = ChatTheme::of(this).components;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), k.dialogRadius, k.dialogRadius);
    p.fillPath(path, k.dialogBackground);
    if (k.dialogSide) {
      p.setPen(QPen(*k.dialogSide, 1));
      p.drawPath(path);
    }
  }
  void mousePressEvent(QMouseEvent*) override {}
  void mouseReleaseEvent(QMouseEvent*) override {}
  bool event(QEvent* e) override {
    const bool done = QWidget::event(e);
    // Content that changes its size moves the card.
    if (e->type() == QEvent::LayoutRequest) _dialog->relayout();
    return done;
  }

 private:
  Dialog* _dialog;
};

QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

}  // namespace

Dialog::Dialog(QWidget* context, QString title, QString text, QList<DialogAction> actions,
               DialogOptions options)
    : ModalLayer(context, ModalLayer::Options{QColor::fromRgba(0x8A000000), options.dismissible,
                                              std::chrono::milliseconds(kDialogMs)}) {
  const ThemeComponents& k = ChatTheme::of(context).components;
  auto* card = new DialogCard(this);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(kPad, kPad, kPad, kPad - 6);
  column->setSpacing(0);
  if (!title.isEmpty()) {
    auto* t = new QLabel(title, card);
    t->setWordWrap(true);
    QFont f = t->font();
    f.setPixelSize(k.dialogTitleSize);
    f.setWeight(QFont::Weight(k.dialogTitleWeight));
    t->setFont(f);
    t->setStyleSheet(QStringLiteral("color: %1;").arg(css(k.dialogTitle)));
    column->addWidget(t);
    column->addSpacing(kTitleGap);
  }
  if (!text.isEmpty()) {
    auto* body = new QLabel(card);
    body->setWordWrap(true);
    body->setTextFormat(Qt::RichText);
    body->setText(QStringLiteral("<div style=\"line-height:%1%\">%2</div>")
                      .arg(int(k.dialogLineHeight * 100))
                      .arg(text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
    QFont f = body->font();
    f.setPixelSize(k.dialogContentSize);
    body->setFont(f);
    body->setStyleSheet(QStringLiteral("color: %1;").arg(css(k.dialogContent)));
    column->addWidget(body);
  }
  if (options.content) {
    options.content->setParent(card);
    column->addWidget(options.content, 0, Qt::AlignHCenter);
  }
  column->addSpacing(kActionsGap);
  auto* row = new QHBoxLayout;
  row->setSpacing(kActionSpacing);
  row->addStretch(1);
  for (int i = 0; i < actions.size(); ++i) {
    auto* b = new QPushButton(actions[i].label, card);
    b->setCursor(Qt::PointingHandCursor);
    b->setFlat(true);
    const QColor c = actions[i].danger ? widgets::dangerColor(context) : k.textButton;
    b->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 8px "
                       "12px; font-size: %2px; font-weight: %3; border-radius: 10px; }"
                       "QPushButton:hover { background: %4; }")
            .arg(css(c))
            .arg(k.textButtonSize)
            .arg(k.textButtonWeight)
            .arg(css(QColor(c.red(), c.green(), c.blue(), 24))));
    const bool closes = options.actionsClose;
    connect(b, &QPushButton::clicked, this, [this, i, closes] {
      Q_EMIT action(i);
      if (closes) close(QVariant(i));
    });
    row->addWidget(b);
    _buttons.append(b);
  }
  column->addLayout(row);
  setPanel(card);
}

void Dialog::place() {
  if (!panel()) return;
  const int w = std::clamp(width() - 2 * kInset, kMinWidth, kMaxWidth);
  const int h = panel()->layout()->hasHeightForWidth() ? panel()->layout()->totalHeightForWidth(w)
                                                       : panel()->sizeHint().height();
  const double t = motion::easeOutCubic(progress());
  panel()->setGeometry((width() - w) / 2, (height() - h) / 2 + int((1 - t) * kRise), w, h);
}

namespace dialogs {

QCoro::Task<std::optional<int>> show(QWidget* context, QString title, QString text,
                                     QList<DialogAction> actions, DialogOptions options) {
  auto* d = new Dialog(context, std::move(title), std::move(text), std::move(actions), options);
  const Completer<ModalLayer::Result> result = d->result();
  d->open();
  const auto chosen = co_await result.wait();
  if (!chosen) co_return std::nullopt;
  co_return chosen->toInt();
}

QCoro::Task<bool> confirm(QWidget* context, QString title, QString text, QString action, bool danger) {
  // Built outside the co_await: g++ 12 mishandles string literals inside one.
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Cancel"))}, DialogAction{action, danger}};
  const auto chosen = co_await show(context, std::move(title), std::move(text), std::move(actions));
  co_return chosen == 1;
}

QCoro::Task<> alert(QWidget* context, QString title, QString text) {
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("OK"))}};
  co_await show(context, std::move(title), std::move(text), std::move(actions));
}

}  // namespace dialogs

}  // namespace lk
