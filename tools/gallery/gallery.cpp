/*
 * Builds a fixed-width page of cards that shows the kit's widgets in the light or the dark theme.
 * build() sets up a theme controller for the page, then passes one Theme to the section functions,
 * and each returns a card that build() places in a grid. Pictures come from the given MediaSource;
 * SampleMedia answers by file id, so its ids and those in picturesSection() have to agree. The
 * swipe rows are gathered on the way and moved from a queued call, after the page is laid out. The
 * buttons of the last section start detached coroutines that show a sheet, menu or dialog and
 * report the answer.
 */
#include "gallery/gallery.h"

#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <zlib.h>

#include "base/errors.h"
#include "kit/avatar.h"
#include "kit/completer.h"
#include "kit/dialogs.h"
#include "kit/file_image.h"
#include "kit/glass.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/marks.h"
#include "kit/menu.h"
#include "kit/motion_views.h"
#include "kit/sheet.h"
#include "kit/skeleton.h"
#include "kit/still_shown.h"
#include "kit/swipe.h"
#include "kit/widgets.h"
#include "stickers/tgs_view.h"

namespace lk::gallery {

namespace {

constexpr int kGap = 16;
constexpr int kCardRadius = 18;

// Red, green and blue go in as 0 to 255 but alpha as a fraction, so opaque red becomes
// rgba(255,0,0,1).
QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// Size is in pixels and weight is the number QFont::Weight uses, 400 for normal and 700 for bold.
// The style sheet sets colour and background alone, so the font set before it stays in force.
QLabel* text(const QString& s, int px, int weight, QWidget* parent, const QColor& color) {
  auto* l = new QLabel(s, parent);
  QFont f = l->font();
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  l->setFont(f);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
  return l;
}

// A titled card of the page.
class Card : public QWidget {
 public:
  // Takes no parent: the section functions set one right after construction. Sections fill body,
  // which sits between the title and a stretch.
  Card(const QString& title, const Theme& theme) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 14, 18, 18);
    column->setSpacing(12);
    column->addWidget(text(title.toUpper(), 12, 700, this, theme.text.subtle));
    body = new QVBoxLayout;
    body->setSpacing(10);
    column->addLayout(body);
    // The stretch takes the spare height when the grid makes the card taller than its content, so
    // the content stays at the top.
    column->addStretch(1);
    _fill = theme.chat.surface;
    _border = theme.chat.border;
  }
  QVBoxLayout* body;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // A pen one pixel wide runs along the middle of its path. The inset of half a pixel puts the
    // border on whole pixels and keeps it from being cut off at the widget's edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
    p.fillPath(path, _fill);
    p.setPen(QPen(_border, 1));
    p.drawPath(path);
  }

 private:
  QColor _fill;
  QColor _border;
};

// A busy backdrop for the glass: a wallpaper gradient with bubbles of text.
class Backdrop : public QWidget {
 public:
  // The theme is copied because painting happens long after the caller's reference may have gone.
  explicit Backdrop(const Theme& theme) : _theme(theme) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, _theme.chat.wallBase);
    g.setColorAt(1, _theme.chat.background);
    p.fillRect(rect(), g);
    const QColor blobs[] = {QColor::fromRgba(0xFFEC4899), QColor::fromRgba(0xFF10B981),
                            QColor::fromRgba(0xFFF59E0B), QColor::fromRgba(0xFF5286EF)};
    for (int i = 0; i < 4; ++i) {
      p.setPen(Qt::NoPen);
      p.setBrush(blobs[i]);
      // The four circles stand 150 apart and alternate in height: centres at x = 60, 210, 360, 510
      // and y = 40, 100, 40, 100.
      p.drawEllipse(QPointF(60 + i * 150, 40 + (i % 2) * 60), 34, 34);
    }
    QFont f = font();
    f.setPixelSize(14);
    p.setFont(f);
    for (int i = 0; i < 7; ++i) {
      // Rows 1 and 4 count as one's own and go to the right. There a bubble starts at width - 300
      // and is 284 wide, leaving the same 16 pixels at its side as the others have on the left.
      const bool mine = i % 3 == 1;
      const QRectF bubble(mine ? width() - 300 : 16, 70 + i * 46, 284, 36);
      QPainterPath path;
      path.addRoundedRect(bubble, 16, 16);
      p.fillPath(path, mine ? _theme.chat.mine : _theme.chat.theirs);
      p.setPen(mine ? _theme.chat.onMine : _theme.chat.onTheirs);
      p.drawText(bubble.adjusted(14, 0, -14, 0), Qt::AlignVCenter,
                 QStringLiteral("Message number %1 under the glass").arg(i + 1));
    }
  }

 private:
  Theme _theme;
};

