/*
 * Searches one chat for a word and lists the matching messages in a bottom sheet. The entry
 * function puts the panel in a sheet, and submitting its field starts a coroutine that awaits the
 * server's answer. That coroutine changes only the busy flag and the stored results, then has the
 * body rebuilt from them, so what is on screen follows from those two and the chat's secret flag.
 * Result rows paint their own text, using one line-breaking routine both to measure and to draw.
 */
#include "conversation/chat_search.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

#include "base/errors.h"
#include "base/i18n.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr int kFieldRadius = 12;
constexpr int kRowPadH = 18;
constexpr int kRowPadV = 10;
constexpr int kTextLines = 3;

// One result: the sender and time over up to three lines of text.
class ResultRow : public QWidget {
 public:
  ResultRow(QString sender, QString stamp, QString text, QWidget* parent)
      : QWidget(parent), _sender(std::move(sender)), _stamp(std::move(stamp)), _text(std::move(text)) {
    setObjectName(QStringLiteral("searchResult"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    return 2 * kRowPadV + nameHeight() + 3 + textHeight(w - 2 * kRowPadH);
  }
  QSize sizeHint() const override { return {300, heightForWidth(300)}; }
  const QString& sender() const { return _sender; }
  const QString& text() const { return _text; }

 protected:
  // Wrapping depends on the width, so the height is fixed anew after each resize. The resize this
  // causes keeps the width, gives the same height and so ends there.
  void resizeEvent(QResizeEvent*) override { setFixedHeight(heightForWidth(width())); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const ChatColors& c = ChatTheme::chat(this);
    const double w = width() - 2 * kRowPadH;
    const QFont stampFont = sized(12, 400);
    const QFontMetricsF sf(stampFont);
    const double stampW = sf.horizontalAdvance(_stamp);
    p.setFont(stampFont);
    p.setPen(c.subtle);
    p.drawText(QRectF(kRowPadH, kRowPadV, w, nameHeight()), Qt::AlignRight | Qt::AlignVCenter, _stamp);
    const QFont nameFont = sized(13, 600);
    p.setFont(nameFont);
    p.setPen(c.accent);
    // The sender gets what the time stamp leaves, less a gap of 8 pixels. The floor of zero keeps
    // a very narrow row from asking for a negative width.
    const double nameW = std::max(0.0, w - stampW - 8);
    p.drawText(QRectF(kRowPadH, kRowPadV, nameW, nameHeight()), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(nameFont).elidedText(_sender, Qt::ElideRight, nameW));
    p.setPen(palette().color(QPalette::WindowText));
    const QFont textFont = sized(15, 400);
    const QFontMetricsF tf(textFont);
    const double lineH = 15 * 1.3;
    double y = kRowPadV + nameHeight() + 3;
    // The same routine gave the row its height, so the lines drawn here fit the space reserved.
    // Change the font or line height in both places together.
    const QStringList lines = laidOut(w);
    p.setFont(textFont);
    for (const QString& line : lines) {
      p.drawText(QRectF(kRowPadH, y, w, lineH), Qt::AlignLeft | Qt::AlignVCenter, line);
      y += lineH;
    }
  }

 private:
  QFont sized(int px, int weight) const {
    QFont f = font();
    f.setPixelSize(px);
    f.setWeight(QFont::Weight(weight));
    return f;
  }
  int nameHeight() const { return int(std::ceil(13 * 1.3)); }
  // Rounded up once for the whole block, not per line: three lines take 58.5 pixels and reserve
  // 59.
  int textHeight(int w) const { return int(std::ceil(laidOut(w).size() * 15 * 1.3)); }
  // At most three lines; the last one shortened with an ellipsis.
  QStringList laidOut(double w) const {
    QStringList out;
    if (w <= 0 || _text.isEmpty()) return out;
    const QFont f = sized(15, 400);
    QString text = _text;
    // QTextLayout doesn't break at a plain newline, only at the Unicode line separator.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, f);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (out.size() < kTextLines) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(w);
      const bool last = out.size() == kTextLines - 1;
      // When text remains after the third line, everything from that line's start is elided as one
      // string, with line breaks turned into spaces. So "a", "b", "c" and "d" on separate lines
      // show as "a", "b" and "c d", and an ellipsis appears only if the joined rest is too wide.
      if (last && line.textStart() + line.textLength() < text.size()) {
        out.append(QFontMetricsF(f).elidedText(text.mid(line.textStart()).replace(QChar::LineSeparator, u' '),
                                               Qt::ElideRight, w));
      } else {
        out.append(text.mid(line.textStart(), line.textLength()).trimmed());
      }
    }
    layout.endLayout();
    return out;
  }

  QString _sender;
  QString _stamp;
  QString _text;
};

class Divider : public QWidget {
 public:
  explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The line starts at the rows' text edge and runs to the right border.
    p.fillRect(QRect(kRowPadH, 0, width() - kRowPadH, 1), ChatTheme::chat(this).border);
  }
};

