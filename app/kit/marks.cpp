/*
 * Builds small decorative widgets of two kinds. The logo, the folder tile and the crown have a
 * fixed size and are drawn in paintEvent, the last two with their glyph from icons::paint. The
 * terms note and the about credit are QLabels holding rich text: their constructors create the
 * labels and then call refresh, which writes the current theme's colours into the HTML. Since
 * those colours are part of the text, changeEvent calls refresh again when the palette changes.
 */
#include "kit/marks.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "base/i18n.h"
#include "kit/blur.h"
#include "kit/icons.h"
#include "kit/motion_views.h"
#include "kit/theme.h"

#ifndef LK_TERMS_URL
// A build may define this beforehand, and then the value here is skipped. It has to be a string
// literal, since QStringLiteral takes it at compile time.
#define LK_TERMS_URL "https://larkspur.example/terms"
#endif
#ifndef LK_RIGHTS_NOTICE
#define LK_RIGHTS_NOTICE "© Larkspur contributors. All rights reserved."
#endif
#ifndef LK_DEVELOPER
#define LK_DEVELOPER "the Larkspur team"
#endif

namespace lk {

namespace {

constexpr int kCreditSize = 12;
constexpr double kCreditLine = 1.5;

// Writes a colour for a style attribute: the channels as 0 to 255 and alpha as a fraction, so
// opaque black gives rgba(0,0,0,1).
QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// Shifts only the HSL lightness of PageMark::kColor; hue, saturation and alpha stay. The colour's
// lightness is about 0.63, so a delta of 0.1 gives about 0.73 and -0.1 about 0.53. The clamp keeps
// a larger delta within the range fromHslF accepts.
QColor shaded(double delta) {
  const QColor hsl = QColor::fromRgba(PageMark::kColor).toHsl();
  return QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), std::clamp(hsl.lightnessF() + delta, 0.0, 1.0),
                          hsl.alphaF())
      .toRgb();
}

// The tile with its shadow, at a fixed 92 + 2 × 40 = 172 pixels a side. A widget cannot paint
// outside its own rect, so the room has to belong to this widget.
class PageTile : public QWidget {
 public:
  explicit PageTile(QWidget* parent) : QWidget(parent) {
    const int room = PageMark::kShadowRoom;
    setFixedSize(PageMark::kTile + 2 * room, PageMark::kTile + 2 * room);
  }
  QSize sizeHint() const override {
    return {PageMark::kTile + 2 * PageMark::kShadowRoom, PageMark::kTile + 2 * PageMark::kShadowRoom};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Centred, the tile starts at (172 - 92) / 2 = 40, which leaves the shadow room equal on all
    // four sides.
    const QRectF tile((width() - PageMark::kTile) / 2.0, (height() - PageMark::kTile) / 2.0, PageMark::kTile,
                      PageMark::kTile);
    QPainterPath path;
    path.addRoundedRect(tile, PageMark::kRadius, PageMark::kRadius);
    QColor shadow = QColor::fromRgba(PageMark::kColor);
    shadow.setAlphaF(PageMark::kShadowOpacity);
    // The shadow is painted first, so that the gradient covers whatever part of it lies under the
    // tile.
    blur::shadow(p, path, shadow, QPointF(0, PageMark::kShadowDy), PageMark::kShadowBlur);
    QLinearGradient g(tile.topLeft(), tile.bottomRight());
    g.setColorAt(0, PageMark::lighter());
    g.setColorAt(1, PageMark::darker());
    p.fillPath(path, g);
    icons::paint(p, tile, QStringLiteral("folder"), PageMark::kIcon, Qt::white);
  }
};

}  // namespace

// A virtual call in a constructor reaches this class's own sizeHint, which needs _size, already
// set by the initialiser list.
LogoMark::LogoMark(double size, QWidget* parent) : QWidget(parent), _size(size) {
  setFixedSize(sizeHint());
}

QSize LogoMark::sizeHint() const {
  // Rounded up so that a fractional size is not cut off: 20.5 takes a 21 pixel widget, while
  // paintEvent still draws at 20.5.
  const int s = int(std::ceil(_size));
  return {s, s};
}

void LogoMark::paintEvent(QPaintEvent*) {
  // Loaded at the first paint and then shared by all logo marks, whatever their size; drawImage
  // scales it to the box each time.
  static const QImage logo(QStringLiteral(":/assets/logo.png"));
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box(0, 0, _size, _size);
  QPainterPath clip;
  // The corner radius grows with the mark: at size 100 it is 23. The clip must be set before the
  // image is drawn, as it is what rounds the corners.
  clip.addRoundedRect(box, kCorner * _size, kCorner * _size);
  p.setClipPath(clip);
  p.drawImage(box, logo);
}

PageMark::PageMark(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Created without a parent and handed to the AppearIn wrapper, which is what the layout holds;
  // _tile stays as the pointer that tile() returns.
  _tile = new PageTile(nullptr);
  layout->addWidget(new AppearIn(_tile, true, Qt::AlignCenter, this), 0, Qt::AlignHCenter);
}

QColor PageMark::lighter() {
  return shaded(kShade);
}

QColor PageMark::darker() {
  return shaded(-kShade);
}

