/*
 * Builds the page that obtains a pack invitation, from a QR code in a picture or from pasted or
 * typed text, and returns it to the caller. askTalvInvite pushes the page and waits for its
 * result. The three ways lead to _take, which checks the text with TalvWire::invite and then pops
 * the page with it or shows an error. Pictures are read on a worker thread while a busy row shows.
 * _restyle sets the theme colours of the standard widgets and runs again when the palette changes.
 */
#include "radio/talv_invite.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "base/engines.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "base/workers.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/navigator.h"
#include "kit/rows.h"
#include "kit/theme.h"
#include "kit/wallpaper_picker.h"
#include "kit/widgets.h"
#include "radio/talv_wire.h"

namespace lk {

namespace {

constexpr int kTitleSize = 26;
constexpr int kTextSize = 15;
constexpr int kNoteSize = 13;
constexpr int kSectionSize = 12;
constexpr int kRowHeight = 60;
constexpr int kRowRadius = 12;
constexpr int kRowIcon = 22;
constexpr int kRowPad = 14;
constexpr int kFieldHeight = 40;
constexpr double kTint = 0.18;

const QString kNotInvite = QStringLiteral("This is not an invitation of a TALV pack.");
const QString kNoCode = QStringLiteral(
    "There is no TALV invitation code in this picture. Take a screenshot with the whole code on it.");

QFont sized(const QWidget* w, int px, bool bold = false) {
  QFont f = w->font();
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

QLabel* text(QWidget* parent, const QString& english, int px, bool bold = false) {
  auto* label = new QLabel(i18n::tr(english), parent);
  label->setWordWrap(true);
  label->setFont(sized(parent, px, bold));
  label->setTextFormat(Qt::PlainText);
  return label;
}

QColor subtleOf(const QWidget* w) {
  return ChatTheme::of(w).text.subtle;
}

// The number of a step in a small circle tinted with the accent.
class StepDisc : public QWidget {
 public:
  StepDisc(int number, QWidget* parent) : QWidget(parent), _number(number) {
    setFixedSize(TalvInvitePage::kStepDisc, TalvInvitePage::kStepDisc);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor tint = ChatTheme::chat(this).accent;
    // The full accent is kept for the digit, since the next line makes tint mostly transparent for
    // the disc.
    const QColor ink = tint;
    tint.setAlphaF(kTint);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawEllipse(QRectF(rect()));
    p.setPen(ink);
    p.setFont(sized(this, kNoteSize, true));
    p.drawText(rect(), Qt::AlignCenter, QString::number(_number));
  }

 private:
  int _number;
};

// A tappable card row: an icon, a title and a second line.
class ActionRow : public PressRow {
 public:
  ActionRow(QString icon, QString title, QString subtitle, std::function<void()> onTap, QWidget* parent)
      : PressRow(parent),
        _icon(std::move(icon)),
        _title(std::move(title)),
        _subtitle(std::move(subtitle)),
        _onTap(std::move(onTap)) {
    setFixedHeight(kRowHeight);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(_title);
  }

 protected:
  void tap() override {
    if (_onTap) _onTap();
  }
  void paintEvent(QPaintEvent*) override {
    const Theme& theme = ChatTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = theme.chat.surface;
    // A press shows more strongly than hovering: factor 130 against 115 when lightening in a dark
    // theme, 110 against 104 when darkening in a light one.
    if (_pressed || _hover)
      fill = theme.dark() ? fill.lighter(_pressed ? 130 : 115) : fill.darker(_pressed ? 110 : 104);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRowRadius, kRowRadius);
    p.fillPath(card, fill);
    p.setPen(QPen(theme.chat.border, 1));
    p.drawPath(card);
    const QColor accent = theme.chat.accent;
    const QRectF iconBox(kRowPad, (height() - kRowIcon) / 2.0, kRowIcon, kRowIcon);
    icons::paint(p, iconBox, _icon, kRowIcon, accent);
    // Pad, icon and pad put the text at 14 + 22 + 14 = 50. The title spans 10 to 32 and the
    // subtitle 32 to 50, leaving 10 free above and below in the 60-pixel row.
    const int textLeft = kRowPad * 2 + kRowIcon;
    const QRect titleBox(textLeft, 10, width() - textLeft - kRowPad, 22);
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(sized(this, kTextSize, true));
    p.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(p.font()).elidedText(_title, Qt::ElideRight, titleBox.width()));
    const QRect subBox(textLeft, 32, titleBox.width(), 18);
    p.setPen(theme.chat.subtle);
    p.setFont(sized(this, kNoteSize));
    p.drawText(subBox, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(p.font()).elidedText(_subtitle, Qt::ElideRight, subBox.width()));
  }