// A chat-list-like row for the swipe demo.
class ChatRow : public QWidget {
 public:
  ChatRow(MediaSource* media, const QString& name, const QString& preview, const Theme& theme) {
    // The row fills its own background, so what lies behind it stays covered until it is dragged
    // aside.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, theme.chat.surface);
    setPalette(pal);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 9, 16, 9);
    row->setSpacing(12);
    row->addWidget(new Avatar(media, name, 7, std::nullopt, 54, true, false, this));
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(text(name, 15, 600, this, QColor::fromRgba(theme.scheme.onSurface)));
    column->addWidget(text(preview, 14, 400, this, theme.text.subtle));
    row->addLayout(column, 1);
  }
};

// Stands in for a server, with an outcome fixed by file id. cachedFile() draws a picture for 1,
// stays pending for 10 and fails for the rest; fileBytes() answers 2 with an animation. Avatar
// pictures fail for every id.
class SampleMedia : public MediaSource {
 public:
  QString server() const override { return QStringLiteral("gallery"); }
  QString fileUrl(qint64) const override { return {}; }
  QCoro::Task<QByteArray> picture(qint64) override {
    throw ApiException(404, QStringLiteral("download failed"));
    // Not reached, but needed: a co_return is what makes this a coroutine. Without it the
    // exception would leave the call itself and not wait in the task until someone awaits it.
    co_return QByteArray();
  }
  QCoro::Task<QByteArray> fileBytes(FileRef file) override {
    if (file.id == 2) co_return sampleLottie(true);
    throw ApiException(404, QStringLiteral("download failed"));
  }
  QCoro::Task<QString> cachedFile(FileRef file) override {
    if (file.id == 10) {
      // Nothing in this class completes _never, so the caller stays suspended here and its view
      // keeps showing the loading state.
      co_await _never.wait();
      co_return QString();
    }
    if (file.id != 1) throw ApiException(404, QStringLiteral("download failed"));
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/gallery-picture.png");
    // Drawn once and then reused from the cache folder, across runs too. After a change to the
    // drawing below, delete the old gallery-picture.png or the change will not show.
    if (!QFile::exists(path)) {
      QImage img(640, 400, QImage::Format_ARGB32_Premultiplied);
      QPainter p(&img);
      p.setRenderHint(QPainter::Antialiasing);
      QLinearGradient sky(0, 0, 0, 400);
      sky.setColorAt(0, QColor::fromRgba(0xFF5286EF));
      sky.setColorAt(1, QColor::fromRgba(0xFFFBBF24));
      // A QImage made from a size and format starts with undefined pixels, so the sky has to cover
      // all of it.
      p.fillRect(img.rect(), sky);
      p.setBrush(QColor::fromRgba(0xFFFFF3C4));
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(470, 150), 56, 56);
      p.setBrush(QColor::fromRgba(0xFF10B981));
      QPainterPath hills;
      // The outline starts in the lower left corner, rises along the curve to the right edge and
      // drops to the lower right; filling closes it along the bottom.
      hills.moveTo(0, 400);
      hills.cubicTo(160, 230, 300, 380, 640, 260);
      hills.lineTo(640, 400);
      p.drawPath(hills);
      // The painter is ended before saving, so that the image is no longer being painted on when
      // it is read.
      p.end();
      img.save(path);
    }
    co_return path;
  }

 private:
  Completer<bool> _never;
};

