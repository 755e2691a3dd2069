/*
 * Builds the sheet on which a user is reported, and sends the report. Taps on the painted rows
 * change the choice kept in ReportSheet, and sync() then pushes that state back into the rows, the
 * switch and the send button, so the rows decide nothing themselves. _send() posts the reason and
 * details, then blocks the user if asked; it closes the sheet on success and leaves it open for
 * another try after a failure. Colours held in palettes and style sheets are rewritten by
 * restyle(), while the painted rows read the theme at each paint.
 */
#include "accounts/report_sheet.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "base/errors.h"
#include "base/i18n.h"
#include "base/json_writer.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/icons.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/tap_area.h"
#include "kit/text_style.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace report_sheet {

// A grapheme takes at least one UTF-16 unit, so a text of at most max units needs no scan.
// Otherwise the finder steps over max graphemes and the cut falls on the last boundary: with max
// 2, an e plus a combining accent followed by x and y has boundaries at 2 and 3, so three units
// stay.
QString cutToGraphemes(const QString& text, int max) {
  if (text.size() <= max) return text;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype end = 0;
  for (int n = 0; n < max; ++n) {
    const qsizetype next = finder.toNextBoundary();
    // toNextBoundary() gives -1 once the end is passed: the text has more units than max but not
    // more graphemes, and stays whole.
    if (next < 0) return text;
    end = next;
  }
  return text.left(end);
}

}  // namespace report_sheet

using namespace report_sheet;

namespace {

constexpr int kRowHeight = 48;
constexpr int kSwitchWidth = 46;
constexpr int kSwitchHeight = 28;

// Base of the rows and the button. Without a focus policy a tap leaves the keyboard focus where it
// is, for example in the details field.
class Clickable : public TapArea {
 public:
  Clickable(std::function<void()> onTap, QWidget* parent) : TapArea(std::move(onTap), parent) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void changeEvent(QEvent* e) override {
    // SendButton picks its colours by isEnabled(), so a change of that state has to lead to a
    // repaint.
    if (e->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(e);
  }
};

// Shows the choice but does not make it: the tap goes to the sheet's _choose(), and sync() answers
// with setChosen().
class ReasonRow : public Clickable {
 public:
  ReasonRow(QString icon, QString label, std::function<void()> onTap, QWidget* parent)
      : Clickable(std::move(onTap), parent), _icon(std::move(icon)), _label(std::move(label)) {
    setFixedHeight(kRowHeight);
  }
  void setChosen(bool on) {
    // sync() calls this on each row, so the early return leaves only the rows whose mark came or
    // went to repaint.
    if (on == _chosen) return;
    _chosen = on;
    update();
  }
  bool chosen() const { return _chosen; }
  const QString& label() const { return _label; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor primary = QColor::fromRgba(ChatTheme::of(this).scheme.primary);
    const QColor subtle = ChatTheme::chat(this).subtle;
    const QRectF iconBox(kPad, 0, kIconSize + 4, height());
    icons::paint(p, iconBox, _icon, kIconSize, _chosen ? primary : subtle);
    // The label gets what the icon and the check mark leave. At a width of 400 it runs from 59 to
    // 380, or to 350 once the mark of 22 and its gap of 8 are taken off; longer text ends in an
    // ellipsis.
    double right = width() - kPad;
    if (_chosen) {
      icons::paint(p, QRectF(right - 22, 0, 22, height()), QStringLiteral("check"), 20, primary);
      right -= 30;
    }
    const QFont f = fontOf(this, kLabelSize, _chosen ? 600 : 400);
    p.setFont(f);
    p.setPen(inkOf(this));
    const double left = iconBox.right() + 14;
    p.drawText(QRectF(left, 0, right - left, height()), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(f).elidedText(_label, Qt::ElideRight, right - left));
  }

