// Renders a sample panel in the light and the dark theme into PNGs
// (screenshots/theme_<brightness>_<accent>.png under the working folder).

#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/clock.h"
#include "common/scoped_clock.h"
#include "common/shots.h"
#include "common/test_support.h"
#include "kit/motion_views.h"
#include "kit/theme.h"

namespace lk {
namespace {

// SamplePanel's coordinates and the test's pixel probes are absolute and rely on this size, for
// example the composer strip from y 477 down to 559. Changing it means going through both.
constexpr QSize kPanel(380, 560);

// A chat-like panel painted from the palette and the component settings.
class SamplePanel : public QWidget {
 public:
  // The theme is looked up through this widget while it is being built, so the theme controller
  // must already be attached and settled. The typing dots receive their colour once, here, whereas
  // paintEvent looks the theme up again at each paint.
  explicit SamplePanel(QWidget* parent) : QWidget(parent) {
    auto* field = new QLineEdit(this);
    field->setPlaceholderText("Message");
    field->setGeometry(16, 490, 220, 44);
    auto* send = new QPushButton("Send", this);
    // The role is set before the button is first shown, because Qt evaluates property selectors of
    // a style sheet when it polishes a widget; a later change would need a new polish.
    send->setProperty("lkRole", "filled");
    auto* press = new Pressable(send, 0.92, this);
    press->setGeometry(248, 490, 116, 44);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setProperty("lkRole", "text");
    cancel->setGeometry(248, 440, 116, 36);
    const ChatColors& c = ChatTheme::chat(this);
    _dots = new TypingDots(c.subtle, 4, this);
    _dots->setGeometry(40, 378, 40, 12);
    // The four emoji start at x 40, 78, 116 and 154. The last one ends at 188, inside the reaction
    // pill that paintEvent draws from 30 to 194.
    int x = 40;
    for (const char* e : {"❤️", "👍", "🔥", "😂"}) {
      auto* emoji = new LiveEmoji(QString::fromUtf8(e), 22, 0, {{QColor(0, 0, 0, 97), {0, 1}, 4}}, this);
      emoji->setGeometry(x, 300, 34, 30);
      x += 38;
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = ChatTheme::of(this);
    const ChatColors& c = t.chat;
    const ThemeComponents& k = t.components;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Painting goes from back to front, and Qt paints the child widgets after this method, so the
    // field, buttons, dots and emoji land on top of everything drawn here.
    p.fillRect(rect(), c.background);

    // App bar.
    p.fillRect(QRect(0, 0, width(), 56), k.appBarBackground);
    QFont title = font();
    title.setPointSize(k.appBarTitleSize);
    title.setWeight(QFont::Weight(k.appBarTitleWeight));
    p.setFont(title);
    p.setPen(k.appBarTitle);
    p.drawText(QRect(0, 0, width(), 56), Qt::AlignCenter, "Anna");
    p.fillRect(QRect(0, 56, width(), k.dividerThickness), k.divider);
    p.setBrush(c.online);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(width() / 2.0 + 36, 28), 5, 5);

    // Wallpaper area.
    p.fillRect(QRect(0, 57, width(), 420), c.wallBase);
    p.setPen(QPen(c.wallInk, 2));
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 6; ++i)
      p.drawEllipse(QPointF(30 + i * 64, 90 + (i % 2) * 40), 14, 14);

    QFont body = font();
    body.setPointSize(11);
    p.setFont(body);
    bubble(p, QRect(16, 90, 270, 44), false, "Are we still on for today?");
    bubble(p, QRect(144, 150, 220, 44), true, "Yes, see you at six!");
    bubble(p, QRect(16, 210, 180, 44), false, "Great");

    // Chip over a picture and reaction row.
    p.setPen(Qt::NoPen);
    p.setBrush(c.chip);
    p.drawRoundedRect(QRectF(280, 230, 64, 22), 11, 11);
    p.setPen(Qt::white);
    p.drawText(QRectF(280, 230, 64, 22), Qt::AlignCenter, "12:04");
    p.setPen(Qt::NoPen);
    p.setBrush(c.theirs);
    p.drawRoundedRect(QRectF(30, 296, 164, 38), 19, 19);