// The glass demo: panels floating over a busy backdrop, placed at each resize.
class GlassStage : public QWidget {
 public:
  explicit GlassStage(const Theme& theme) {
    setFixedHeight(330);
    // Made first so that it lies at the bottom: sibling widgets stack in the order they are added
    // to their parent.
    _back = new Backdrop(theme);
    _back->setParent(this);
    const QColor on = QColor::fromRgba(theme.scheme.onSurface);
    auto* headerContent = new QWidget;
    auto* hl = new QHBoxLayout(headerContent);
    hl->setContentsMargins(10, 0, 16, 0);
    hl->addWidget(new LkIcon(QStringLiteral("back"), 22, on));
    hl->addWidget(text(QStringLiteral("Glass header"), 17, 700, headerContent, on));
    hl->addStretch(1);
    _header = new Glass(headerContent, Glass::Options{Radii(18), std::nullopt, std::nullopt, 52, true}, this);
    _pill = Glass::capsule(new LkIcon(QStringLiteral("video"), 22, on), 44, {QMargins(11, 0, 11, 0)}, this);
    _pill2 = Glass::capsule(new LkIcon(QStringLiteral("calls"), 22, on), 44, {QMargins(11, 0, 11, 0)}, this);

    // Made before the composer, so that the composer floats above the fading edge.
    _edge = new ScrollEdge(64, theme.scaffold, this);
    auto* composerContent = new QWidget;
    auto* cl = new QHBoxLayout(composerContent);
    cl->setContentsMargins(14, 0, 14, 0);
    cl->setSpacing(10);
    cl->addWidget(new LkIcon(QStringLiteral("attach"), 22, on));
    cl->addWidget(text(QStringLiteral("Message"), 15, 400, composerContent, theme.text.subtle), 1);
    cl->addWidget(new LkIcon(QStringLiteral("mic"), 22, on));
    _composer = Glass::capsule(composerContent, 48, {}, this);

    _hcScope = new QWidget(this);
    // High contrast is set on a wrapper that holds just the one capsule, so the other panels on
    // the stage keep the normal look beside it.
    glass::setHighContrast(_hcScope, true);
    auto* hcContent = new QWidget;
    auto* hcl = new QHBoxLayout(hcContent);
    hcl->setContentsMargins(14, 0, 14, 0);
    hcl->addWidget(text(QStringLiteral("High contrast"), 14, 600, hcContent, on));
    _hc = Glass::capsule(hcContent, 44, {}, _hcScope);
    _hc->move(0, 0);
    _hc->setFixedWidth(150);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // There is no layout, so the panels get their places here. With a width of 600 the header
    // spans 12 to 480, the capsules 490 to 534 and 544 to 588: gaps of 10 and a margin of 12. A
    // change to one width has to be carried into its neighbours.
    const int w = width();
    _back->setGeometry(rect());
    _header->setGeometry(12, 12, w - 24 - 2 * 54, 52);
    _pill->setGeometry(w - 12 - 44 - 54, 16, 44, 44);
    _pill2->setGeometry(w - 12 - 44, 16, 44, 44);
    _edge->setGeometry(0, height() - 64, w, 64);
    // At a width of 600 this spans 12 to 426, and the high contrast wrapper takes 438 to 588. Both
    // end 12 pixels above the bottom.
    _composer->setGeometry(12, height() - 12 - 48, w - 24 - 162, 48);
    _hcScope->setGeometry(w - 12 - 150, height() - 12 - 46, 150, 46);
  }

 private:
  Backdrop* _back;
  Glass* _header;
  Glass* _pill;
  Glass* _pill2;
  ScrollEdge* _edge;
  Glass* _composer;
  QWidget* _hcScope;
  Glass* _hc;
};

QWidget* glassSection(const Theme& theme, QWidget* parent) {
  auto* card = new Card(QStringLiteral("Glass, capsule and scroll edge"), theme);
  card->setParent(parent);
  card->body->addWidget(new GlassStage(theme));
  return card;
}