 private:
  QString _icon;
  QString _title;
  QString _subtitle;
  std::function<void()> _onTap;
};

}  // namespace

TalvInvitePage::TalvInvitePage(QWidget* parent)
    : QWidget(parent), _dialog(&WallpaperPicker::systemPhotoDialog) {
  setObjectName(QStringLiteral("talvInvitePage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, kTitleInset, 0, 0);
  outer->setSpacing(0);

  _back = widgets::backBar(this, outer);

  const widgets::ScrollColumn page = widgets::scrollColumn(this, outer, 1, kMaxWidth, kPadding, 4);
  QWidget* holder = page.holder;
  QVBoxLayout* column = page.column;
  column->setSpacing(0);

  QLabel* title = text(holder, QStringLiteral("TALV pack"), kTitleSize, true);
  title->setObjectName(QStringLiteral("title"));
  column->addWidget(title);
  column->addSpacing(10);
  QLabel* intro =
      text(holder,
           QStringLiteral("A TALV radio only hears its own pack. Show Larkspur the invitation of that "
                          "pack once, and it can read and write through the radio."),
           kTextSize);
  column->addWidget(intro);
  column->addSpacing(26);

  // Upper case is applied after translation, so the lookup uses the text as written. The label
  // joins _subtle because _restyle colours that list.
  auto section = [&](const QString& english) {
    auto* label = new QLabel(i18n::tr(english).toUpper(), holder);
    label->setFont(sized(holder, kSectionSize, true));
    label->setContentsMargins(2, 0, 2, 0);
    _subtle.append(label);
    column->addWidget(label);
    column->addSpacing(10);
  };

  section(QStringLiteral("Where the invitation is"));
  const QString steps[] = {
      QStringLiteral("Open the TALV app."), QStringLiteral("Go to the \"Pack\" tab and tap \"Invite\"."),
      QStringLiteral("A QR code appears. Is TALV on this same phone? Take a screenshot of it.")};
  int number = 0;
  for (const QString& step : steps) {
    auto* row = new QWidget(holder);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(new StepDisc(++number, row), 0, Qt::AlignTop);
    QLabel* label = text(row, step, kTextSize);
    label->setObjectName(QStringLiteral("step%1").arg(number));
    line->addWidget(label, 1);
    column->addWidget(row);
    column->addSpacing(10);
  }
  column->addSpacing(16);

  section(QStringLiteral("Give it to Larkspur"));
  auto* picture = new ActionRow(
      QStringLiteral("add_photo"), i18n::tr(QStringLiteral("Choose a screenshot with the code")),
      i18n::tr(QStringLiteral("When TALV is on this phone")),
      [this] {
        // A tap during a reading starts no second one, whose result would compete for the same
        // busy row and page.
        if (!_busy) detached(_fromPicture());
      },
      holder);
  picture->setObjectName(QStringLiteral("fromPicture"));
  column->addWidget(picture);
  column->addSpacing(8);
  auto* paste = new ActionRow(
      QStringLiteral("copy"), i18n::tr(QStringLiteral("Paste the invitation")),
      i18n::tr(QStringLiteral("When it came to you as text")), [this] { _paste(); }, holder);
  paste->setObjectName(QStringLiteral("paste"));
  column->addWidget(paste);

  _fieldRow = new QWidget(holder);
  auto* fieldLine = new QHBoxLayout(_fieldRow);
  fieldLine->setContentsMargins(0, 12, 0, 0);
  fieldLine->setSpacing(8);
  _field = new QLineEdit(_fieldRow);
  _field->setObjectName(QStringLiteral("talvInvite"));
  _field->setPlaceholderText(i18n::tr(QStringLiteral("talv:1:…")));
  _field->setFixedHeight(kFieldHeight);
  _field->setFont(sized(holder, kTextSize));
  // The invitation opens the pack, so the keyboard is asked not to store it; prediction and
  // automatic capitals could also alter the code.
  _field->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
  fieldLine->addWidget(_field, 1);
  _save = new QPushButton(_fieldRow);
  _save->setObjectName(QStringLiteral("save"));
  _save->setToolTip(i18n::tr(QStringLiteral("Save")));
  _save->setCursor(Qt::PointingHandCursor);
  _save->setFixedSize(kFieldHeight, kFieldHeight);
  _save->setIconSize(QSize(widgets::kBackIcon, widgets::kBackIcon));
  fieldLine->addWidget(_save);
  // Return and the check button share this path, and text that is refused stays in the field for
  // correction.
  auto submit = [this] { _take(_field->text(), i18n::tr(kNotInvite)); };
  connect(_field, &QLineEdit::returnPressed, this, submit);
  connect(_save, &QPushButton::clicked, this, submit);
  _fieldRow->hide();
  column->addWidget(_fieldRow);

  _busyRow = new QWidget(holder);
  auto* busyLine = new QHBoxLayout(_busyRow);
  busyLine->setContentsMargins(2, 14, 0, 0);
  busyLine->setSpacing(10);
  _spinner = new Spinner(_busyRow);
  busyLine->addWidget(_spinner);
  QLabel* looking = text(_busyRow, QStringLiteral("Looking for the code in the picture…"), kNoteSize);
  _subtle.append(looking);
  busyLine->addWidget(looking, 1);
  _busyRow->hide();
  column->addWidget(_busyRow);

  _errorLabel = new QLabel(holder);
  _errorLabel->setObjectName(QStringLiteral("error"));
  _errorLabel->setWordWrap(true);
  _errorLabel->setTextFormat(Qt::PlainText);
  _errorLabel->setFont(sized(holder, kNoteSize));
  _errorLabel->setContentsMargins(2, 12, 2, 0);
  _errorLabel->hide();
  column->addWidget(_errorLabel);

  column->addSpacing(28);
  QLabel* foot =
      text(holder,
           QStringLiteral("The invitation stays on this device. Whoever sees the code can read the pack: "
                          "do not send the screenshot to anybody, and delete it afterwards."),
           kNoteSize);
  _subtle.append(foot);
  column->addWidget(foot);
  column->addSpacing(kNoteSize);
  QLabel* members = text(
      holder, QStringLiteral("A pack with a member list, joined with two codes, cannot be connected yet."),
      kNoteSize);
  _subtle.append(members);
  column->addWidget(members);
  column->addStretch(1);
  // Runs last because it uses the labels, field and buttons created above without checking their
  // pointers.
  _restyle();
}

// These colours are baked into style sheets and tinted icons, which do not follow a palette change
// by themselves, so they are rebuilt here. StepDisc, ActionRow and the page background look the
// theme up while painting and need nothing.
void TalvInvitePage::_restyle() {
  const QColor ink = palette().color(QPalette::WindowText);
  // HexArgb writes #AARRGGBB, so a translucent theme colour keeps its alpha; the plain name would
  // lose it.
  const QString subtle = QStringLiteral("color: %1;").arg(subtleOf(this).name(QColor::HexArgb));
  for (QLabel* label : std::as_const(_subtle))
    label->setStyleSheet(subtle);
  _errorLabel->setStyleSheet(
      QStringLiteral("color: %1;").arg(widgets::dangerColor(this).name(QColor::HexArgb)));
  // The theme's own field: its fill and corners, no native frame.
  const ThemeComponents& k = ChatTheme::of(this).components;
  _field->setStyleSheet(
      QStringLiteral(
          "QLineEdit { background: %1; color: %2; border: none; border-radius: %3px; padding: 0 %4px; }")
          .arg(k.fieldFill.name(QColor::HexArgb), ink.name(QColor::HexArgb))
          .arg(k.fieldRadius)
          .arg(k.fieldPadding.left()));
  _back->setIcon(QIcon(icons::tinted(QStringLiteral("back"), widgets::kBackIcon, ink, devicePixelRatioF())));
  _save->setIcon(QIcon(icons::tinted(QStringLiteral("check"), widgets::kBackIcon,
                                     ChatTheme::chat(this).accent, devicePixelRatioF())));
}

void TalvInvitePage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) _restyle();
}