QLabel* centredNote(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text keeps markup characters in a note from being read as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setContentsMargins(24, 0, 24, 0);
  QFont f = label->font();
  f.setPixelSize(15);
  label->setFont(f);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, ChatTheme::of(parent).text.subtle);
  label->setPalette(pal);
  return label;
}

}  // namespace

SheetSearchField::SheetSearchField(const QString& hint, QColor fill, bool dense, QWidget* parent)
    : QLineEdit(parent), _fill(std::move(fill)), _dense(dense) {
  setPlaceholderText(hint);
  setFrame(false);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  // The left margin is 12 + 20 + 8 = 40 pixels, so typed text starts clear of the magnifier, which
  // is painted at 12.
  setTextMargins(12 + kIcon + 8, 0, 12, 0);
  setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; font-size: 15px; }"));
}

QSize SheetSearchField::sizeHint() const {
  return {240, _dense ? 40 : 48};
}

// The box and magnifier go underneath, then the base class draws text and cursor over them; this
// needs the transparent style set in the constructor. The inner block ends the first painter
// before the base class opens its own, as a widget can have only one active painter.
void SheetSearchField::paintEvent(QPaintEvent* event) {
  {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_fill);
    p.drawRoundedRect(QRectF(rect()), kFieldRadius, kFieldRadius);
    icons::paint(p, QRectF(12, (height() - kIcon) / 2.0, kIcon, kIcon), QStringLiteral("search"), kIcon,
                 ChatTheme::chat(this).subtle);
  }
  QLineEdit::paintEvent(event);
}

