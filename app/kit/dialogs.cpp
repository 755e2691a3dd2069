/*
 * Builds modal dialogs on top of ModalLayer and wraps them in coroutines that answer with the
 * user's choice. The Dialog constructor fills a card with title, text, optional content and a row
 * of buttons, and styles them from the theme; place() sizes and centres the card, also during the
 * opening movement and when its layout changes. A button closes the dialog with its index, which
 * completes the layer's result, and show() or askText() resumes with it. The index is the position
 * in the action list, so confirm() and askText() depend on "Cancel" being 0 and the action 1.
 */
#include "kit/dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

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
constexpr int kFieldGap = 8;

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
  // An empty handler leaves the event accepted, where QWidget's own would ignore it and let it
  // travel to the parent. Clicks on the card's bare areas therefore end here.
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

// The actions in one row at the end; when they do not fit, one under the
// other at the end, kOverflowSpacing apart.
class ActionRow : public QWidget {
 public:
  static constexpr int kOverflowSpacing = 4;
  explicit ActionRow(QWidget* parent) : QWidget(parent) {}
  void add(QPushButton* b) {
    b->setParent(this);
    _buttons.append(b);
  }
  // Makes the surrounding layout ask for the height at the real width, which Dialog::place() needs
  // to leave room for stacked buttons.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    if (fits(w)) {
      int h = 0;
      for (QPushButton* b : _buttons)
        h = std::max(h, b->sizeHint().height());
      return h;
    }
    // Stacked, the heights add up with a gap between neighbours; without buttons the gap count is
    // held at 0 instead of -1.
    int h = 0;
    for (QPushButton* b : _buttons)
      h += b->sizeHint().height();
    return h + kOverflowSpacing * std::max<int>(0, int(_buttons.size()) - 1);
  }
  QSize sizeHint() const override { return {rowWidth(), heightForWidth(rowWidth())}; }
  // Whether they stand one under the other at this width.
  bool stacked() const { return !fits(width()); }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const int w = width();
    if (fits(w)) {
      int x = w;
      // Placed from the last button back to the first, so the row ends flush right. At a width of
      // 352 with buttons 100 and 120 wide, the second starts at 232 and the first at 232 - 8 - 100
      // = 124.
      for (auto it = _buttons.rbegin(); it != _buttons.rend(); ++it) {
        const QSize s = (*it)->sizeHint();
        x -= s.width();
        (*it)->setGeometry(x, 0, s.width(), s.height());
        x -= kActionSpacing;
      }
      return;
    }
    int y = 0;
    for (QPushButton* b : _buttons) {
      const QSize s = b->sizeHint();
      // A button wider than the whole row is narrowed to it rather than running out on the left.
      const int bw = std::min(w, s.width());
      b->setGeometry(w - bw, y, bw, s.height());
      y += s.height() + kOverflowSpacing;
    }
  }

 private:
  int rowWidth() const {
    int sum = 0;
    for (QPushButton* b : _buttons)
      sum += b->sizeHint().width();
    return sum + kActionSpacing * std::max<int>(0, int(_buttons.size()) - 1);
  }
  bool fits(int w) const { return rowWidth() <= w; }
  QList<QPushButton*> _buttons;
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
  QLabel* titleLabel = nullptr;
  QLabel* bodyLabel = nullptr;
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(kPad, kPad, kPad, kPad - 6);
  column->setSpacing(0);
  if (!title.isEmpty()) {
    auto* t = new QLabel(title, card);
    // Titles carry names from outside (users, chats): never read as markup.
    t->setTextFormat(Qt::PlainText);
    t->setWordWrap(true);
    QFont f = t->font();
    f.setPixelSize(k.dialogTitleSize);
    f.setWeight(QFont::Weight(k.dialogTitleWeight));
    t->setFont(f);
    titleLabel = t;
    column->addWidget(t);
    column->addSpacing(kTitleGap);
  }
  if (!text.isEmpty()) {
    auto* body = new QLabel(card);
    body->setWordWrap(true);
    // Rich text is used for the line height, so the caller's text is escaped first and only then
    // are its line breaks turned into tags; the other way round the tags would show as text. The
    // text is also the last argument filled in, so a "%1" inside it stays as written. A line
    // height of 1.5 becomes 150%.
    body->setTextFormat(Qt::RichText);
    body->setText(QStringLiteral("<div style=\"line-height:%1%\">%2</div>")
                      .arg(int(k.dialogLineHeight * 100))
                      .arg(text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
    QFont f = body->font();
    f.setPixelSize(k.dialogContentSize);
    body->setFont(f);
    bodyLabel = body;
    column->addWidget(body);
  }
  if (options.content) {
    options.content->setParent(card);
    column->addWidget(options.content, 0, Qt::AlignHCenter);
  }
  column->addSpacing(kActionsGap);
  auto* row = new ActionRow(card);
  for (int i = 0; i < actions.size(); ++i) {
    auto* b = new QPushButton(actions[i].label, card);
    b->setCursor(Qt::PointingHandCursor);
    b->setFlat(true);
    const bool closes = options.actionsClose;
    // The signal goes out before close(), so listeners run before closing begins. With
    // actionsClose off, the signal is all that happens and the dialog stays until something else
    // closes it.
    connect(b, &QPushButton::clicked, this, [this, i, closes] {
      Q_EMIT action(i);
      if (closes) close(QVariant(i));
    });
    row->add(b);
    _buttons.append(b);
  }
  column->addWidget(row);
  // Colours follow the theme, also when it changes while the dialog is open.
  QPointer<QWidget> ctx(context);
  // Runs once now and again on each theme change, so it fetches the components anew and holds its
  // own copy of the actions, which outlives the constructor's argument. Buttons and actions are
  // matched by index.
  const auto restyle = [this, ctx, titleLabel, bodyLabel, actions] {
    const ThemeComponents& k = ChatTheme::of(ctx ? ctx.data() : this).components;
    if (titleLabel) titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(css(k.dialogTitle)));
    if (bodyLabel) bodyLabel->setStyleSheet(QStringLiteral("color: %1;").arg(css(k.dialogContent)));
    for (int i = 0; i < actions.size() && i < _buttons.size(); ++i) {
      QPushButton* b = _buttons[i];
      // The danger colour serves as the label of a plain button and as the fill of a filled one,
      // where the label is white.
      const QColor c = actions[i].danger ? widgets::dangerColor(ctx ? ctx.data() : this) : k.textButton;
      if (actions[i].filled) {
        const QColor fill = actions[i].danger ? c : k.filledBackground;
        const QColor ink = actions[i].danger ? QColor(Qt::white) : k.filledForeground;
        // Under the pointer the key lightens, or darkens where lighter would not keep its label readable.
        QColor hover = fill.lighter(110);
        if (theme::contrast(ink, hover) < theme::kTextContrast) hover = fill.darker(110);
        b->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: %2; border: none; padding: 8px 14px; "
                           "font-size: %3px; font-weight: %4; border-radius: %5px; }"
                           "QPushButton:hover { background: %6; }")
                .arg(css(ink))
                .arg(css(fill))
                .arg(k.textButtonSize)
                .arg(k.textButtonWeight)
                .arg(k.filledRadius)
                .arg(css(hover)));
      } else {
        b->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 8px "
                           "12px; font-size: %2px; font-weight: %3; border-radius: 10px; }"
                           "QPushButton:hover { background: %4; }")
                .arg(css(c))
                .arg(k.textButtonSize)
                .arg(k.textButtonWeight)
                .arg(css(QColor(c.red(), c.green(), c.blue(), 24))));
      }
    }
  };
  restyle();
  // Without a controller the first styling simply stays. Having the dialog as receiver ends the
  // connection when the dialog is destroyed.
  if (ThemeController* themes = ThemeController::of(context))
    connect(themes, &ThemeController::changed, this, restyle);
  setPanel(card);
}