void TalvInvitePage::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), ChatTheme::of(this).scaffold);
}

// Text and visibility change together, so the label takes up no room while there is no error.
void TalvInvitePage::_setError(std::optional<QString> error) {
  _error = std::move(error);
  _errorLabel->setText(_error.value_or(QString()));
  _errorLabel->setVisible(_error.has_value());
}

void TalvInvitePage::_setBusy(bool busy) {
  _busy = busy;
  _busyRow->setVisible(busy);
}

// Trimming comes before the check, so the text that passed is exactly the text handed back,
// without a line break copied along with it. The caller supplies errorText because a picture
// without a code needs other words than a mistyped invitation.
void TalvInvitePage::_take(const QString& candidate, const QString& errorText) {
  const QString trimmed = candidate.trimmed();
  if (!TalvWire::invite(trimmed)) {
    detached(Haptics::play(Feel::warning));
    _setError(errorText);
    return;
  }
  detached(Haptics::play(Feel::success));
  // Nothing follows the pop, as it closes the page and may lead to its deletion.
  if (Navigator* nav = Navigator::of(this)) nav->pop(trimmed);
}

// A usable clipboard finishes the page with one tap. Otherwise the field opens with the focus and
// an earlier error is cleared, so the text can be typed instead.
void TalvInvitePage::_paste() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  const QString pasted = clipboard ? clipboard->text() : QString();
  if (TalvWire::invite(pasted)) {
    _take(pasted, i18n::tr(kNotInvite));
    return;
  }
  _fieldShown = true;
  _fieldRow->show();
  _setError(std::nullopt);
  _field->setFocus();
}