    // Typing bubble.
    p.setBrush(c.theirs);
    p.drawRoundedRect(QRectF(28, 368, 64, 32), 16, 16);

    // Switches, on and off.
    for (int i = 0; i < 2; ++i) {
      // The first track runs from x 230 to 281, so its thumb sits at 281 - 15.5 = 265.5. The
      // second starts at 294 and has its thumb at 309.5. A thumb radius of 13.5 in a track radius
      // of 15.5 leaves a rim of 2.
      const QRectF track(230 + i * 64, 372, 51, 31);
      p.setBrush(i == 0 ? k.switchTrackOn : k.switchTrackOff);
      p.drawRoundedRect(track, 15.5, 15.5);
      p.setBrush(k.switchThumb);
      p.drawEllipse(QPointF(i == 0 ? track.right() - 15.5 : track.left() + 15.5, track.center().y()), 13.5,
                    13.5);
    }

    // Composer bar.
    p.fillRect(QRect(0, 477, width(), height() - 477), c.surface);
    p.fillRect(QRect(0, 477, width(), 1), c.border);
  }

 private:
  void bubble(QPainter& p, const QRect& r, bool mine, const QString& text) {
    const ChatColors& c = ChatTheme::chat(this);
    QPainterPath path;
    path.addRoundedRect(QRectF(r), 18, 18);
    // The gradient check comes before the two optional colours are dereferenced, as reading an
    // empty one is undefined. Their bubbles stay flat even when the theme has a gradient.
    if (mine && c.hasGradient()) {
      QLinearGradient g(r.topLeft(), r.bottomLeft());
      g.setColorAt(0, *c.mineTop);
      g.setColorAt(1, *c.mineBottom);
      p.fillPath(path, g);
    } else {
      p.fillPath(path, mine ? c.mine : c.theirs);
    }
    p.setPen(mine ? c.onMine : c.onTheirs);
    // The left inset of 14 keeps a strip of bare fill that the test probes: their bubble starts at
    // 16 and its text at 30, with the probe at 20. The right inset of 44 leaves room for the time.
    p.drawText(r.adjusted(14, 0, -44, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
    p.setPen(mine ? c.mineMeta : c.subtle);
    QFont small = p.font();
    small.setPointSize(8);
    // The body font is put back after the time is drawn; otherwise the next bubble would copy the
    // 8 point font for its message.
    const QFont was = p.font();
    p.setFont(small);
    p.drawText(r.adjusted(0, 0, -12, -6), Qt::AlignBottom | Qt::AlignRight, "18:02");
    p.setFont(was);
  }

  TypingDots* _dots;
};

QImage render(Brightness b, int accent) {
  // Declared first, so the clock is in place before the controller exists and is destroyed after
  // the widgets and the controller.
  test::ScopedClock clk;
  QWidget root;
  root.resize(kPanel);
  ThemeController themes;
  themes.setThemes(theme::buildTheme(Brightness::light, accent, 0),
                   theme::buildTheme(Brightness::dark, accent, 0));
  themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
  themes.attach(&root);
  // A theme change blends over 200 ms. The clock is moved past it before the style sheet is read,
  // or the sheet could carry colours from the middle of the blend.
  clk.advance(200);
  root.setStyleSheet(themes.current().styleSheet());
  motion::setAnimationsEnabled(&root, false);  // a still picture
  auto* panel = new SamplePanel(&root);
  panel->setGeometry(root.rect());
  auto* layout = new QVBoxLayout(&root);
  layout->setContentsMargins(0, 0, 0, 0);
  // With zero margins the panel fills the root exactly, so panel coordinates and image coordinates
  // are the same.
  layout->addWidget(panel);
  root.show();
  // Lets the events queued by show() run before the picture is taken.
  test::processEvents();
  const QImage image = root.grab().toImage();
  test::expectReadable(&root, image, QStringLiteral("theme sample"));
  return image;
}

// Sum of the channel differences.
int distance(const QColor& a, const QColor& b) {
  // Alpha is ignored. The result runs from 0 for equal colours to 765 between black and white.
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// The pixel of the area nearest to the colour, as its distance.
int nearest(const QImage& img, const QRect& area, const QColor& c) {
  // The start value is far above the largest distance of 765, so the first pixel replaces it. An
  // empty area would return it unchanged.
  int best = 1 << 30;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x)
      best = std::min(best, distance(img.pixelColor(x, y), c));
  }
  return best;
}

TEST(ThemeScreenshot, SamplePanelInLightAndDark) {
  const QString dir = QDir::current().absoluteFilePath("screenshots");
  ASSERT_TRUE(QDir().mkpath(dir));
  // Accent 0 in dark is the combination with a gradient on own bubbles; the other three take the
  // flat branch below.
  for (auto [b, accent] : {std::pair{Brightness::light, 0},
                           {Brightness::dark, 0},
                           {Brightness::light, 3},
                           {Brightness::dark, 3}}) {
    const bool dark = b == Brightness::dark;
    SCOPED_TRACE(testing::Message() << (dark ? "dark" : "light") << accent);
    const QImage img = render(b, accent);
    ASSERT_EQ(img.size(), kPanel);
    const QString file = dir + QStringLiteral("/theme_%1_%2.png").arg(dark ? "dark" : "light").arg(accent);
    // The picture is saved before the colour checks, so it is there to look at when one of them
    // fails.
    ASSERT_TRUE(img.save(file));
    // Built afresh with the arguments render() uses, so the expected colours do not depend on the
    // controller having finished its blend.
    const Theme t = theme::buildTheme(b, accent, 0);
    // The app bar, the wallpaper and the composer show the palette.
    EXPECT_EQ(img.pixelColor(8, 8).rgb(), t.components.appBarBackground.rgb());
    EXPECT_EQ(img.pixelColor(8, 440).rgb(), t.chat.wallBase.rgb());
    EXPECT_EQ(img.pixelColor(8, 550).rgb(), t.chat.surface.rgb());
    // Their bubble's fill, left of its text.
    EXPECT_EQ(img.pixelColor(20, 112).rgb(), t.chat.theirs.rgb());
    // Own bubble: flat in the accent, or the gradient of the dark default.
    const QColor own = img.pixelColor(150, 172);
    // The dark default runs from 5A90F4 to 3F78EE. Row 172 lies about halfway, near 4C83F1, only
    // just off the flat 4A82F0. A few rows further down the gradient passes through nearly that
    // flat colour, so moving the probe can break the inequality.
    if (t.chat.hasGradient()) {
      EXPECT_NE(own.rgb(), t.chat.mine.rgb());
      EXPECT_GT(own.blue(), 200);
    } else {
      EXPECT_EQ(own.rgb(), t.chat.mine.rgb());
    }

    // The controls Qt draws take the theme's style sheet: the field's fill right
    // of its placeholder, the filled button's accent left of its label, and the
    // text button's accent letters over the wallpaper it lets through.
    EXPECT_EQ(img.pixelColor(150, 512).rgb(), t.components.fieldFill.rgb());
    EXPECT_EQ(img.pixelColor(256, 512).rgb(), t.components.filledBackground.rgb());
    // Repeats the Cancel button's geometry from SamplePanel; the two must change together.
    const QRect cancel(248, 440, 116, 36);
    EXPECT_EQ(img.pixelColor(cancel.topLeft() + QPoint(2, 2)).rgb(), t.chat.wallBase.rgb());
    // Smoothed letter edges mix with the wallpaper, so the exact text colour need not occur and a
    // summed difference of 24 is accepted. The next check keeps this one meaningful: were the
    // wallpaper itself that close to the text colour, it would pass without any letters.
    EXPECT_LE(nearest(img, cancel, t.components.textButton), 24);
    EXPECT_GT(distance(t.chat.wallBase, t.components.textButton), 60);
  }
}

}  // namespace
}  // namespace lk