QWidget* avatarSection(const Theme& theme, MediaSource* media, QWidget* parent) {
  auto* card = new Card(QStringLiteral("Avatars"), theme);
  card->setParent(parent);
  auto* row = new QHBoxLayout;
  row->setSpacing(14);
  struct Sample {
    QString name;
    std::optional<qint64> picture;
    bool online;
    bool saved;
  };
  // Names that try the initials: two and three words, Cyrillic, one lower-case word, a lone emoji,
  // a family emoji joined from several code points, and blanks alone. The last sample is the
  // saved-messages avatar, with a picture id that SampleMedia fails.
  const QList<Sample> samples = {
      {QStringLiteral("Anna Maria Smith"), std::nullopt, true, false},
      {QStringLiteral("Борис Петров"), std::nullopt, false, false},
      {QStringLiteral("abc"), std::nullopt, false, false},
      {QStringLiteral("😀"), std::nullopt, true, false},
      {QStringLiteral("👨‍👩‍👧‍👦 Family"), std::nullopt, false, false},
      {QStringLiteral("   "), std::nullopt, false, false},
      {QStringLiteral("Saved Messages"), 5, false, true},
  };
  int id = 11;
  for (const auto& s : samples) {
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    column->addWidget(new Avatar(media, s.name, id++, s.picture, 56, s.online, s.saved), 0, Qt::AlignHCenter);
    // The initials are printed under each avatar as well, so the text can be compared with what
    // the circle shows.
    column->addWidget(text(widgets::initials(s.name), 12, 400, card, theme.text.subtle), 0, Qt::AlignHCenter);
    row->addLayout(column);
  }
  row->addStretch(1);
  card->body->addLayout(row);
  auto* sizes = new QHBoxLayout;
  sizes->setSpacing(10);
  for (double size : {24.0, 32.0, 44.0, 72.0}) {
    // The last argument is the online mark: the 24 pixel avatar goes without it, the three larger
    // ones have it.
    sizes->addWidget(new Avatar(media, QStringLiteral("Kit Gallery"), 3, std::nullopt, size, size > 30), 0,
                     Qt::AlignBottom);
  }
  sizes->addStretch(1);
  card->body->addLayout(sizes);
  return card;
}

QWidget* rowsSection(const Theme& theme, QWidget* parent) {
  auto* card = new Card(QStringLiteral("Menu and sheet rows"), theme);
  card->setParent(parent);
  // The rows are laid out in a plain widget filled with the menu's colour, so they can be seen on
  // the page without opening a popup. The sheet rows further down get the same treatment with the
  // sheet's background.
  auto* menuCard = new QWidget(card);
  menuCard->setAutoFillBackground(true);
  QPalette pal = menuCard->palette();
  pal.setColor(QPalette::Window, theme.components.menuColor);
  menuCard->setPalette(pal);
  auto* mc = new QVBoxLayout(menuCard);
  mc->setContentsMargins(0, 6, 0, 6);
  mc->setSpacing(0);
  for (MenuRow* r : {widgets::menuRow(menuCard, 1, QStringLiteral("pin"), QStringLiteral("Pin")),
                     widgets::menuRow(menuCard, 2, QStringLiteral("mute"),
                                      QStringLiteral("Mute notifications"), {true, false}),
                     widgets::menuRow(menuCard, 3, QStringLiteral("archive"), QStringLiteral("Delete chat"),
                                      {false, true})}) {
    r->show();
    mc->addWidget(r);
  }
  card->body->addWidget(menuCard);
  auto* sheetCard = new QWidget(card);
  sheetCard->setAutoFillBackground(true);
  QPalette sp = sheetCard->palette();
  sp.setColor(QPalette::Window, theme.components.sheetBackground);
  sheetCard->setPalette(sp);
  auto* sc = new QVBoxLayout(sheetCard);
  sc->setContentsMargins(0, 0, 0, 0);
  sc->setSpacing(0);
  // The callbacks are empty because the rows are here for their looks; a tap has nothing to do.
  for (SheetRow* r :
       {widgets::sheetRow(sheetCard, QStringLiteral("contacts"), QStringLiteral("Share contact"), [] {},
                          {false, QStringLiteral("Send this person to a chat")}),
        widgets::sheetRow(sheetCard, QStringLiteral("folder"), QStringLiteral("Add to folder"), [] {}),
        widgets::sheetRow(sheetCard, QStringLiteral("archive"), QStringLiteral("Clear history"), [] {},
                          {true, std::nullopt})}) {
    r->show();
    sc->addWidget(r);
  }
  card->body->addWidget(sheetCard);
  return card;
}

