/*
 * Turns text into QR images and builds the page that presents a user's code on a white card.
 * encode gets the grid of modules from the engines library, draw paints it onto a square image,
 * and QrView caches that image for its screen. QrCodePage puts a QrView and two labels on the
 * card, and _png renders the card for both saving and sharing. Sharing goes to the installed
 * ShareSheet or, without one, to the clipboard.
 */
#include "communities/qr.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include "base/engines.h"
#include "base/errors.h"
#include "base/host.h"
#include "base/i18n.h"
#include "base/secrets.h"
#include "core/state.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/navigator.h"
#include "kit/rounded_fill.h"
#include "kit/widgets.h"

namespace lk {

namespace qr {

namespace {

// The least white margin, in modules, that draw reserves on each side when it works out the module
// size.
constexpr int kQuietModules = 2;
constexpr int kCardRadius = 28;
constexpr int kCardPad = 30;
constexpr int kLoginSize = 20;
constexpr int kAddressSize = 14;
constexpr int kPillHeight = 44;
constexpr int kPillPad = 18;
constexpr int kEdge = 20;
constexpr int kIconSize = 20;
const QColor kPageBackground = QColor::fromRgba(0xFF0E0F13);
const QColor kCardColor = QColor::fromRgba(0xFFFFFFFF);
const QColor kLoginColor = QColor::fromRgba(0xFF111318);
const QColor kAddressColor = QColor::fromRgba(0xFF8A8F98);
// Alpha 0x2E is 46 of 255, so the pills are white at about 18 percent.
const QColor kPillFill = QColor::fromRgba(0x2EFFFFFF);
const QColor kPillText = QColor::fromRgba(0xFFFFFFFF);
const QString kCacheFolder = QStringLiteral("lk-share");

// The encoder takes the level as a number from 0 to 3. A value outside the enum falls through to
// 1, the same as M.
int levelOf(Level l) {
  switch (l) {
    case Level::L:
      return 0;
    case Level::M:
      return 1;
    case Level::Q:
      return 2;
    case Level::H:
      return 3;
  }
  return 1;
}

// The fallback sheet: it copies instead of sharing. The image and the text go into one clipboard
// entry, so the program pasted into can take whichever it supports; if the file does not load, the
// text goes alone.
class ClipboardShare : public ShareSheet {
 public:
  void share(QWidget* context, const QString& file, const QString&, const QString& text,
             const QRect&) override {
    auto* data = new QMimeData;
    QImage image;
    if (image.load(file)) data->setImageData(image);
    data->setText(text);
    // The clipboard takes ownership of the data, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(data);
    widgets::toast(context, i18n::tr(QStringLiteral("Copied")));
  }
};

// Returns a reference to the one static pointer, so the same function serves for reading and for
// replacing it. Null means no sheet is installed.
ShareSheet*& installedSheet() {
  static ShareSheet* sheet = nullptr;
  return sheet;
}

// The radius is half the height, 44 / 2 = 22, which rounds the ends fully. Hovering raises the
// fill's alpha by a factor of 1.6, from about 0.18 to 0.29.
QPushButton* pill(const QString& icon, const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setIcon(QIcon(icons::tinted(icon, kIconSize, kPillText, parent->devicePixelRatioF())));
  b->setIconSize(QSize(kIconSize, kIconSize));
  b->setFixedHeight(qr::kPillHeight);
  b->setStyleSheet(
      QStringLiteral("QPushButton { background: rgba(255,255,255,%1); color: white; border: none; "
                     "border-radius: %2px; padding: 0px %3px; font-size: 15px; font-weight: 600; }"
                     "QPushButton:hover { background: rgba(255,255,255,%4); }")
          .arg(kPillFill.alphaF())
          .arg(qr::kPillHeight / 2)
          .arg(kPillPad)
          .arg(kPillFill.alphaF() * 1.6));
  return b;
}

}  // namespace

// Leaves the same characters unescaped as JavaScript's encodeURIComponent; "@a b" becomes
// "%40a%20b".
QString encodeComponent(const QString& text) {
  return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!~*'()")));
}

// Both values are encoded, so an "&" or "=" inside an address cannot split the query. Without an
// account the server parameter is present but empty.
QString qrLink(AppState& app, const User& user) {
  const QString server = app.account ? app.account->server : QString();
  return QStringLiteral("larkspur://chat?user=") + encodeComponent(user.address) +
         QStringLiteral("&server=") + encodeComponent(server);
}

Modules encode(const QString& text, Level level) {
  // The encoder lives in the engines library; without it nothing fits.
  static auto* encoder = engines::function<engines::QrEncode>("lk_qr_encode");
  // A width of 0 means there is no code, which draw checks before it divides up the space.
  Modules m;
  if (!encoder) return m;
  m.width = encoder(text.toUtf8(), levelOf(level), &m.dark);
  return m;
}

// The size is in image pixels, and modules are whole pixels so that their edges stay sharp. With
// size 248 and 29 modules there are 29 + 4 = 33 cells, so a module is 248 / 33 = 7 pixels and the
// code 203; the offset is (248 - 203) / 2 = 22. Pixels lost to rounding widen the margin.
QImage draw(const QString& text, Level level, int size, const QImage& logoImage) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  const Modules m = encode(text, level);
  // With no code to draw, the caller still gets a plain white square of the requested size.
  if (m.width == 0) return image;
  const int cells = m.width + 2 * kQuietModules;
  const int module = std::max(1, size / cells);
  const int offset = (size - module * m.width) / 2;
  QPainter p(&image);
  for (int y = 0; y < m.width; ++y) {
    for (int x = 0; x < m.width; ++x) {
      if (m.at(x, y)) p.fillRect(offset + x * module, offset + y * module, module, module, Qt::black);
    }
  }
  if (!logoImage.isNull()) {
    // Multiplying before dividing matters: in whole numbers, a logo size smaller than the code
    // size would otherwise divide to 0. The logo covers modules in the centre, so the code relies
    // on error correction to stay readable; the page uses level H for this.
    const int side = size * kLogoSize / kCodeSize;
    const QRect box((size - side) / 2, (size - side) / 2, side, side);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(box, logoImage);
  }
  return image;
}

// Loaded once and then shared. If the resource cannot be read the image is null, and draw leaves
// the logo out.
QImage logo() {
  static const QImage image(QStringLiteral(":/assets/logo.png"));
  return image;
}

QString fileName(const QString& login) {
  return models::safeFileName(QStringLiteral("larkspur-") + login + QStringLiteral(".png"),
                              QStringLiteral("larkspur.png"));
}

ShareSheet& shareSheet() {
  static ClipboardShare clipboard;
  return installedSheet() ? *installedSheet() : clipboard;
}

// The pointer is kept but not owned, so the sheet must outlive its use here. Passing null brings
// the clipboard fallback back.
void installShareSheet(ShareSheet* sheet) {
  installedSheet() = sheet;
}

QCoro::Task<> showQrPage(QWidget* context, AppState& app, std::optional<User> user) {
  // Without a given user the page shows the signed-in one; if there is none either, or no
  // navigator around the context, nothing opens.
  if (!user) user = app.me();
  if (!user) co_return;
  Navigator* nav = Navigator::of(context);
  if (!nav) co_return;
  AppState* state = &app;
  const User shown = *user;
  // The builder captures the user by value and the state as a pointer, so it does not depend on
  // this coroutine's locals, but the AppState must outlive the page.
  const Route route = widgets::macRoute([state, shown] { return new QrCodePage(*state, shown); }, true);
  co_await nav->push(route);
}

}  // namespace qr

