#include "common/readability.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDebug>
#include <QGraphicsEffect>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegion>
#include <QRegularExpression>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk::test {

namespace {

// Pictures, video and the call screen show what they show.
const QStringList kDarkAllowed = {
    "lk::AlbumBubble",
    "lk::Zoomable",
    "lk::PictureViewer",
    "lk::CameraPage",
    "lk::CameraPreview",
    "lk::photo_editor::PhotoEditorPage",
    "lk::photo_editor::EditCanvas",
    // The editor's text dialog is dark over the photo being edited, as the editor is.
    "lk::photo_editor::LabelDialog",
    "lk::round::RoundCameraView",
    // The round video recorder is a camera: its viewfinder and keys on the dimmed layer.
    "lk::round::RoundRecorder",
    "lk::StoryViewer",
    "lk::StoryPublish",
    "lk::VideoBubble",
    "lk::VideoPage",
    "lk::VideoPlayer",
    "lk::VideoView",
    "lk::CallOverlay",
    "lk::GroupCallScreen",
    "lk::GroupCallOverlay",
    "lk::RingingPanel",
    // The chat wallpaper is a picture of its own, and the blurred edges show it.
    "lk::ChatWallpaper",
    "lk::EdgeBlur",
    // Previews of a theme show that theme.
    "lk::ThemeTile",
    // Pictures of a file, an album's cover, a person.
    "lk::FileImageView",
    "lk::AlbumCover",
    "lk::Avatar",
    // The player's backdrop is the blurred cover picture.
    "lk::PlayerView",
    // Screens that are near-black in both themes by their own design: the app
    // lock hides the app, the contact code shows on a dark page.
    "lk::LockScreen",
    "lk::QrCodePage",
};
// Picture boxes without a class of their own: a photo being sent, with its
// dark box while the picture cannot be read, and a staged attachment's thumbnail.
const QRegularExpression kPictureNames(QStringLiteral("^(uploading-photo|staged\\d+)$"));
// Rows and bubbles that paint their own text.
const QStringList kPaintedText = {"lk::PressRow", "lk::OptionRow", "lk::TextTail"};
constexpr int kPaintedAlpha = 0x40;

constexpr int kBin = 16;  // colours are counted in bins of 16 levels per channel
constexpr int kNamedDistance = 10;
constexpr double kCoveredShare = 0.5;
// Darker means past shading: tints of the wallpaper and of the surfaces stay within this contrast.
constexpr double kDarkerBy = 1.25;

QString objectPath(const QWidget* w, const QWidget* root) {
  QStringList parts;
  for (const QWidget* p = w; p; p = p->parentWidget()) {
    parts.prepend(p->objectName().isEmpty() ? QString::fromLatin1(p->metaObject()->className())
                                            : p->objectName());
    if (p == root) break;
  }
  return parts.join('/');
}

QString nameOf(const QWidget* w) {
  const QString cls = QString::fromLatin1(w->metaObject()->className());
  return w->objectName().isEmpty() ? cls : cls + " \"" + w->objectName() + "\"";
}

bool inheritsAny(const QWidget* w, const QStringList& classes) {
  for (const QString& c : classes)
    if (w->inherits(c.toLatin1().constData())) return true;
  return false;
}

bool allowedDark(const QWidget* w, const QWidget* root) {
  // The barrier is the layer's own fill; what it shows is checked.
  if (w->inherits("lk::ModalLayer")) return true;
  for (const QWidget* p = w; p; p = p->parentWidget()) {
    if (inheritsAny(p, kDarkAllowed) || kPictureNames.match(p->objectName()).hasMatch()) return true;
    if (p == root) break;
  }
  return false;
}

int distance(const QColor& a, const QColor& b) {
  return std::max(
      {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

QColor over(const QColor& front, const QColor& back) {
  const double a = front.alphaF();
  return QColor::fromRgbF(float(front.redF() * a + back.redF() * (1 - a)),
                          float(front.greenF() * a + back.greenF() * (1 - a)),
                          float(front.blueF() * a + back.blueF() * (1 - a)));
}

// What hit-testing sees on top: a widget that ignores the mouse covers only
// with its children.
QRegion covering(const QWidget* w, QPoint offset) {
  if (!w->isVisible()) return {};
  const QRect r = w->geometry().translated(offset);
  if (!w->testAttribute(Qt::WA_TransparentForMouseEvents))
    return w->mask().isEmpty() ? QRegion(r) : w->mask().translated(r.topLeft());
  QRegion out;
  for (QObject* o : w->children())
    if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow()) out += covering(c, r.topLeft());
  return out & r;
}

// The part of w that shows in root, in root's coordinates.
QRegion shownRegion(const QWidget* w, const QWidget* root) {
  QRegion region(QRect(w->mapTo(root, QPoint(0, 0)), w->size()));
  for (const QWidget* child = w; child && child != root; child = child->parentWidget()) {
    const QWidget* parent = child->parentWidget();
    if (!parent) break;
    const QPoint origin = parent->mapTo(root, QPoint(0, 0));
    region &= QRect(origin, parent->size());
    const QObjectList& siblings = parent->children();
    bool above = false;
    for (QObject* o : siblings) {
      if (o == child) {
        above = true;
        continue;
      }
      auto* s = qobject_cast<QWidget*>(o);
      if (above && s && !s->isWindow()) region -= covering(s, origin);
    }
  }
  return region;
}

struct Sample {
  QColor dominant;
  double share = 0;  // of the pixels sampled
  int pixels = 0;
};

Sample sample(const QImage& image, const QRegion& region) {
  QHash<int, int> bins;
  QHash<QRgb, int> exact;
  int total = 0;
  const QRect bounds = image.rect();
  for (const QRect& r : region) {
    const QRect c = r & bounds;
    for (int y = c.top(); y <= c.bottom(); ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = c.left(); x <= c.right(); ++x) {
        const QRgb px = line[x] | 0xFF000000;
        ++bins[(qRed(px) / kBin) << 8 | (qGreen(px) / kBin) << 4 | (qBlue(px) / kBin)];
        ++exact[px];
        ++total;
      }
    }
  }
  Sample s;
  s.pixels = total;
  int bestBin = -1, binCount = 0;
  for (auto it = bins.cbegin(); it != bins.cend(); ++it)
    if (it.value() > binCount) {
      binCount = it.value();
      bestBin = it.key();
    }
  // The most frequent exact colour of the most frequent bin.
  int best = 0;
  for (auto it = exact.cbegin(); it != exact.cend(); ++it) {
    const QRgb px = it.key();
    if (((qRed(px) / kBin) << 8 | (qGreen(px) / kBin) << 4 | (qBlue(px) / kBin)) != bestBin) continue;
    if (it.value() > best) {
      best = it.value();
      s.dominant = QColor::fromRgb(px);
    }
  }
  s.share = total ? double(binCount) / total : 0;
  return s;
}

// The pixel of region that stands out most from back: the ink of painted text.
std::optional<QColor> inkOf(const QImage& image, const QRegion& region, const QColor& back) {
  std::optional<QColor> ink;
  double most = 1;
  const QRect bounds = image.rect();
  for (const QRect& r : region) {
    const QRect c = r & bounds;
    for (int y = c.top(); y <= c.bottom(); ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = c.left(); x <= c.right(); ++x) {
        const QColor px = QColor::fromRgb(line[x]);
        const double k = contrastRatio(px, back);
        if (k > most) {
          most = k;
          ink = px;
        }
      }
    }
  }
  return ink;
}

// Whether colour is what the widget drew its text in: a few pixels of it.
bool drawn(const QImage& image, const QRegion& region, const QColor& colour) {
  constexpr int kClose = 12;
  constexpr int kEnough = 8;
  int found = 0;
  const QRect bounds = image.rect();
  for (const QRect& r : region) {
    const QRect c = r & bounds;
    for (int y = c.top(); y <= c.bottom(); ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = c.left(); x <= c.right(); ++x)
        if (distance(QColor::fromRgb(line[x]), colour) <= kClose && ++found >= kEnough) return true;
    }
  }
  return false;
}