QWidget* skeletonSection(const Theme& theme, QWidget* parent) {
  auto* card = new Card(QStringLiteral("Loading placeholders"), theme);
  card->setParent(parent);
  card->body->addWidget(new ChatRowsSkeleton(3));
  auto* messages = new MessagesSkeleton;
  // The height is set here so that the placeholder does not depend on how much room the grid has
  // to give.
  messages->setFixedHeight(300);
  card->body->addWidget(messages);
  return card;
}

// Appends each row to the caller's list, which must not be null, in the order of names. build()
// picks the rows by index, so a reordering here changes which one is shown open or dragged.
QWidget* swipeSection(const Theme& theme, MediaSource* media, QWidget* parent, QList<SwipeActions*>* rows) {
  auto* card = new Card(QStringLiteral("Swipe action rows"), theme);
  card->setParent(parent);
  // Two actions at the end and one at the start. build() opens the second row by two button widths
  // to match, so adding an action here calls for a change there.
  const QList<SwipeAction> end = {
      {QStringLiteral("mute"), QStringLiteral("Mute"), QColor::fromRgba(0xFFF59E0B), [] {}},
      {QStringLiteral("archive"), QStringLiteral("Archive"), QColor::fromRgba(0xFF8E8E93), [] {}},
  };
  const QList<SwipeAction> start = {
      {QStringLiteral("pin"), QStringLiteral("Pin"), QColor::fromRgba(0xFF10B981), [] {}},
  };
  const QStringList names = {QStringLiteral("Closed row"), QStringLiteral("Open at the end"),
                             QStringLiteral("Dragged from the start")};
  for (const QString& name : names) {
    auto* r = new SwipeActions(
        new ChatRow(media, name, QStringLiteral("Drag sideways to reveal actions"), theme), start, end, card);
    r->setFixedHeight(72);
    card->body->addWidget(r);
    rows->append(r);
  }
  return card;
}

QWidget* iconSection(const Theme& theme, QWidget* parent) {
  auto* card = new Card(QStringLiteral("Icons"), theme);
  card->setParent(parent);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(4);
  const QStringList names = {
      QStringLiteral("back"),        QStringLiteral("video"),        QStringLiteral("calls"),
      QStringLiteral("round_video"), QStringLiteral("mic"),          QStringLiteral("pin"),
      QStringLiteral("mute"),        QStringLiteral("double_check"), QStringLiteral("contacts"),
      QStringLiteral("chats"),       QStringLiteral("attach"),       QStringLiteral("archive"),
      QStringLiteral("add_call"),    QStringLiteral("folder")};
  const QColor on = QColor::fromRgba(theme.scheme.onSurface);
  for (int i = 0; i < names.size(); ++i) {
    // Each icon with its name under it forms one cell. Fourteen names in rows of seven fill two
    // rows: index 9 lands in row 1, column 2. Icons 0, 4, 8 and 12 take the accent colour, the
    // others the normal ink.
    auto* cell = new QVBoxLayout;
    cell->setSpacing(4);
    cell->addWidget(new LkIcon(names[i], 24, i % 4 == 0 ? theme.chat.accent : on), 0, Qt::AlignHCenter);
    // Too small for the grey: the scheme's darker secondary ink.
    cell->addWidget(text(names[i], 10, 400, card, QColor::fromRgba(theme.scheme.onSurfaceVariant)), 0,
                    Qt::AlignHCenter);
    grid->addLayout(cell, i / 7, i % 7);
  }
  card->body->addLayout(grid);
  return card;
}

QWidget* marksSection(const Theme& theme, QWidget* parent) {
  auto* card = new Card(QStringLiteral("Marks"), theme);
  card->setParent(parent);
  auto* row = new QHBoxLayout;
  row->setSpacing(18);
  row->addWidget(new LogoMark(84), 0, Qt::AlignVCenter);
  row->addWidget(new PageMark, 0, Qt::AlignVCenter);
  // Name and crown have a layout of their own without spacing, so that the crown sits right at the
  // name and not 18 pixels away like the other marks.
  auto* admin = new QHBoxLayout;
  admin->setSpacing(0);
  admin->addWidget(
      text(QStringLiteral("Server admin"), 15, 600, card, QColor::fromRgba(theme.scheme.onSurface)));
  admin->addWidget(new AdminCrown(15));
  row->addLayout(admin);
  row->addStretch(1);
  card->body->addLayout(row);
  auto* terms = new TermsNote(card);
  card->body->addWidget(terms);
  card->body->addWidget(new AboutCredit(QStringLiteral("Larkspur 0.1.0 (1)"), card));
  return card;
}