QCoro::Task<> TalvInvitePage::_fromPicture() {
  // The page may be deleted while the dialog is open or the picture is read, so self is tested
  // after each co_await before a member is touched.
  const QPointer<TalvInvitePage> self(this);
  _setError(std::nullopt);
  // A copy in the coroutine frame stays valid even if the page goes while the dialog is open.
  const PictureDialog dialog = _dialog;
  if (!dialog) co_return;
  const QString path = co_await dialog(this);
  if (!self || path.isEmpty()) co_return;
  _setBusy(true);
  // Decoding a large picture on this thread would freeze the interface. codesIn can run on a
  // worker since it gets just the path and touches no widget.
  QFuture<QStringList> reading = QtConcurrent::run(workers(), &TalvInvitePage::codesIn, path);
  const QStringList codes = co_await reading;
  if (!self) co_return;
  // A picture can hold several QR codes, so the first one accepted as an invitation wins. If none
  // is, found stays empty and goes to _take with the error text for pictures.
  QString found;
  for (const QString& code : codes) {
    if (TalvWire::invite(code)) {
      found = code;
      break;
    }
  }
  _setBusy(false);
  _take(found, i18n::tr(kNoCode));
}

QStringList TalvInvitePage::codesIn(const QString& path) {
  // An exception must end in this function: carried by the future, it would leave _fromPicture
  // before _setBusy(false) runs, and the page would stay busy.
  try {
    QImageReader reader(path);
    reader.setAllocationLimit(int(kImageLimitMb));
    const QSize size = reader.size();
    // The size is tested before the pixels are decoded, at four bytes each: 1080 by 2400 needs
    // 10,368,000 bytes, just under 10 MB. The qint64 keeps a huge product from overflowing int. A
    // picture that reports no size skips this test and is held by the allocation limit alone.
    if (size.isValid() && qint64(size.width()) * size.height() * 4 > kImageLimitMb * 1024 * 1024) return {};
    const QImage picture = reader.read();
    if (picture.isNull()) return {};
    // The reader lives in the engines library; without it a picture holds no code.
    static auto* read = engines::function<engines::QrRead>("lk_qr_read");
    // The static lookup happens once, and a failed one is remembered too: later pictures then
    // return here directly.
    if (!read) return {};
    return read(picture.convertToFormat(QImage::Format_Grayscale8));
  } catch (...) {
    // A picture the reader cannot analyse holds no code.
    return {};
  }
}

QCoro::Task<std::optional<QString>> askTalvInvite(QWidget* context) {
  Navigator* nav = Navigator::of(context);
  if (!nav) co_return std::nullopt;
  Route route = widgets::macRoute([] { return new TalvInvitePage; });
  const QVariant result = co_await nav->push(std::move(route));
  // Only a string counts as an invitation; a result of another type, such as an empty variant,
  // gives the caller none.
  if (result.typeId() != QMetaType::QString) co_return std::nullopt;
  co_return result.toString();
}

}  // namespace lk