// ---- QrView

QrView::QrView(QString text, qr::Level level, int size, bool withLogo, QWidget* parent)
    : QWidget(parent), _text(std::move(text)), _level(level), _size(size), _withLogo(withLogo) {
  setFixedSize(size, size);
}

// Setting the same text again keeps the cached image; a new text drops it, and the next paint
// draws the code afresh.
void QrView::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  _cache = QImage();
  update();
}

void QrView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const qreal dpr = p.device()->devicePixelRatioF();
  // The cache is made in device pixels: a size of 248 at a ratio of 1.5 gives 372. Moving to a
  // screen with another ratio changes this number and forces a redraw, which keeps the modules
  // sharp.
  const int pixels = int(std::lround(_size * dpr));
  if (_cache.isNull() || _cache.width() != pixels) {
    _cache = qr::draw(_text, _level, pixels, _withLogo ? qr::logo() : QImage());
    // Tagging the image with the ratio makes it cover the logical size when drawn; without it, the
    // 372 pixels would overrun a 248-wide widget.
    _cache.setDevicePixelRatio(dpr);
  }
  p.drawImage(QPointF(0, 0), _cache);
}

// ---- QrCodePage

QrCodePage::QrCodePage(AppState& app, User user, QWidget* parent)
    : QWidget(parent), _app(app), _user(std::move(user)) {
  setObjectName(QStringLiteral("qrPage"));
  // The white card: rounded, drawn by itself so that its rendering is the export.
  _card = new RoundedFill(qr::kCardRadius, qr::kCardColor, this);
  _card->setObjectName(QStringLiteral("qrCard"));
  _card->setFixedWidth(qr::kCardWidth);
  auto* column = new QVBoxLayout(_card);
  column->setContentsMargins(qr::kCardPad, qr::kCardPad, qr::kCardPad, qr::kCardPad - 4);
  column->setSpacing(6);
  _code = new QrView(qr::qrLink(app, _user), qr::Level::H, qr::kCodeSize, true, _card);
  _code->setObjectName(QStringLiteral("qrCode"));
  column->addWidget(_code, 0, Qt::AlignHCenter);
  column->addSpacing(12);

  const int textWidth = qr::kCardWidth - 2 * qr::kCardPad;
  auto* login = new QLabel(_card);
  login->setObjectName(QStringLiteral("qrLogin"));
  QFont lf = login->font();
  lf.setPixelSize(qr::kLoginSize);
  lf.setBold(true);
  login->setFont(lf);
  login->setAlignment(Qt::AlignCenter);
  // The text is measured with the label's own font and cut with an ellipsis, so a long login
  // cannot outgrow the card. Capitals are for display; the link in the code uses the address.
  login->setText(
      QFontMetrics(lf).elidedText(QStringLiteral("@") + _user.login.toUpper(), Qt::ElideRight, textWidth));
  login->setStyleSheet(QStringLiteral("color: #111318;"));
  column->addWidget(login);

  auto* address = new QLabel(_card);
  address->setObjectName(QStringLiteral("qrAddress"));
  QFont af = address->font();
  af.setPixelSize(qr::kAddressSize);
  address->setFont(af);
  address->setAlignment(Qt::AlignCenter);
  address->setText(QFontMetrics(af).elidedText(_user.address, Qt::ElideRight, textWidth));
  address->setStyleSheet(QStringLiteral("color: #8A8F98;"));
  column->addWidget(address);

  _close = qr::pill(QStringLiteral("close"), QString(), this);
  _close->setObjectName(QStringLiteral("qrClose"));
  _close->setFixedWidth(qr::kPillHeight);
  // The added rule comes later with the same selector, so it overrides the side padding, which
  // would leave the icon too little room in a 44-pixel button.
  _close->setStyleSheet(_close->styleSheet() + QStringLiteral("QPushButton { padding: 0px; }"));
  _close->setToolTip(i18n::tr(QStringLiteral("Close")));
  _shareButton = qr::pill(QStringLiteral("share"), i18n::tr(QStringLiteral("Share")), this);
  _shareButton->setObjectName(QStringLiteral("qrShare"));
  _saveButton = qr::pill(QStringLiteral("download"), i18n::tr(QStringLiteral("Save")), this);
  _saveButton->setObjectName(QStringLiteral("qrSave"));

  connect(_close, &QPushButton::clicked, this, [this] {
    // Popping is allowed just while this page is on top; otherwise a late click would close some
    // other page.
    if (Navigator* nav = Navigator::of(this); nav && nav->top() == this) nav->pop();
  });
  widgets::closeOnEscape(this, [this] {
    // Escape goes through the button, so it meets the same check as a click.
    if (_close->isVisible()) _close->click();
  });
  // The close button's position depends on the window controls, which can change without a resize.
  connect(&host::windowControls(), &ObservableDouble::changed, this, [this] { _place(); });
  connect(_saveButton, &QPushButton::clicked, this, [this] { _save(); });
  connect(_shareButton, &QPushButton::clicked, this, [this] { _share(); });
}