QWidget* picturesSection(const Theme& theme, MediaSource* media, QWidget* parent) {
  auto* card = new Card(QStringLiteral("Server pictures and stickers"), theme);
  card->setParent(parent);
  auto* row = new QHBoxLayout;
  row->setSpacing(kGap);
  // Four files for four states: 1 loads, 10 stays pending, 3 fails and 2 is an animated sticker.
  // The ids are the ones SampleMedia tells apart.
  FileRef picture;
  picture.id = 1;
  picture.mime = QStringLiteral("image/png");
  auto* done = new FileImageView(media, picture, BoxFit::cover);
  done->setFixedSize(200, 150);
  FileRef pending;
  pending.id = 10;
  pending.mime = QStringLiteral("image/jpeg");
  auto* wait = new FileImageView(media, pending);
  wait->setFixedSize(200, 150);
  FileRef broken;
  broken.id = 3;
  broken.mime = QStringLiteral("image/jpeg");
  auto* fail = new FileImageView(media, broken);
  fail->setFixedSize(120, 150);
  FileRef sticker;
  sticker.id = 2;
  // cachedFile() throws for id 2 and fileBytes() answers it, so this type has to lead the view to
  // the bytes and not to a cached picture.
  sticker.mime = QStringLiteral("application/x-tgsticker");
  auto* tgs = new FileImageView(media, sticker, std::nullopt, {}, false, false);
  tgs->setFixedSize(150, 150);
  // The casts give the braced list a single element type; the loop could not deduce one from mixed
  // pointers.
  for (QWidget* w : {static_cast<QWidget*>(done), static_cast<QWidget*>(wait), static_cast<QWidget*>(fail),
                     static_cast<QWidget*>(tgs)}) {
    row->addWidget(w);
  }
  row->addStretch(1);
  card->body->addLayout(row);
  return card;
}