// Text with a letter or a digit; emoji alone are pictures.
bool hasLetters(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// Qt's own buttons draw their text through the style in the palette's colour;
// any other button paints its text itself, in colours of its own.
bool stylesItsText(const QAbstractButton* b) {
  return qobject_cast<const QPushButton*>(b) || qobject_cast<const QToolButton*>(b) ||
         qobject_cast<const QCheckBox*>(b) || qobject_cast<const QRadioButton*>(b);
}

bool paintsItsText(const QWidget* w) {
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return !stylesItsText(b) && hasLetters(b->text());
  return inheritsAny(w, kPaintedText);
}

// The text a standard widget shows and the colour it declares for it.
std::optional<QColor> declaredText(const QWidget* w) {
  const QPalette& pal = w->palette();
  if (auto* l = qobject_cast<const QLabel*>(w)) {
    if (!hasLetters(l->text())) return std::nullopt;
    return pal.color(QPalette::Active, l->foregroundRole());
  }
  if (auto* b = qobject_cast<const QAbstractButton*>(w); b && stylesItsText(b)) {
    if (!hasLetters(b->text())) return std::nullopt;
    return pal.color(QPalette::Active, b->foregroundRole());
  }
  if (auto* e = qobject_cast<const QLineEdit*>(w)) {
    // A placeholder is a hint drawn in a colour of the style's own choosing.
    if (!hasLetters(e->text()) || e->echoMode() != QLineEdit::Normal) return std::nullopt;
    return pal.color(QPalette::Active, QPalette::Text);
  }
  if (auto* t = qobject_cast<const QTextEdit*>(w)) {
    if (t->toPlainText().trimmed().isEmpty()) return std::nullopt;
    return pal.color(QPalette::Active, QPalette::Text);
  }
  if (auto* t = qobject_cast<const QPlainTextEdit*>(w)) {
    if (t->toPlainText().trimmed().isEmpty()) return std::nullopt;
    return pal.color(QPalette::Active, QPalette::Text);
  }
  return std::nullopt;
}

// What w paints itself (its children left out): the pixels, in root's
// coordinates, and the colour most of them have.
struct OwnPaint {
  QRegion region;
  QColor colour;
};

OwnPaint paintedBy(QWidget* w, const QWidget* root) {
  QImage own(w->size(), QImage::Format_ARGB32_Premultiplied);
  own.fill(Qt::transparent);
  w->render(&own, QPoint(), QRegion(), QWidget::DrawWindowBackground);
  OwnPaint out;
  QHash<QRgb, int> counts;
  const QPoint origin = w->mapTo(root, QPoint(0, 0));
  for (int y = 0; y < own.height(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(own.constScanLine(y));
    int start = -1;
    for (int x = 0; x <= own.width(); ++x) {
      const bool on = x < own.width() && qAlpha(line[x]) >= kPaintedAlpha;
      if (on) ++counts[qUnpremultiply(line[x]) | 0xFF000000];
      if (on && start < 0) start = x;
      if (!on && start >= 0) {
        out.region += QRect(origin.x() + start, origin.y() + y, x - start, 1);
        start = -1;
      }
    }
  }
  int best = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > best) {
      best = it.value();
      out.colour = QColor::fromRgb(it.key());
    }
  return out;
}

bool faded(const QWidget* w, const QWidget* root) {
  for (const QWidget* p = w; p; p = p->parentWidget()) {
    if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(p->graphicsEffect());
        e && e->isEnabled() && e->opacity() < 1)
      return true;
    if (p == root) break;
  }
  return false;
}