 private:
  QString _icon;
  QString _label;
  bool _chosen = false;
};

class SwitchRow : public Clickable {
 public:
  SwitchRow(QString label, std::function<void()> onTap, QWidget* parent)
      : Clickable(std::move(onTap), parent), _label(std::move(label)) {
    setObjectName(QStringLiteral("alsoBlock"));
    setFixedHeight(kRowHeight);
  }
  // Mirrors the sheet's _alsoBlock. A tap flips that value first and reaches this row through
  // sync().
  void setOn(bool on) {
    _on = on;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeComponents& k = ChatTheme::of(this).components;
    p.setFont(fontOf(this, kLabelSize));
    p.setPen(inkOf(this));
    p.drawText(QRectF(kPad, 0, width() - 2 * kPad - kSwitchWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
               _label);
    // At a width of 400 the track runs from 334 to 380. The thumb is 20 across with 4 around it,
    // so it starts at 338 when off and at 356 when on.
    const QRectF track(width() - kPad - kSwitchWidth, (height() - kSwitchHeight) / 2.0, kSwitchWidth,
                       kSwitchHeight);
    p.setPen(_on ? Qt::NoPen : QPen(k.switchOutline, 1.5));
    p.setBrush(_on ? k.switchTrackOn : k.switchTrackOff);
    p.drawRoundedRect(track, kSwitchHeight / 2.0, kSwitchHeight / 2.0);
    const double d = kSwitchHeight - 8;
    const double x = _on ? track.right() - 4 - d : track.left() + 4;
    p.setPen(Qt::NoPen);
    p.setBrush(_on ? k.switchThumb : k.switchOutline);
    p.drawEllipse(QRectF(x, track.top() + 4, d, d));
  }

 private:
  QString _label;
  bool _on = true;
};

class SendButton : public Clickable {
 public:
  SendButton(QString label, std::function<void()> onTap, QWidget* parent)
      : Clickable(std::move(onTap), parent), _label(std::move(label)) {
    setObjectName(QStringLiteral("sendReport"));
    setFixedHeight(kButtonHeight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Disabled, the key is a plain one in the theme's hairline colour with grey text.
    const Theme& theme = ChatTheme::of(this);
    p.setPen(Qt::NoPen);
    p.setBrush(isEnabled() ? widgets::dangerColor(this) : theme.chat.border);
    p.drawRoundedRect(QRectF(rect()), 14, 14);
    p.setFont(fontOf(this, kButtonTextSize, 600));
    p.setPen(isEnabled() ? QColor(Qt::white) : theme.text.subtle);
    p.drawText(rect(), Qt::AlignCenter, _label);
  }

 private:
  QString _label;
};

}  // namespace

// The widgets are stacked from top to bottom in _body, which the scroll area owns once it is set.
// Their callbacks only call methods of the sheet, so the state changes in one place.
ReportSheet::ReportSheet(AppState& app, User user, QWidget* parent)
    : QWidget(parent), _app(app), _user(std::move(user)) {
  setObjectName(QStringLiteral("reportSheet"));
  // The sheet scrolls when the window is too low for it.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  // The body follows the viewport's width, so only its height can call for scrolling.
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setAutoFillBackground(false);
  _scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(_scroll);
  _body = new QWidget;
  _body->setAutoFillBackground(false);
  auto* v = new QVBoxLayout(_body);
  v->setContentsMargins(0, 0, 0, kPad);
  v->setSpacing(0);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("reportTitle"));
  // The display name is foreign text: in plain format any markup in it shows as typed instead of
  // being rendered.
  _title->setTextFormat(Qt::PlainText);
  _title->setFont(fontOf(this, kTitleSize, 700));
  _title->setContentsMargins(kPad, 0, kPad, 4);
  // A label without word wrap asks for its whole text as minimum width. The 1 lifts that, so a
  // long name cannot push the body wider than the viewport.
  _title->setMinimumWidth(1);
  _title->setText(i18n::tr(QStringLiteral("Report")) + QStringLiteral(": ") + _user.displayName);
  v->addWidget(_title);
  auto* note = new QLabel(i18n::tr(QStringLiteral("The server administrator will see your report.")), this);
  note->setObjectName(QStringLiteral("reportNote"));
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  note->setFont(fontOf(this, kNoteSize));
  note->setContentsMargins(kPad, 0, kPad, 8);
  _note = note;
  v->addWidget(note);
  for (const Reason& r : kReasons) {
    // The wire value is what _choose() stores and what the server gets as the reason. The callback
    // holds its own copy, since it outlives this pass of the loop.
    const QString wire = QString::fromLatin1(r.wire);
    auto* row = new ReasonRow(
        QString::fromLatin1(r.icon), i18n::tr(QString::fromLatin1(r.label)), [this, wire] { _choose(wire); },
        this);
    row->setObjectName(QStringLiteral("reason_") + wire);
    // Appended in the order of kReasons, because sync() pairs row and reason by index.
    _rows.append(row);
    v->addWidget(row);
  }
  auto* box = new QWidget(this);
  auto* bl = new QVBoxLayout(box);
  bl->setContentsMargins(kPad, 8, kPad, 4);
  _details = new QPlainTextEdit(box);
  _details->setObjectName(QStringLiteral("reportDetails"));
  _details->setPlaceholderText(i18n::tr(QStringLiteral("Details (optional)")));
  _details->setFont(fontOf(this, 15));
  _details->setFrameShape(QFrame::NoFrame);
  // Tab moves on to the next control instead of putting a tab character into the details.
  _details->setTabChangesFocus(true);
  QColor fill = inkOf(this);
  fill.setAlphaF(kDetailsFill);
  _details->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: rgba(%1,%2,%3,%4); border-radius: 12px; "
                     "padding: 6px; }")
          .arg(fill.red())
          .arg(fill.green())
          .arg(fill.blue())
          .arg(fill.alphaF()));
  const int line = QFontMetrics(_details->font()).lineSpacing();
  // Three lines of text plus a fixed 24 around them: a line spacing of 18 gives 78.
  _details->setFixedHeight(kDetailsLines * line + 24);
  connect(_details, &QPlainTextEdit::textChanged, this, [this] {
    const QString text = _details->toPlainText();
    const QString cut = cutToGraphemes(text, kDetailsMax);
    // The cut is a prefix of the text, so equal sizes mean that nothing was removed and the cursor
    // can stay.
    if (cut.size() == text.size()) return;
    // setPlainText() would emit textChanged and run this handler inside itself. It also puts the
    // cursor at the start, hence the move to the end.
    const QSignalBlocker block(_details);
    _details->setPlainText(cut);
    _details->moveCursor(QTextCursor::End);
  });
  bl->addWidget(_details);
  v->addWidget(box);
  _switch = new SwitchRow(
      i18n::tr(QStringLiteral("Also block this user")), [this] { _setAlsoBlock(!_alsoBlock); }, this);
  v->addWidget(_switch);
  auto* sendBox = new QWidget(this);
  auto* sl = new QVBoxLayout(sendBox);
  sl->setContentsMargins(kPad, 8, kPad, 0);
  _sendButton = new SendButton(
      i18n::tr(QStringLiteral("Send report")), [this] { detached(_send()); }, sendBox);
  sl->addWidget(_sendButton);
  v->addWidget(sendBox);
  _scroll->setWidget(_body);
  // Comes last because it reaches into the rows, the switch and the button. With no reason chosen
  // yet it leaves Send disabled.
  sync();
}