QPushButton* action(const QString& label, QWidget* parent) {
  auto* b = new QPushButton(label, parent);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QWidget* plumbingSection(const Theme& theme, QWidget* parent) {
  auto* card = new Card(QStringLiteral("Sheets, menus, dialogs, pages, notices"), theme);
  card->setParent(parent);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  auto* sheetButton = action(QStringLiteral("Pick an option"), card);
  // With the card as context, the connection ends when the card is destroyed, so the captured
  // pointer is not used after that.
  QObject::connect(sheetButton, &QPushButton::clicked, card, [card] {
    // The card is passed as a parameter and not captured. A coroutine keeps copies of its
    // parameters, but captures live in the lambda object, which is gone once the first co_await
    // has suspended.
    detached([](QWidget* context) -> QCoro::Task<> {
      QList<std::pair<int, QString>> options = {
          {0, QStringLiteral("System")}, {1, QStringLiteral("Light")}, {2, QStringLiteral("Dark")}};
      const auto chosen = co_await widgets::pickOption<int>(context, 2, options, QStringLiteral("Theme"),
                                                            QStringLiteral("System follows the desktop."));
      // The sheet can stay open for any length of time, so the card is checked again before a
      // toast is shown on it.
      StillShown shown(context);
      // chosen is tested for being there, not for its value: "System" answers 0 and still counts,
      // while a sheet closed without a choice shows no toast.
      if (shown && chosen) widgets::toast(context, QStringLiteral("Picked %1").arg(*chosen));
    }(card));
  });
  auto* menuButton = action(QStringLiteral("Popup menu"), card);
  QObject::connect(menuButton, &QPushButton::clicked, card, [card, menuButton] {
    // The position is the button's lower left corner in global coordinates. It is worked out at
    // the click and copied in, so the coroutine does not need the button afterwards.
    detached([](QWidget* context, QPoint at) -> QCoro::Task<> {
      QList<MenuRow*> rows = {
          widgets::menuRow(context, 1, QStringLiteral("pin"), QStringLiteral("Pin")),
          widgets::menuRow(context, 2, QStringLiteral("archive"), QStringLiteral("Archive"))};
      const auto chosen = co_await menu::popup(context, at, rows);
      if (chosen && StillShown(context))
        widgets::toast(context, QStringLiteral("Menu answered %1").arg(chosen->toInt()));
    }(card, menuButton->mapToGlobal(QPoint(0, menuButton->height()))));
  });
  auto* confirmButton = action(QStringLiteral("Confirm"), card);
  QObject::connect(confirmButton, &QPushButton::clicked, card, [card] {
    detached([](QWidget* context) -> QCoro::Task<> {
      const bool yes = co_await dialogs::confirm(context, QStringLiteral("Delete chat?"),
                                                 QStringLiteral("The history is removed for you."),
                                                 QStringLiteral("Delete"), true);
      // Both answers get a toast, so a refusal can be seen too; just a card that is no longer
      // shown stays silent.
      if (StillShown(context))
        widgets::toast(context, yes ? QStringLiteral("Deleted") : QStringLiteral("Kept"));
    }(card));
  });
  auto* toastButton = action(QStringLiteral("Toast"), card);
  QObject::connect(toastButton, &QPushButton::clicked, card,
                   [card] { widgets::toast(card, QStringLiteral("Link copied to the clipboard")); });
  for (QWidget* w : {static_cast<QWidget*>(sheetButton), static_cast<QWidget*>(menuButton),
                     static_cast<QWidget*>(confirmButton), static_cast<QWidget*>(toastButton)}) {
    row->addWidget(w);
  }
  row->addStretch(1);
  card->body->addLayout(row);
  return card;
}

}  // namespace

// The caller owns the source and has to keep it for as long as the page: the widgets get a raw
// pointer, and the pending picture waits on a member of it.
std::unique_ptr<MediaSource> sampleMedia() {
  return std::make_unique<SampleMedia>();
}