void QrCodePage::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), qr::kPageBackground);
}

void QrCodePage::resizeEvent(QResizeEvent*) {
  _place();
}

// Positions are set by hand, as the page itself has no layout. The card is centred: in a page 700
// high, a card of 400 starts at 150. The lower pills sit at 700 - 20 - 44 = 636.
void QrCodePage::_place() {
  _card->adjustSize();
  const QSize c = _card->sizeHint().expandedTo(QSize(qr::kCardWidth, 0));
  _card->setGeometry((width() - qr::kCardWidth) / 2, (height() - c.height()) / 2, qr::kCardWidth, c.height());
  const int top = kTitleInset;
  _close->move(qr::kEdge + WindowCorner::insetFor(this), top);
  _shareButton->adjustSize();
  _saveButton->adjustSize();
  const int bottom = height() - qr::kEdge - qr::kPillHeight;
  _shareButton->move(qr::kEdge, bottom);
  _saveButton->move(width() - qr::kEdge - _saveButton->width(), bottom);
}

// Gives nothing when the card has no size yet or PNG encoding fails; callers must handle both.
std::optional<QByteArray> QrCodePage::_png() const {
  if (!_card || _card->width() <= 0 || _card->height() <= 0) return std::nullopt;
  QImage image(_card->size() * qr::kExportScale, QImage::Format_ARGB32_Premultiplied);
  // With the ratio set, the card paints in its usual coordinates and fills the enlarged image, so
  // text and code gain real detail instead of being stretched.
  image.setDevicePixelRatio(qr::kExportScale);
  image.fill(Qt::transparent);
  // DrawChildren without the window background keeps the transparent fill visible outside the
  // rounded corners.
  _card->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return std::nullopt;
  return bytes;
}

