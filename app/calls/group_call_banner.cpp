/*
 * Draws a strip for one chat's group call and runs the sheet that starts one. The banner keeps no
 * copy of the call: it looks its chat up in the controller's map when it is built, on the
 * controller's changed signal, at each paint and at a click, so a vanished entry is met at each of
 * these points. The button brings back this user's own call or goes to joinGroupCall(), where the
 * sheet's coroutine also ends. Both rely on joinGroupCall() to report failures.
 */
#include "calls/group_call_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "base/platform.h"
#include "calls/group_call_overlay.h"
#include "calls/group_calls.h"
#include "core/state.h"
#include "kit/icons.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

// Alpha is written as a fraction, not as 0 to 255: opaque kGreen becomes "rgba(52,199,89,1)".
QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

}  // namespace

GroupCallBanner::GroupCallBanner(AppState& app, qint64 chatId, QWidget* parent)
    : QWidget(parent), _app(app), _chatId(chatId) {
  setObjectName(QStringLiteral("groupCallBanner"));
  setFixedHeight(kHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(22, 6, 18, 6);
  row->setSpacing(12);
  row->addWidget(new LkIcon(QStringLiteral("sound_wave"), 22, QColor::fromRgba(kGreen), this));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("bannerTitle"));
  _title->setTextFormat(Qt::PlainText);
  QFont tf = _title->font();
  tf.setPixelSize(14);
  tf.setWeight(QFont::DemiBold);
  _title->setFont(tf);
  _people = new QLabel(this);
  _people->setObjectName(QStringLiteral("bannerPeople"));
  _people->setTextFormat(Qt::PlainText);
  QFont pf = _people->font();
  pf.setPixelSize(12);
  _people->setFont(pf);
  // With no minimum and an ignored size hint, the label takes whatever width the row leaves it.
  // Otherwise a long list of names would demand its full width and the eliding would have no
  // narrower width to work with.
  _people->setMinimumWidth(0);
  _people->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  texts->addWidget(_title);
  texts->addWidget(_people);
  row->addLayout(texts, 1);
  _button = new QPushButton(this);
  _button->setObjectName(QStringLiteral("bannerButton"));
  _button->setCursor(Qt::PointingHandCursor);
  _button->setFixedHeight(28);
  // White does not read on the key's green: the label is the green's own darker shade.
  const QColor key = QColor::fromRgba(kGreen);
  const QColor label = theme::readableOn(key, {key});
  QColor off = label;
  off.setAlphaF(0.8);
  // The 14 pixel radius is half the fixed height of 28, which makes the ends round. The disabled
  // background spells out kGreen's channels by hand (0x34, 0xC7, 0x59 are 52, 199, 89), so a new
  // kGreen must be changed here too.
  _button->setStyleSheet(
      QStringLiteral(
          "QPushButton { background: %1; color: %2; border: none; border-radius: 14px; padding: 0 16px;"
          " font-weight: 600; font-size: 13px; }"
          "QPushButton:disabled { background: rgba(52,199,89,0.45); color: %3; }")
          .arg(css(key), css(label), css(off)));
  row->addWidget(_button);
  connect(_button, &QPushButton::clicked, this, [this] {
    GroupCallController& calls = _app.groupCalls();
    if (calls.chatId() == _chatId && calls.callId()) {
      calls.minimize(false);
      return;
    }
    // Looked up at the click, not when the banner was built: the call may have ended or changed
    // its video flag since.
    const auto it = calls.calls().constFind(_chatId);
    if (it == calls.calls().constEnd()) return;
    detached(joinGroupCall(this, _app, _chatId, it->video));
  });
  connect(&_app.groupCalls(), &GroupCallController::changed, this, &GroupCallBanner::_refresh);
  // The signal only tells of later changes, so the first texts are filled in here.
  _refresh();
}

bool GroupCallBanner::shows(AppState& app, qint64 chatId) {
  return app.groupCalls().calls().contains(chatId);
}

// Keeps the part of each name before its first space: "Ann Lee" and "Bob" give "2 participants ·
// Ann, Bob" in English.
QString GroupCallBanner::peopleLine(const GroupCallInfo& call) {
  QStringList words;
  for (const GroupPerson& p : call.people)
    words.append(p.name.section(QLatin1Char(' '), 0, 0));
  return peopleCount(int(call.people.size())) + QStringLiteral(" · ") + words.join(QStringLiteral(", "));
}

QString GroupCallBanner::firstLine() const {
  return _title->text();
}