QByteArray sampleLottie(bool gz) {
  // Sixty frames at 30 a second make a loop of two seconds. The layer turns from 0 to 360 degrees
  // while its scale goes 60, 100, 60, so the last frame meets the first without a jump. The dot's
  // group comes before the square's, which puts it on top.
  const QByteArray json =
      R"({"v":"5.5.2","fr":30,"ip":0,"op":60,"w":200,"h":200,"nm":"pulse","ddd":0,"assets":[],
"layers":[{"ddd":0,"ind":1,"ty":4,"nm":"dot","sr":1,"ip":0,"op":60,"st":0,"bm":0,
"ks":{"o":{"a":0,"k":100},"r":{"a":1,"k":[{"t":0,"s":[0],"i":{"x":[0.5],"y":[0.5]},"o":{"x":[0.5],"y":[0.5]}},{"t":60,"s":[360]}]},
"p":{"a":0,"k":[100,100,0]},"a":{"a":0,"k":[0,0,0]},
"s":{"a":1,"k":[{"t":0,"s":[60,60,100],"i":{"x":[0.5],"y":[0.5]},"o":{"x":[0.5],"y":[0.5]}},{"t":30,"s":[100,100,100],"i":{"x":[0.5],"y":[0.5]},"o":{"x":[0.5],"y":[0.5]}},{"t":60,"s":[60,60,100]}]}},
"shapes":[{"ty":"gr","it":[
{"ty":"el","d":1,"p":{"a":0,"k":[0,0]},"s":{"a":0,"k":[54,54]}},
{"ty":"fl","c":{"a":0,"k":[1,0.75,0.2,1]},"o":{"a":0,"k":100},"r":1},
{"ty":"tr","p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},"o":{"a":0,"k":100}}]},
{"ty":"gr","it":[
{"ty":"rc","d":1,"p":{"a":0,"k":[0,0]},"s":{"a":0,"k":[120,120]},"r":{"a":0,"k":30}},
{"ty":"fl","c":{"a":0,"k":[0.36,0.36,0.9,1]},"o":{"a":0,"k":100},"r":1},
{"ty":"tr","p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},"o":{"a":0,"k":100}}]}]}]})";
  if (!gz) return json;
  // deflate() is called once, so the buffer must hold the whole result. compressBound() reckons
  // with the zlib wrapper; the extra 64 bytes leave room for the larger gzip header and trailer.
  QByteArray out(int(compressBound(uLong(json.size()))) + 64, '\0');
  z_stream zs{};
  // 15 is the largest window, 32 KB, and adding 16 makes zlib write a gzip wrapper in place of its
  // own. Animated stickers of the tgs kind are Lottie JSON packed with gzip.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // next_in may be declared without const, hence the cast; deflate() reads the input and does not
  // write to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.constData()));
  zs.avail_in = uInt(json.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts off the unused tail, so that the result ends with the gzip trailer.
  out.resize(qsizetype(zs.total_out));
  deflateEnd(&zs);
  return out;
}

QWidget* build(Brightness brightness, MediaSource* media, QWidget* parent) {
  auto* page = new QWidget(parent);
  // A child of the page, so it goes when the page does.
  auto* controller = new ThemeController(page);
  controller->setThemes(theme::buildTheme(Brightness::light, 0, 0),
                        theme::buildTheme(Brightness::dark, 0, 0));
  controller->setMode(brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
  // Ties the controller to this page and what is in it. The skeletons and several marks are given
  // no Theme of their own, so they rely on it to match the cards.
  controller->overrideSubtree(page);
  // Built with the same arguments as the controller's two themes. Keep them equal, or the colours
  // the cards paint themselves will differ from those the kit widgets look up.
  const Theme theme = brightness == Brightness::dark ? theme::buildTheme(Brightness::dark, 0, 0)
                                                     : theme::buildTheme(Brightness::light, 0, 0);
  page->setAutoFillBackground(true);
  page->setFixedWidth(kWidth);

  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(kGap, kGap, kGap, kGap);
  grid->setSpacing(kGap);
  auto* title = text(brightness == Brightness::dark ? QStringLiteral("Kit gallery · dark")
                                                    : QStringLiteral("Kit gallery · light"),
                     22, 700, page, QColor::fromRgba(theme.scheme.onSurface));
  grid->addWidget(title, 0, 0, 1, 2);
  grid->addWidget(glassSection(theme, page), 1, 0);
  // The right column is packed by spanning: the rows card stands beside glass and avatars, the
  // skeletons beside swipe rows and pictures. On the left the marks span the rows of icons and
  // buttons.
  grid->addWidget(rowsSection(theme, page), 1, 1, 2, 1);
  grid->addWidget(avatarSection(theme, media, page), 2, 0);
  QList<SwipeActions*> swipes;
  grid->addWidget(swipeSection(theme, media, page, &swipes), 3, 0);
  grid->addWidget(skeletonSection(theme, page), 3, 1, 2, 1);
  grid->addWidget(picturesSection(theme, media, page), 4, 0);
  grid->addWidget(marksSection(theme, page), 5, 0, 2, 1);
  grid->addWidget(iconSection(theme, page), 5, 1);
  grid->addWidget(plumbingSection(theme, page), 6, 1);
  grid->setColumnStretch(0, 3);
  grid->setColumnStretch(1, 2);
  // Row 7 holds no card and takes all spare height, so the cards are not pulled apart when the
  // page is taller than its content.
  grid->setRowStretch(7, 1);

  // Two of the swipe rows shown part way, once the page has its size.
  QMetaObject::invokeMethod(
      page,
      [swipes] {
        // The list is captured by value, so the pointers outlast build(). The call is bound to the
        // page and is dropped if the page, which holds these rows, is destroyed first.
        if (swipes.size() < 3) return;
        swipes[1]->_start();
        // A negative distance drags towards the end, here exactly as far as its two buttons are
        // wide. The positive 110 on the next row uncovers the start side.
        swipes[1]->_update(-2 * SwipeActions::kButton);
        swipes[2]->_update(110);
      },
      Qt::QueuedConnection);
  return page;
}

}  // namespace lk::gallery