ChatSearch::ChatSearch(AppState& app, Chat chat, QWidget* parent)
    : QWidget(parent), _app(app), _chat(std::move(chat)) {
  setObjectName(QStringLiteral("chatSearch"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* top = new QHBoxLayout;
  top->setContentsMargins(16, 0, 16, 8);
  _field = new SheetSearchField(i18n::tr(QStringLiteral("Search in this chat")), ChatTheme::chat(this).border,
                                false, this);
  _field->setObjectName(QStringLiteral("chatSearchField"));
  top->addWidget(_field);
  column->addLayout(top);
  connect(_field, &QLineEdit::returnPressed, this, [this] { detached(run(_field->text())); });
  _sync();
  // Focus is set from the event loop, after construction has finished, and the guarded pointer
  // covers a field destroyed before then.
  QMetaObject::invokeMethod(
      _field,
      [f = QPointer<QLineEdit>(_field)] {
        if (f) f->setFocus(Qt::OtherFocusReason);
      },
      Qt::QueuedConnection);
}

QSize ChatSearch::sizeHint() const {
  // Taller than any window: the sheet holds it at its share of the height.
  return {480, window() ? window()->height() : 2000};
}

QCoro::Task<> ChatSearch::run(QString query) {
  query = query.trimmed();
  if (query.isEmpty()) co_return;
  // The server cannot read a secret chat: nothing is sent, the hint stays.
  if (_chat.secret) co_return;
  // Both guards are taken before the wait and checked after it, before any member is touched,
  // because the panel may be gone by the time the answer arrives.
  const StillShown still(this);
  AppState& app = _app;
  const auto alive = app.guard();
  const qint64 chatId = _chat.id;
  _busy = true;
  _sync();
  std::optional<QList<Message>> answer;
  QString failure;
  try {
    // The local shared pointer keeps this Api object alive through the wait, even if the app state
    // drops or replaces its own.
    std::shared_ptr<Api> api = app.api;
    if (!api) throw ApiException(0, QStringLiteral("Server is unreachable"));
    answer = co_await api->search(query, chatId);
  } catch (const ApiException& e) {
    failure = e.toString();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!still || !alive.current()) co_return;
  // A failure shows a toast and leaves the earlier results alone, so the previous list comes back,
  // or the hint if no search has succeeded yet.
  if (answer)
    _results = std::move(answer);
  else
    widgets::toast(this, failure);
  _busy = false;
  _sync();
}

// Rebuilds the body from scratch, so call it after each change of the busy flag or the results.
// The order of the branches matters: busy comes first and hides older results during a new search,
// and results never set are told apart from an empty answer. The cast relies on the constructor
// having installed a vertical layout.
void ChatSearch::_sync() {
  // Null on the first call, which delete accepts. Later it removes the old body with its child
  // widgets, and Qt takes it out of the layout.
  delete _body;
  _body = new QWidget(this);
  static_cast<QVBoxLayout*>(layout())->addWidget(_body, 1);
  auto* v = new QVBoxLayout(_body);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  if (_busy) {
    _showing = QStringLiteral("busy");
    auto* spinner = new Spinner(_body);
    spinner->setObjectName(QStringLiteral("searchBusy"));
    v->addStretch(1);
    v->addWidget(spinner, 0, Qt::AlignCenter);
    v->addStretch(1);
  } else if (!_results) {
    _showing = QStringLiteral("hint");
    const QString hint =
        _chat.secret ? i18n::tr(QStringLiteral(
                           "Messages of a secret chat cannot be searched: the server cannot read them."))
                     : i18n::tr(QStringLiteral("Type a word and press Search."));
    auto* note = centredNote(hint, _body);
    note->setObjectName(QStringLiteral("searchHint"));
    v->addWidget(note, 1);
  } else if (_results->isEmpty()) {
    _showing = QStringLiteral("empty");
    auto* note = centredNote(i18n::tr(QStringLiteral("Nothing found")), _body);
    note->setObjectName(QStringLiteral("searchEmpty"));
    v->addWidget(note, 1);
  } else {
    _showing = QStringLiteral("list");
    auto* scroll = new QScrollArea(_body);
    scroll->setObjectName(QStringLiteral("searchResults"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    widgets::barsFollowTheme(scroll);
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("searchRows"));
    list->setStyleSheet(QStringLiteral("#searchRows { background: transparent; }"));
    list->setAutoFillBackground(false);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 16);
    rows->setSpacing(0);
    for (int i = 0; i < _results->size(); ++i) {
      const Message& m = _results->at(i);
      // Dividers stand only between rows: three results get two.
      if (i > 0) rows->addWidget(new Divider(list));
      const auto user = _app.users.constFind(m.senderId);
      // A sender missing from the known users gives a row with an empty name; the message is still
      // listed.
      rows->addWidget(new ResultRow(user == _app.users.constEnd() ? QString() : user->displayName,
                                    i18n::shortStamp(m.createdAt), m.text, list));
    }
    // Takes up the spare height, so a short list stays at the top.
    rows->addStretch(1);
    scroll->setWidget(list);
    v->addWidget(scroll, 1);
  }
  // A widget created under a visible parent starts hidden, so a rebuilt body is shown explicitly.
  _body->show();
}

namespace chat_search {

QCoro::Task<> searchInChat(QWidget* context, AppState& app, Chat chat) {
  // Made inside the window, so that it takes the window's theme from the start.
  auto* content = new ChatSearch(app, std::move(chat), context->window());
  BottomSheet::Options options;
  options.maxHeightFactor = ChatSearch::kHeightShare;
  co_await sheet::show(context, content, options);
}

}  // namespace chat_search

}  // namespace lk