// Takes the content's hint and not the scroll area's, so the sheet asks for room for all of it and
// scrolls only when it gets less.
QSize ReportSheet::sizeHint() const {
  return _body->sizeHint();
}

// Palettes and style sheets hold fixed colours, so they are computed again on show and on each
// palette change. The style sheet replaces the one from the constructor and adds the text colour.
void ReportSheet::restyle() {
  QPalette tp = _title->palette();
  tp.setColor(QPalette::WindowText, inkOf(this));
  _title->setPalette(tp);
  QPalette np = _note->palette();
  np.setColor(QPalette::WindowText, ChatTheme::of(this).text.subtle);
  _note->setPalette(np);
  QColor fill = inkOf(this);
  fill.setAlphaF(kDetailsFill);
  const QColor ink = inkOf(this);
  _details->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: rgba(%1,%2,%3,%4); color: rgb(%5,%6,%7); "
                     "border-radius: 12px; padding: 6px; }")
          .arg(fill.red())
          .arg(fill.green())
          .arg(fill.blue())
          .arg(fill.alphaF())
          .arg(ink.red())
          .arg(ink.green())
          .arg(ink.blue()));
}

void ReportSheet::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  restyle();
}

void ReportSheet::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange) restyle();
}

// The one way from state to widgets: whoever changes _reason, _alsoBlock or _busy calls it
// afterwards. Send needs a reason and no running request.
void ReportSheet::sync() {
  for (int i = 0; i < _rows.size(); ++i)
    static_cast<ReasonRow*>(_rows[i])->setChosen(_reason && *_reason == QLatin1String(kReasons[i].wire));
  static_cast<SwitchRow*>(_switch)->setOn(_alsoBlock);
  _sendButton->setEnabled(_reason.has_value() && !_busy);
}

void ReportSheet::_choose(const QString& wire) {
  _reason = wire;
  sync();
}

void ReportSheet::_setAlsoBlock(bool on) {
  _alsoBlock = on;
  sync();
}

// Runs the report and then the block as two requests. If the first succeeds and the second fails,
// _reported makes the next try skip the post; if the user has switched the block off by then, no
// request is left and the sheet closes with true.
QCoro::Task<> ReportSheet::_send() {
  // The method is public and can be called without the button, so the conditions from sync() are
  // checked again.
  if (!_reason || _busy) co_return;
  const StillShown shown(this);
  // Tells whether the object still exists, which is all that writing _reported after the post
  // needs.
  const QPointer<ReportSheet> self(this);
  _busy = true;
  sync();
  // What the requests need, taken now: the sheet may go while they run.
  const std::shared_ptr<Api> api = _app.api;
  const qint64 userId = _user.id;
  const bool block = _alsoBlock;
  const bool reported = _reported;
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("reason"), *_reason);
  body.insert(QStringLiteral("text"), _details->toPlainText().trimmed());
  const QString path = QStringLiteral("/users/") + QString::number(userId) + QStringLiteral("/report");
  QString failure;
  try {
    if (!api) throw ApiException(0, QStringLiteral("not signed in"));
    if (!reported) {
      co_await api->post(path, std::move(body));
      // Noted before the block is tried, so that a failure there does not lead to a second report.
      if (self) self->_reported = true;
    }
    if (block) co_await api->block(userId);
  } catch (const ApiException& e) {
    failure = e.toString();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // From here on members are used, so a sheet that went away during the requests ends here. The
  // requests themselves have already run.
  if (!shown) co_return;
  if (failure.isEmpty()) {
    sheet::close(this, QVariant(true));
    co_return;
  }
  // After a failure the reason and the details remain, and Send works again for the next try.
  _busy = false;
  sync();
  widgets::toast(this, failure);
}

}  // namespace lk