// The width is the layer's less 40 on each side, held between 280 and 400: a layer 400 wide gives
// 320, one 300 wide gives 280, one 1000 wide gives 400. The height is asked for at that width,
// because wrapped labels and stacked buttons grow as it narrows.
void Dialog::place() {
  if (!panel()) return;
  const int w = std::clamp(width() - 2 * kInset, kMinWidth, kMaxWidth);
  const int h = panel()->layout()->hasHeightForWidth() ? panel()->layout()->totalHeightForWidth(w)
                                                       : panel()->sizeHint().height();
  // At an eased progress of 0 the card sits 8 pixels below the centre, and it rises to the centre
  // as the value reaches 1.
  const double t = motion::easeOutCubic(progress());
  panel()->setGeometry((width() - w) / 2, (height() - h) / 2 + int((1 - t) * kRise), w, h);
}

namespace dialogs {

QCoro::Task<std::optional<int>> show(QWidget* context, QString title, QString text,
                                     QList<DialogAction> actions, DialogOptions options) {
  auto* d = new Dialog(context, std::move(title), std::move(text), std::move(actions), options);
  // The completer shares its state between copies, so this one keeps the result reachable across
  // the wait even if the dialog is gone by then. From here on the coroutine needs the dialog only
  // for open().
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
  // An empty optional never equals 1, so a dismissal and "Cancel" (0) both give false.
  co_return chosen == 1;
}

QCoro::Task<> alert(QWidget* context, QString title, QString text) {
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("OK"))}};
  // The answer is dropped: "OK" and a dismissal both just end the wait.
  co_await show(context, std::move(title), std::move(text), std::move(actions));
}