AdminCrown::AdminCrown(double size, QWidget* parent) : QWidget(parent), _size(size) {
  setToolTip(i18n::tr(QStringLiteral("Server administrator")));
  setFixedSize(sizeHint());
}

QSize AdminCrown::sizeHint() const {
  const int s = int(std::ceil(_size));
  // The gap is part of the widget, to the left of the icon: the default size 15 gives 20 × 15, and
  // paintEvent starts the crown at x = 5.
  return {kGap + s, s};
}

void AdminCrown::paintEvent(QPaintEvent*) {
  QPainter p(this);
  icons::paint(p, QRectF(kGap, 0, _size, _size), QStringLiteral("crown"), _size, QColor::fromRgba(kColor));
}

QString TermsNote::termsUrl() {
  return QStringLiteral(LK_TERMS_URL);
}

TermsNote::TermsNote(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _label = new QLabel(this);
  _label->setWordWrap(true);
  _label->setAlignment(Qt::AlignHCenter);
  _label->setTextFormat(Qt::RichText);
  // Lets clicks on the text pass through to the note, whose own mouse handlers then cover the
  // whole area.
  _label->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont f = _label->font();
  f.setPixelSize(kTextSize);
  _label->setFont(f);
  layout->addWidget(_label);
  setCursor(Qt::PointingHandCursor);
  refresh();
}

void TermsNote::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange) refresh();
  QWidget::changeEvent(e);
}

void TermsNote::refresh() {
  const Theme& theme = ChatTheme::of(this);
  const QString lead = i18n::tr(QStringLiteral("By creating an account you agree to the"));
  const QString terms = i18n::tr(QStringLiteral("Terms of Use"));
  const QString rules =
      i18n::tr(QStringLiteral("Abusive or objectionable content is not tolerated: the administrator of the "
                              "server removes it and closes the "
                              "accounts that post it."));
  // All six values go in with one arg call, so a percent sign inside a translation is not taken
  // for a placeholder. The texts are escaped, so characters such as < show as written. The line
  // height 1.4 becomes 140%.
  _label->setText(QStringLiteral("<div style=\"line-height:%1%; color:%2\">%3 <span style=\"color:%4; "
                                 "font-weight:600\">%5</span>. %6</div>")
                      .arg(QString::number(int(kLineHeight * 100)),
                           css(QColor::fromRgba(theme.scheme.onSurfaceVariant)), lead.toHtmlEscaped(),
                           css(QColor::fromRgba(theme.scheme.primary)), terms.toHtmlEscaped(),
                           rules.toHtmlEscaped()));
}

// The same wording as refresh shows, without markup. The strings are written out in both places,
// so a change of wording has to be made in both.
QString TermsNote::text() const {
  return i18n::tr(QStringLiteral("By creating an account you agree to the")) + QLatin1Char(' ') +
         i18n::tr(QStringLiteral("Terms of Use")) + QStringLiteral(". ") +
         i18n::tr(QStringLiteral(
             "Abusive or objectionable content is not tolerated: the administrator of the server "
             "removes it and closes the accounts that post it."));
}

// QWidget's own handler would ignore the press and let it go on to the parent. Keeping it here
// makes this widget receive the matching release.
void TermsNote::mousePressEvent(QMouseEvent* e) {
  e->accept();
}

void TermsNote::mouseReleaseEvent(QMouseEvent* e) {
  // The page opens on release, and only inside the note, so dragging off before letting go cancels
  // the click.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
    QDesktopServices::openUrl(QUrl(termsUrl()));
  }
}

QString AboutCredit::rightsNotice() {
  return QStringLiteral(LK_RIGHTS_NOTICE);
}

QString AboutCredit::developer() {
  return QStringLiteral(LK_DEVELOPER);
}

AboutCredit::AboutCredit(const QString& version, QWidget* parent) : QWidget(parent), _version(version) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (int i = 0; i < 3; ++i) {
    auto* l = new QLabel(this);
    l->setAlignment(Qt::AlignHCenter);
    l->setWordWrap(true);
    l->setTextFormat(Qt::RichText);
    QFont f = l->font();
    f.setPixelSize(kCreditSize);
    l->setFont(f);
    layout->addWidget(l);
    _lines.append(l);
  }
  // Has to follow the loop, because refresh indexes the three labels in _lines.
  refresh();
}

void AboutCredit::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange) refresh();
  QWidget::changeEvent(e);
}

void AboutCredit::refresh() {
  const QString color = css(QColor::fromRgba(ChatTheme::of(this).scheme.onSurfaceVariant));
  // In the order of the labels from top to bottom. Index 0, the version, is set in weight 600
  // below and the others in 400.
  const QString texts[3] = {_version, rightsNotice(),
                            i18n::tr(QStringLiteral("Developer")) + QStringLiteral(": ") + developer()};
  for (int i = 0; i < 3; ++i) {
    _lines[i]->setText(QStringLiteral("<div style=\"line-height:%1%; color:%2; font-weight:%3\">%4</div>")
                           .arg(QString::number(int(kCreditLine * 100)), color,
                                QString::number(i == 0 ? 600 : 400), texts[i].toHtmlEscaped()));
  }
}

}  // namespace lk