void QrCodePage::_save() {
  const std::optional<QByteArray> png = _png();
  if (!png) return;
  try {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Documents is the second choice when the platform names no download folder. mkpath creates
    // missing folders and also succeeds when the folder exists.
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder)) throw std::runtime_error("no folder to save in");
    const QString path = QDir(folder).filePath(qr::fileName(_user.login));
    // QSaveFile writes to a temporary file and replaces the target at commit, so a failed save
    // leaves an earlier image of the same name intact. A successful one replaces it.
    QSaveFile file(path);
    // The steps run in order and stop at the first failure; a short write counts as one too. The
    // message then reaches the user as a toast.
    if (!file.open(QIODevice::WriteOnly) || file.write(*png) != png->size() || !file.commit())
      throw std::runtime_error(file.errorString().toStdString());
    widgets::toast(this, i18n::tr(QStringLiteral("Saved to")) + QLatin1Char(' ') + path);
  } catch (const std::exception& e) {
    widgets::toast(this, errorText(e));
  }
}

void QrCodePage::_share() {
  const QString text = _user.displayName + QStringLiteral(" · ") + _user.address;
  const std::optional<QByteArray> png = _png();
  // Without an image the address alone is copied, so the button still has a use.
  if (!png) {
    QGuiApplication::clipboard()->setText(_user.address);
    widgets::toast(this, i18n::tr(QStringLiteral("Copied")));
    return;
  }
  try {
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/') + qr::kCacheFolder;
    if (!makePrivateFolder(folder)) throw std::runtime_error("no folder to share from");
    const QString path = QDir(folder).filePath(qr::fileName(_user.login));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(*png) != png->size() || !file.commit())
      throw std::runtime_error(file.errorString().toStdString());
    // Narrows access to the owner. It has to follow the commit, because the file gets its final
    // name there.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    // The file stays in the cache folder after sharing, and the next share for the same login
    // writes over it.
    qr::shareSheet().share(this, path, QStringLiteral("image/png"), text, rect());
  } catch (const std::exception& e) {
    widgets::toast(this, errorText(e));
  }
}

}  // namespace lk