// Repeats the width rule of Dialog::place() and takes off the card's padding on both sides. A
// window 400 wide gives 320 - 48 = 272; without a context the window counts as 400 wide, which
// gives the same.
int contentWidth(const QWidget* context) {
  const int window = context && context->window() ? context->window()->width() : Dialog::kMaxWidth;
  return std::clamp(window - 2 * Dialog::kInset, Dialog::kMinWidth, Dialog::kMaxWidth) - 2 * Dialog::kPad;
}

QCoro::Task<std::optional<QString>> askText(QWidget* context, QString title, TextFieldOptions options) {
  // Created without a parent; the Dialog constructor puts it into its card, which then owns it.
  auto* content = new QWidget;
  content->setFixedWidth(contentWidth(context));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kFieldGap);
  if (!options.label.isEmpty()) {
    auto* label = new QLabel(options.label, content);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QStringLiteral("dialogFieldLabel"));
    column->addWidget(label);
  }
  auto* field = new QLineEdit(content);
  field->setObjectName(QStringLiteral("dialogField"));
  if (options.maxLength > 0) field->setMaxLength(options.maxLength);
  field->setText(options.initial);
  field->setPlaceholderText(options.hint);
  if (options.hidden) {
    field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
  }
  column->addWidget(field);
  const QString action = options.action.isEmpty() ? i18n::tr(QStringLiteral("Save")) : options.action;
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Cancel"))},
                              DialogAction{action, false, true}};
  auto* d =
      new Dialog(context, std::move(title), QString(), std::move(actions), DialogOptions{.content = content});
  const Completer<ModalLayer::Result> result = d->result();
  // Enter closes with 1, the index of the confirming action, so both ways arrive at the same check
  // below.
  QObject::connect(field, &QLineEdit::returnPressed, d, [d] { d->close(QVariant(1)); });
  d->open();
  field->setFocus();
  // With the initial text selected, typing replaces it at once.
  field->selectAll();
  // The field goes with the dialog: keep its text as it changes.
  auto text = std::make_shared<QString>(field->text());
  QObject::connect(field, &QLineEdit::textChanged, field, [text](const QString& now) { *text = now; });
  const auto chosen = co_await result.wait();
  // An empty field that is confirmed still answers an empty string; nothing is answered only for
  // "Cancel" or a dismissal.
  if (!chosen || chosen->toInt() != 1) co_return std::nullopt;
  co_return *text;
}

}  // namespace dialogs

}  // namespace lk