void GroupCallBanner::_refresh() {
  const GroupCallController& calls = _app.groupCalls();
  const auto it = calls.calls().constFind(_chatId);
  if (it == calls.calls().constEnd()) {
    // Only the stored line is emptied; paintEvent() makes its own lookup and then leaves the card
    // out.
    _second.clear();
    update();
    return;
  }
  _title->setText(it->video ? i18n::tr(QStringLiteral("Group video call"))
                            : i18n::tr(QStringLiteral("Group call")));
  _second = peopleLine(*it);
  // The full line stays in _second and the label gets a shortened copy, so resizeEvent() can show
  // more names again when the banner grows.
  _people->setText(
      _people->fontMetrics().elidedText(_second, Qt::ElideRight, std::max(20, _people->width())));
  const bool mine = calls.chatId() == _chatId && calls.callId();
  _button->setText(mine ? i18n::tr(QStringLiteral("Return")) : i18n::tr(QStringLiteral("Join")));
  // joining() belongs to the controller, not to this chat, so a join under way elsewhere disables
  // this button as well.
  _button->setEnabled(!calls.joining());
  _colour();
  update();
}

void GroupCallBanner::_colour() {
  // Follows the theme the banner is painted in.
  const QString title =
      QStringLiteral("color: %1;").arg(css(QColor::fromRgba(ChatTheme::of(this).scheme.onSurface)));
  const QString people = QStringLiteral("color: %1;").arg(css(ChatTheme::of(this).text.subtle));
  // _colour() also runs from paintEvent(), and setting a style sheet asks for a new paint. Without
  // the comparison each paint would cause the next.
  if (_title->styleSheet() != title) _title->setStyleSheet(title);
  if (_people->styleSheet() != people) _people->setStyleSheet(people);
}

void GroupCallBanner::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  _people->setText(
      _people->fontMetrics().elidedText(_second, Qt::ElideRight, std::max(20, _people->width())));
}

void GroupCallBanner::paintEvent(QPaintEvent*) {
  if (!shows(_app, _chatId)) return;
  _colour();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half pixels centre the border line on whole pixels. At the fixed height of 52 the card is
  // 47 high.
  const QRectF card = QRectF(rect()).adjusted(10.5, 2.5, -10.5, -2.5);
  p.setBrush(ChatTheme::chat(this).bar);
  p.setPen(QPen(QColor::fromRgba(kGreen), 1.2));
  p.drawRoundedRect(card, 14, 14);
}

namespace group_call_page {

// The context is held weakly because it may be destroyed while the sheet is open or the join is
// running.
QCoro::Task<> startGroupCallSheet(QWidget* context, AppState& app, qint64 chatId) {
  const QPointer<QWidget> view(context);
  GroupCallController& calls = app.groupCalls();
  const auto it = calls.calls().constFind(chatId);
  bool video = false;
  // A call that is already known, or that this user is in, leaves nothing to ask. If the user's
  // own call is missing from the map, the video flag stays false.
  if (it != calls.calls().constEnd() || calls.chatId() == chatId) {
    video = it != calls.calls().constEnd() && it->video;
  } else {
    const Theme& theme = ChatTheme::of(context);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("groupCallSheet"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 16);
    column->setSpacing(0);
    auto* title = new QLabel(i18n::tr(QStringLiteral("Group call")), content);
    title->setObjectName(QStringLiteral("sheetTitle"));
    QFont tf = title->font();
    tf.setPixelSize(18);
    tf.setWeight(QFont::Bold);
    title->setFont(tf);
    title->setContentsMargins(20, 0, 20, 4);
    title->setStyleSheet(QStringLiteral("color: %1;").arg(css(QColor::fromRgba(theme.scheme.onSurface))));
    column->addWidget(title);
    auto* note =
        new QLabel(i18n::tr(QStringLiteral("Up to 8 people with sound, up to 6 with video.")), content);
    note->setObjectName(QStringLiteral("sheetNote"));
    note->setWordWrap(true);
    note->setContentsMargins(20, 0, 20, 12);
    QFont nf = note->font();
    nf.setPixelSize(13);
    note->setFont(nf);
    note->setStyleSheet(QStringLiteral("color: %1;").arg(css(ChatTheme::of(context).text.subtle)));
    column->addWidget(note);
    // Each row closes the sheet with its video flag, and that value comes back as the answer
    // awaited below.
    QWidget* voice =
        widgets::sheetRow(content, QStringLiteral("calls"), i18n::tr(QStringLiteral("Voice call")),
                          [content] { sheet::close(content, QVariant(false)); });
    voice->setObjectName(QStringLiteral("voiceRow"));
    QWidget* withVideo =
        widgets::sheetRow(content, QStringLiteral("video"), i18n::tr(QStringLiteral("Video call")),
                          [content] { sheet::close(content, QVariant(true)); });
    withVideo->setObjectName(QStringLiteral("videoRow"));
    for (QWidget* row : {voice, withVideo}) {
      column->addWidget(row);
      row->show();
    }
    QCoro::Task<std::optional<QVariant>> asking = sheet::show(context, content);
    const std::optional<QVariant> answer = co_await std::move(asking);
    // The first test is on the optional, not on its value: "Voice call" answers with false and
    // must still go on. The other two stop when the asking widget is gone or no longer shown.
    if (!answer || !view || !StillShown(view)) co_return;
    video = answer->toBool();
  }
  if (!view) co_return;
  QCoro::Task<> joining = joinGroupCall(view, app, chatId, video);
  co_await std::move(joining);
}

}  // namespace group_call_page

}  // namespace lk