// The theme of the tree: the nearest attached controller from the top.
const Theme* themeOf(QWidget* root) {
  for (QWidget* w = root; w; w = w->parentWidget())
    if (ThemeController* c = ThemeController::of(w)) return &c->current();
  QList<QWidget*> queue{root};
  while (!queue.isEmpty()) {
    QWidget* w = queue.takeFirst();
    if (ThemeController* c = ThemeController::of(w)) return &c->current();
    for (QObject* o : w->children())
      if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow()) queue.append(c);
  }
  return nullptr;
}

// The colours a theme gives to fills.
QList<QColor> namedColours(const Theme& t) {
  const ChatColors& c = t.chat;
  const ThemeComponents& k = t.components;
  QList<QColor> out = {c.background,
                       c.surface,
                       c.border,
                       c.bar,
                       c.accentBase,
                       c.mine,
                       c.theirs,
                       c.wallBase,
                       c.chip,
                       c.online,
                       c.accent,
                       t.scaffold,
                       k.fieldFill,
                       k.appBarBackground,
                       k.menuColor,
                       k.menuSide,
                       k.dialogBackground,
                       k.filledBackground,
                       k.sheetBackground,
                       k.sheetHandle,
                       k.switchThumb,
                       k.switchTrackOn,
                       k.switchTrackOff};
  if (c.mineTop) out.append(*c.mineTop);
  if (c.mineBottom) out.append(*c.mineBottom);
  if (k.dialogSide) out.append(*k.dialogSide);
  // A translucent colour shows as laid over what is behind it: the window, a card, the wallpaper.
  QList<QColor> shown;
  for (const QColor& n : out) {
    if (n.alpha() == 255) {
      shown.append(n);
      continue;
    }
    for (const QColor& back : {c.background, c.surface, c.wallBase, t.scaffold})
      shown.append(over(n, back));
  }
  return shown;
}

QColor darkestSurface(const Theme& t) {
  const ChatColors& c = t.chat;
  const ThemeComponents& k = t.components;
  QColor darkest = c.background;
  for (const QColor& s : {c.surface, c.bar, c.theirs, c.chip, t.scaffold, k.fieldFill, k.appBarBackground,
                          k.menuColor, k.dialogBackground, k.sheetBackground}) {
    if (s.alpha() < 255) continue;
    if (theme::relativeLuminance(s) < theme::relativeLuminance(darkest)) darkest = s;
  }
  return darkest;
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = theme::relativeLuminance(a), lb = theme::relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString Unreadable::describe() const {
  const QString where =
      QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
  if (what == "text")
    return QStringLiteral("text of %1 (%2) at %3: %4 on %5, contrast %6 < %7")
        .arg(widget, path, where, front.name(), back.name())
        .arg(contrast, 0, 'f', 2)
        .arg(kMinTextContrast);
  return QStringLiteral(
             "fill of %1 (%2) at %3 in the light theme: %4 is darker than the darkest surface %5 and no "
             "colour of the theme")
      .arg(widget, path, where, front.name(), back.name());
}

QList<Unreadable> findUnreadable(QWidget* root, const QImage& grabbed) {
  QList<Unreadable> out;
  const QImage image = grabbed.convertToFormat(QImage::Format_RGB32)
                           .scaled(root->size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
  const Theme* theme = themeOf(root);
  const bool light = theme && !theme->dark();
  QList<QColor> named = theme ? namedColours(*theme) : QList<QColor>{};
  named.append(widgets::dangerColor(root));  // the kit's colour for destructive keys
  const QColor floor = theme ? darkestSurface(*theme) : QColor();

  QList<const QWidget*> darkFilled;
  std::function<void(QWidget*)> visit = [&](QWidget* w) {
    if (w != root && (!w->isVisible() || w->isWindow())) return;
    if (w->width() <= 0 || w->height() <= 0) return;
    const QRegion shown = shownRegion(w, root);
    const int area = w->width() * w->height();
    qint64 shownArea = 0;
    for (const QRect& r : shown)
      shownArea += qint64(r.width()) * r.height();
    if (shownArea > 0) {
      // Text: what the widget declares (or, painted, its ink) against what lies behind.
      std::optional<QColor> front = declaredText(w);
      const bool painted = !front && paintsItsText(w);
      if ((front || painted) && w->isEnabled() && shownArea >= area * kCoveredShare && !faded(w, root) &&
          w->width() >= 4 && w->height() >= 4) {
        const Sample back = sample(image, shown);
        if (front && front->alpha() > 0) {
          QColor text = over(*front, back.dominant);
          if (!drawn(image, shown, text))
            if (auto ink = inkOf(image, shown, back.dominant)) text = *ink;
          const double k = contrastRatio(text, back.dominant);
          if (k < kMinTextContrast)
            out.append({"text", nameOf(w), objectPath(w, root), text, back.dominant, k,
                        QRect(w->mapTo(root, QPoint(0, 0)), w->size())});
        } else if (painted) {
          QRegion own = shown;
          for (QObject* o : w->children())
            if (auto* c = qobject_cast<QWidget*>(o); c && c->isVisible() && !c->isWindow())
              own -= QRect(c->mapTo(root, QPoint(0, 0)), c->size());
          const Sample fill = sample(image, own);
          const auto ink = inkOf(image, own, fill.dominant);
          const double k = ink ? contrastRatio(*ink, fill.dominant) : 1;
          if (k < kMinTextContrast)
            out.append({"text", nameOf(w), objectPath(w, root), ink.value_or(fill.dominant), fill.dominant, k,
                        QRect(w->mapTo(root, QPoint(0, 0)), w->size())});
        }
      }
      // Fill: what the widget paints itself, as it shows.
      if (light && w->width() > kFillCheckSide && w->height() > kFillCheckSide && !allowedDark(w, root)) {
        // What shows where the widget painted, its children's content included,
        // when what it painted itself is dark too.
        const OwnPaint own = paintedBy(w, root);
        const Sample fill = sample(image, shown & own.region);
        if (qEnvironmentVariableIsSet("LK_READABILITY_DEBUG"))
          qInfo().noquote() << "fill" << objectPath(w, root) << w->geometry() << fill.pixels << fill.share
                            << fill.dominant.name();
        if (fill.pixels >= kFillCheckSide * kFillCheckSide && fill.share >= kCoveredShare &&
            theme::relativeLuminance(fill.dominant) < theme::relativeLuminance(floor) &&
            contrastRatio(fill.dominant, floor) > kDarkerBy &&
            theme::relativeLuminance(own.colour) < theme::relativeLuminance(floor) &&
            contrastRatio(own.colour, floor) > kDarkerBy &&
            std::none_of(named.begin(), named.end(),
                         [&](const QColor& n) { return distance(n, fill.dominant) <= kNamedDistance; })) {
          // The outermost widget of a dark fill is the one named.
          bool inherited = false;
          for (const QWidget* d : darkFilled)
            if (d->isAncestorOf(w)) inherited = true;
          if (!inherited) {
            darkFilled.append(w);
            out.append({"fill", nameOf(w), objectPath(w, root), fill.dominant, floor,
                        contrastRatio(fill.dominant, floor), QRect(w->mapTo(root, QPoint(0, 0)), w->size())});
          }
        }
      }
    }
    for (QObject* o : w->children())
      if (auto* c = qobject_cast<QWidget*>(o)) visit(c);
  };
  visit(root);
  return out;
}

}  // namespace lk::test
