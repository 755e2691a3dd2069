/*
 * Builds the settings pages for appearance, language and server details, with the small painted
 * widgets they use. The pages tell ColumnPage which kinds of AppState change concern them and
 * create their rows in build() from the state of that moment. Picking a theme, accent, scale or
 * language starts a detached write to AppState, and a rebuild then draws the rows from the changed
 * state. Two things outlive a rebuild: the language search field, which sits outside the rebuilt
 * column, and the server's answer, which _info() stores for build() to read. A slider held down on
 * the appearance page puts the rebuild off until it is released.
 */
#include "settings/appearance_pages.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

#include "base/i18n.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/icons.h"
#include "kit/navigator.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/toggle.h"
#include "kit/wallpaper_picker.h"
#include "kit/wallpapers.h"
#include "kit/widgets.h"
#include "settings/settings_pages.h"
#include "shared/chat_text.h"
#include "shared/settings_rows.h"

namespace lk {

namespace appearance_pages {

namespace {

// The theme tiles paint with these fixed colours, not with the current palette, so the day tile
// looks like day even while the app is dark.
constexpr QRgb kDayCard = 0xFFDDE3F1;
constexpr QRgb kDayBar = 0xFFFFFFFF;
constexpr QRgb kNightCard = 0xFF0C1120;
constexpr QRgb kNightBar = 0xFF1B2335;
constexpr int kLabelGap = 6;
constexpr int kLabelSize = 13;
constexpr int kBarHeight = 10;
constexpr int kPreviewHeight = 188;
constexpr int kPreviewRadius = 14;
constexpr int kBubbleText = 14;

// The chat wallpaper of the current palette, rounded, holding the samples.
class Preview : public QWidget {
 public:
  explicit Preview(QWidget* parent) : QWidget(parent) { setFixedHeight(kPreviewHeight); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), kPreviewRadius, kPreviewRadius);
    // The clip has to be set before the wallpaper is painted: the painter is given the whole
    // widget's size, and only the clip rounds the corners.
    p.setClipPath(clip);
    const ChatColors& c = ChatTheme::chat(this);
    WallpaperPainter{c.wallBase, c.wallInk, c.wallpaper}.paint(p, QSizeF(size()));
  }
};

// One of the eight accent colours; the chosen one wears a ring.
class AccentCircle : public QWidget {
 public:
  // The ring's colour and the chosen state are fixed at construction. A change of either shows
  // only once the page builds new circles.
  AccentCircle(int index, bool chosen, QColor ring, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _index(index), _chosen(chosen), _ring(ring), _onTap(std::move(onTap)) {
    setFixedSize(kAccentCircle, kAccentCircle);
    setCursor(Qt::PointingHandCursor);
    setObjectName(QStringLiteral("accent") + QString::number(index));
    // This class is local to the file, so code outside it sees plain QWidgets; the object name and
    // this property let it tell which accent a circle is and whether it is chosen.
    setProperty("chosen", chosen);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    p.setPen(Qt::NoPen);
    // The index is not checked here; it must be a valid position in theme::kAccents, which the
    // loop in AppearancePage::build() ensures.
    p.setBrush(QColor::fromRgba(theme::kAccents[size_t(_index)]));
    if (!_chosen) {
      p.drawEllipse(box);
      return;
    }
    // The dot shrinks by 6 pixels on every side to leave a gap between it and the ring.
    p.drawEllipse(box.adjusted(6, 6, -6, -6));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(_ring, kAccentRing));
    // A pen straddles its outline, so the ellipse moves in by half the ring's width to keep the
    // outer half from being cut off at the widget's edge.
    p.drawEllipse(box.adjusted(kAccentRing / 2, kAccentRing / 2, -kAccentRing / 2, -kAccentRing / 2));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Acts on release, and only while the pointer is still over the widget, so dragging off
    // cancels the tap. The test uses the square box, so its corners count too.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  int _index;
  bool _chosen;
  QColor _ring;
  std::function<void()> _onTap;
};

QLabel* plain(const QString& text, int size, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // QLabel guesses the format by default; plain text makes any markup in the string show as typed.
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(size);
  l->setFont(f);
  return l;
}

// Wraps content in the card's row insets.
QWidget* padded(QWidget* content, int vertical = 12) {
  // The box starts without a parent, so whoever receives it must adopt it. Adding content to the
  // layout makes it a child of the box.
  auto* box = new QWidget;
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(settings_rows::kRowInsetH, vertical, settings_rows::kRowInsetH, vertical);
  l->addWidget(content);
  return box;
}

}  // namespace

QLabel* plainText(const QString& text, QWidget* parent) {
  return plain(text, kBubbleText, parent);
}

// Turns a slider step into a scale by linear interpolation, clamping steps outside the range. If
// the range were 0.8 to 1.4 in 6 divisions, step 2 would give 0.8 + 0.6 * 2 / 6 = 1.0. Rounding to
// two decimals keeps the saved value short, and stepOf() still finds the same step as long as
// steps lie more than 0.01 apart.
double scaleAt(int step) {
  const double v =
      kScaleMin + (kScaleMax - kScaleMin) * std::clamp(step, 0, kScaleDivisions) / kScaleDivisions;
  return std::round(v * 100) / 100;
}

// The inverse of scaleAt(), going to the nearest step, so a saved scale that lies between steps
// still gets a slider position. With the same assumed range, 1.04 is 2.4 steps up and becomes step
// 2; scales beyond either end are clamped.
int stepOf(double scale) {
  const double step = (scale - kScaleMin) / ((kScaleMax - kScaleMin) / kScaleDivisions);
  return std::clamp(int(std::lround(step)), 0, kScaleDivisions);
}

QString percent(double scale) {
  // Rounds rather than truncates because 100 * 1.15 comes out just below 115 in binary floating
  // point and would otherwise read 114%.
  return QString::number(std::lround(100 * scale)) + QLatin1Char('%');
}

// Resolves what the system mode looks like at this moment. The controller's brightness wins; the
// theme found from the context serves only when there is no controller.
bool darkNow(const QWidget* context) {
  if (const ThemeController* c = ThemeController::of(context)) return c->brightness() == Brightness::dark;
  return ChatTheme::of(context).dark();
}

}  // namespace appearance_pages

namespace ap = appearance_pages;

// ---- ThemeTile

ThemeTile::ThemeTile(ThemeMode mode, QString label, bool dark, bool chosen, QWidget* parent)
    : QWidget(parent), _mode(mode), _label(std::move(label)), _dark(dark), _chosen(chosen) {
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

QSize ThemeTile::sizeHint() const {
  // The extra 4 leaves 2 pixels around the card, which paintEvent() places at (2, 2). Below it
  // come the gap and the label, with 6 more for letters reaching under the baseline. Changing the
  // layout in one of the two methods means changing it in the other.
  return {ap::kTileWidth + 4, ap::kTileHeight + 4 + ap::kLabelGap + ap::kLabelSize + 6};
}

void ThemeTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& colors = ChatTheme::chat(this);
  const QRectF card(2, 2, ap::kTileWidth, ap::kTileHeight);
  const double border = _chosen ? ap::kTileChosenBorder : 1.0;
  p.setPen(QPen(_chosen ? colors.accent : colors.border, border));
  p.setBrush(QColor::fromRgba(_dark ? ap::kNightCard : ap::kDayCard));
  // The outline moves in by half the border, so the thicker border of a chosen tile grows inward
  // and the card keeps its outer size.
  p.drawRoundedRect(card.adjusted(border / 2, border / 2, -border / 2, -border / 2), 12, 12);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(_dark ? ap::kNightBar : ap::kDayBar));
  p.drawRoundedRect(QRectF(card.left() + 12, card.top() + 18, ap::kTileBar, ap::kBarHeight), 5, 5);
  p.setBrush(colors.accent);
  p.drawRoundedRect(
      QRectF(card.right() - 12 - ap::kTileAccentBar, card.top() + 40, ap::kTileAccentBar, ap::kBarHeight), 5,
      5);
  QFont f = font();
  f.setPixelSize(ap::kLabelSize);
  f.setWeight(_chosen ? QFont::DemiBold : QFont::Normal);
  p.setFont(f);
  p.setPen(_chosen ? colors.accent : QColor::fromRgba(ChatTheme::of(this).scheme.onSurface));
  p.drawText(QRectF(0, card.bottom() + ap::kLabelGap, width(), ap::kLabelSize + 6),
             Qt::AlignHCenter | Qt::AlignTop, _label);
}

void ThemeTile::mouseReleaseEvent(QMouseEvent* e) {
  // Only reports the tap; the page that made the tile saves the mode.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) Q_EMIT tapped();
}

// ---- AppearancePage

AppearancePage::AppearancePage(AppState& app, QWidget* parent) : ColumnPage(app, Change::Prefs, parent) {
  setObjectName(QStringLiteral("AppearancePage"));
  // The first build is started here because a virtual call made from the base constructor would
  // not reach this class's build().
  rebuild();
}

QList<ThemeTile*> AppearancePage::themeTiles() const {
  return content() ? content()->findChildren<ThemeTile*>() : QList<ThemeTile*>{};
}

QList<QWidget*> AppearancePage::accentCircles() const {
  QList<QWidget*> out;
  if (!content()) return out;
  // Looks the circles up by object name because their class has no Q_OBJECT, which a typed
  // findChildren() needs. Counting upward also returns them in accent order.
  for (int i = 0; i < int(theme::kAccents.size()); ++i) {
    if (auto* w = content()->findChild<QWidget*>(QStringLiteral("accent") + QString::number(i)))
      out.append(w);
  }
  return out;
}

// Keeps the page from being rebuilt while a slider is held, since that would replace the slider
// under the pointer in the middle of a drag. Before the first build there is no content and
// nothing to hold.
bool AppearancePage::holdRebuild() const {
  if (!content()) return false;
  for (const QSlider* s : content()->findChildren<QSlider*>()) {
    if (s->isSliderDown()) return true;
  }
  return false;
}

QWidget* AppearancePage::bubble(const QString& text, const QString& time, bool mine, QWidget* parent) {
  const ChatColors& c = ChatTheme::chat(this);
  auto* l = ap::plainText(text + QStringLiteral("   ") + time, parent);
  l->setObjectName(mine ? QStringLiteral("mineSample") : QStringLiteral("theirSample"));
  // The colours are written with their alpha, so a translucent bubble stays translucent in the
  // style sheet. They are fixed in the label's style, so a new theme needs new bubbles.
  l->setStyleSheet(
      QStringLiteral("QLabel { background: %1; color: %2; border-radius: %3px; padding: 8px 12px; }")
          .arg((mine ? c.mine : c.theirs).name(QColor::HexArgb),
               (mine ? QColor(Qt::white) : c.onTheirs).name(QColor::HexArgb))
          .arg(ap::kBubbleRadius));
  return l;
}

ThemeTile* AppearancePage::themeTile(ThemeMode mode, const QString& label, QWidget* parent) {
  // The look and the choice are settled apart. With system saved on a dark desktop, both the Night
  // and the System tile are drawn dark, but only System is marked as chosen.
  const bool dark = mode == ThemeMode::dark || (mode == ThemeMode::system && ap::darkNow(this));
  auto* tile = new ThemeTile(mode, label, dark, _app.theme() == mode, parent);
  tile->setObjectName(QStringLiteral("theme") + QString::number(int(mode)));
  AppState& app = _app;
  // The handler captures AppState and the mode, not the tile, which a rebuild may replace. Having
  // the page as context ends the connection when the page goes.
  connect(tile, &ThemeTile::tapped, this, [&app, mode] {
    InterfaceChange change;
    change.theme = mode;
    detached(app.setPrefs(change));
  });
  return tile;
}

void AppearancePage::_wallpapers() {
  Navigator* nav = Navigator::of(this);
  // Without a navigator above the page there is nowhere to push the picker, so the tap does
  // nothing.
  if (!nav) return;
  AppState* app = &_app;
  // The route's callbacks hold the AppState pointer rather than this page, so the picker does not
  // depend on the page beneath it; AppState must outlive both.
  detached(nav->push(widgets::macRoute([app] {
    return new WallpaperPicker(app->preferences(), std::nullopt,
                               [app](QString key, QVariant value) { return app->setPref(key, value); });
  })));
}

void AppearancePage::build(QVBoxLayout* column) {
  AppState& app = _app;
  const ChatColors& colors = ChatTheme::chat(this);
  const QColor text = QColor::fromRgba(ChatTheme::of(this).scheme.onSurface);

  auto* chatSize = new ChatTextSizeSetting(app);
  chatSize->setObjectName(QStringLiteral("chatTextSize"));
  column->addWidget(
      new Group(i18n::tr(QStringLiteral("Text size in chats")), std::nullopt, {ap::padded(chatSize)}));

  // Colour theme: the preview, the tiles, the accents.
  auto* theme = new QWidget;
  auto* themeColumn = new QVBoxLayout(theme);
  themeColumn->setContentsMargins(0, 0, 0, 0);
  themeColumn->setSpacing(16);
  auto* preview = new ap::Preview(theme);
  preview->setObjectName(QStringLiteral("themePreview"));
  auto* samples = new QVBoxLayout(preview);
  samples->setContentsMargins(14, 14, 14, 14);
  samples->setSpacing(8);
  // The alignment keeps a bubble at its natural width; without it the layout would stretch the
  // label across the preview.
  samples->addWidget(bubble(i18n::tr(QStringLiteral("Good morning")) + QStringLiteral("! 👋"),
                            QStringLiteral("19:18"), true, preview),
                     0, Qt::AlignRight);
  samples->addWidget(bubble(i18n::tr(QStringLiteral("Do you know what time it is?")), QStringLiteral("19:20"),
                            false, preview),
                     0, Qt::AlignLeft);
  samples->addWidget(bubble(i18n::tr(QStringLiteral("Morning in Tokyo")) + QStringLiteral(" 😎"),
                            QStringLiteral("19:22"), true, preview),
                     0, Qt::AlignRight);
  // Takes up the height left over, so the samples stay together at the top.
  samples->addStretch(1);
  themeColumn->addWidget(preview);
  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(8);
  tiles->addStretch(1);
  tiles->addWidget(themeTile(ThemeMode::light, i18n::tr(QStringLiteral("Day")), theme));
  tiles->addWidget(themeTile(ThemeMode::dark, i18n::tr(QStringLiteral("Night")), theme));
  tiles->addWidget(themeTile(ThemeMode::system, i18n::tr(QStringLiteral("System")), theme));
  tiles->addStretch(1);
  themeColumn->addLayout(tiles);
  auto* accents = new QHBoxLayout;
  accents->setSpacing(8);
  accents->addStretch(1);
  // With nothing saved, the first accent wears the ring.
  const int chosenAccent = app.pref<int>(ap::kAccentKey, 0);
  for (int i = 0; i < int(theme::kAccents.size()); ++i) {
    accents->addWidget(new ap::AccentCircle(
        i, i == chosenAccent, text, [&app, i] { detached(app.setPref(ap::kAccentKey, i)); }, theme));
  }
  accents->addStretch(1);
  themeColumn->addLayout(accents);
  column->addWidget(
      new Group(i18n::tr(QStringLiteral("Colour theme")), std::nullopt, {ap::padded(theme, 14)}));

  const ThemeMode mode = app.theme();
  // In system mode the switch shows what the desktop's choice amounts to now, by the same rule as
  // themeTile().
  const bool darkOn = mode == ThemeMode::dark || (mode == ThemeMode::system && ap::darkNow(this));
  auto* toggle = new ToggleSwitch(darkOn);
  toggle->setObjectName(QStringLiteral("darkModeSwitch"));
  connect(toggle, &ToggleSwitch::toggled, this, [&app](bool on) {
    InterfaceChange change;
    // The switch can only store an explicit mode, so using it leaves system mode. With system
    // saved on a dark desktop it starts on, and turning it off saves light.
    change.theme = on ? ThemeMode::dark : ThemeMode::light;
    detached(app.setPrefs(change));
  });
  auto* dark = new Row2(i18n::tr(QStringLiteral("Dark mode")), Row2Options{.trailing = toggle});
  dark->setObjectName(QStringLiteral("darkMode"));
  auto* wallpaper = new Row2(i18n::tr(QStringLiteral("Chat wallpaper")),
                             Row2Options{.onTap = [this] { _wallpapers(); }, .chevron = true});
  wallpaper->setObjectName(QStringLiteral("chatWallpaper"));
  column->addWidget(new Group(std::nullopt, std::nullopt, {dark, wallpaper}));

  // The interface text scale.
  auto* scale = new QWidget;
  auto* scaleRow = new QHBoxLayout(scale);
  scaleRow->setContentsMargins(0, 0, 0, 0);
  scaleRow->setSpacing(10);
  auto* small = ap::plain(QStringLiteral("A"), ap::kSmallA, scale);
  auto* large = ap::plain(QStringLiteral("A"), ap::kLargeA, scale);
  // Every build makes a new slider, so the member points to the latest one.
  _slider = new QSlider(Qt::Horizontal, scale);
  _slider->setObjectName(QStringLiteral("scaleSlider"));
  // The slider counts whole steps, not scales; scaleAt() and stepOf() convert between them.
  _slider->setRange(0, ap::kScaleDivisions);
  // Qt's default page step is 10; with 1, a page key moves the scale by a single step.
  _slider->setPageStep(1);
  // Set before valueChanged is connected, so showing the saved scale does not save it again.
  _slider->setValue(ap::stepOf(app.scale()));
  // Reads the scale back from the slider rather than from the state, so the text agrees with the
  // handle even when the saved scale lies between two steps.
  auto* value = ap::plain(ap::percent(ap::scaleAt(_slider->value())), 14, scale);
  value->setObjectName(QStringLiteral("scaleValue"));
  // A minimum width keeps the slider from changing length when the text goes from two digits to
  // three, as from 95% to 100%.
  value->setMinimumWidth(44);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  scaleRow->addWidget(small);
  scaleRow->addWidget(_slider, 1);
  scaleRow->addWidget(large);
  scaleRow->addWidget(value);
  // Runs for every step passed during a drag, so the app's text follows the handle. The label is
  // updated here directly because the rebuild is held back until release.
  connect(_slider, &QSlider::valueChanged, this, [&app, value](int step) {
    value->setText(ap::percent(ap::scaleAt(step)));
    InterfaceChange change;
    change.scale = ap::scaleAt(step);
    detached(app.setPrefs(change));
  });
  // Catches up on a rebuild held back during the drag. Qt clears the slider's down state before
  // this signal, so holdRebuild() no longer objects on its account.
  connect(_slider, &QSlider::sliderReleased, this, [this] {
    if (_pending) rebuild();
  });
  column->addWidget(
      new Group(i18n::tr(QStringLiteral("Text size in the whole app")), std::nullopt, {ap::padded(scale)}));
  Q_UNUSED(colors);
}

// ---- LanguagePage

LanguagePage::LanguagePage(AppState& app, QWidget* parent) : ColumnPage(app, Change::Prefs, parent) {
  setObjectName(QStringLiteral("LanguagePage"));
  // The field stays above the rebuilt list, so typing keeps its focus.
  auto* box = new QWidget(this);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(settings_rows::kGroupMargin, 12, settings_rows::kGroupMargin, 4);
  _search = new QLineEdit(box);
  _search->setObjectName(QStringLiteral("languageSearch"));
  _search->setPlaceholderText(i18n::tr(QStringLiteral("Search")));
  _search->setClearButtonEnabled(true);
  // The icon starts empty; build() fills it in, tinted for the current theme.
  _searchIcon = _search->addAction(QIcon(), QLineEdit::LeadingPosition);
  row->addWidget(_search);
  // Relies on ColumnPage using a QVBoxLayout as its top layout, as the cast is unchecked. Index 0
  // puts the field above everything else.
  static_cast<QVBoxLayout*>(layout())->insertWidget(0, box);
  connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
    _query = text;
    rebuild();
  });
  // Has to come last: build() uses both the search field and its icon action.
  rebuild();
}

void LanguagePage::build(QVBoxLayout* column) {
  // Choosing a language rebuilds this page while the field stays, so its placeholder must be
  // translated again.
  _search->setPlaceholderText(i18n::tr(QStringLiteral("Search")));
  // The theme's field look, again after a change of theme.
  const QString look = ChatTheme::of(this).styleSheet();
  // Setting a style sheet makes Qt style the widget anew even when the text is the same, so equal
  // sheets are skipped; this method runs on every keystroke.
  if (_search->styleSheet() != look) _search->setStyleSheet(look);
  _searchIcon->setIcon(QIcon(
      icons::tinted(QStringLiteral("search"), 18, settings_rows::secondaryText(this), devicePixelRatioF())));
  // Both sides are lowercased, and a match anywhere in either name is enough: for an entry named
  // German and Deutsch, "germ" and "DEU" both find it. An empty query keeps every language.
  const QString needle = _query.toLower();
  const QString current = i18n::_lang();
  QList<QWidget*> rows;
  // Emptied on each build, then filled with the codes of the rows that pass the filter, in row
  // order.
  _shown.clear();
  AppState& app = _app;
  for (const i18n::Language& l : i18n::languages()) {
    if (!needle.isEmpty() && !l.englishName.toLower().contains(needle) &&
        !l.nativeName.toLower().contains(needle))
      continue;
    _shown.append(l.code);
    const QString code = l.code;
    auto* r = new Row2(l.nativeName, Row2Options{.subtitle = l.englishName,
                                                 .trailing = settings_rows::checkMark(code == current, this),
                                                 .onTap = [&app, code] {
                                                   InterfaceChange change;
                                                   change.lang = code;
                                                   detached(app.setPrefs(change));
                                                 }});
    r->setObjectName(QStringLiteral("lang.") + code);
    rows.append(r);
  }
  // When nothing matches, no group is added, rather than an empty card.
  if (!rows.isEmpty()) column->addWidget(new Group(rows));
}

// ---- ServerPage

ServerPage::ServerPage(AppState& app, QWidget* parent)
    : ColumnPage(app, Change::Link | Change::Accounts | Change::Server, parent) {
  setObjectName(QStringLiteral("ServerPage"));
  rebuild();
  // The rows are already up with their placeholders, so the page does not wait for the answer.
  detached(_info());
}

// Asks the server for its details and rebuilds once they arrive. Without a client, or when the
// request fails, _answer stays as it was and the rows keep their placeholder; the error is
// swallowed here and does not reach the global handler.
QCoro::Task<> ServerPage::_info() {
  QPointer<ServerPage> self(this);
  // The coroutine holds its own share of the client, so the client lives through the request even
  // if AppState drops or replaces it meanwhile.
  const std::shared_ptr<Api> client = _app.api;
  if (!client) co_return;
  try {
    QCoro::Task<ServerInfo> asked = client->serverInfo();
    ServerInfo info = co_await std::move(asked);
    // The page may have been closed during the wait; no member may be touched before this check.
    if (!self) co_return;
    _answer = std::move(info);
    rebuild();
  } catch (...) {
    // The rows keep "…".
  }
}

void ServerPage::build(QVBoxLayout* column) {
  const QString unknown = QStringLiteral("…");
  QString status;
  switch (_app.link) {
    case Link::online:
      status = i18n::tr(QStringLiteral("Connected"));
      break;
    case Link::connecting:
      status = i18n::tr(QStringLiteral("Connecting…"));
      break;
    case Link::offline:
      status = i18n::tr(QStringLiteral("Waiting for network…"));
      break;
  }
  auto* name =
      new Row2(i18n::tr(QStringLiteral("Server")), Row2Options{.value = _answer ? _answer->name : unknown});
  name->setObjectName(QStringLiteral("serverName"));
  // The address comes from the account, not from the answer, so it shows at once; without an
  // account it is empty rather than "…".
  auto* address = new Row2(i18n::tr(QStringLiteral("Address")),
                           Row2Options{.value = _app.account ? _app.account->server : QString()});
  address->setObjectName(QStringLiteral("serverAddress"));
  auto* state = new Row2(i18n::tr(QStringLiteral("Status")), Row2Options{.value = status});
  state->setObjectName(QStringLiteral("serverStatus"));
  column->addWidget(new Group(i18n::tr(QStringLiteral("Connection")), std::nullopt, {name, address, state}));

  QString mode = unknown;
  if (_answer) {
    // The table is built once and kept, so it holds the untranslated texts. Translating at lookup
    // lets a later change of language take effect.
    static const QHash<QString, QString> kModes = {
        {QStringLiteral("open"), QStringLiteral("Anyone can register on this server")},
        {QStringLiteral("invite"), QStringLiteral("Registration needs an invite code")},
        {QStringLiteral("approval"), QStringLiteral("New accounts are approved by the administrator")},
        {QStringLiteral("closed"), QStringLiteral("Registration is closed on this server")}};
    const auto it = kModes.constFind(_answer->registrationMode);
    // A mode missing from the table leaves the placeholder in place instead of showing the
    // server's raw word.
    if (it != kModes.constEnd()) mode = i18n::tr(*it);
  }
  auto* registration = new Row2(i18n::tr(QStringLiteral("Registration")), Row2Options{.subtitle = mode});
  registration->setObjectName(QStringLiteral("registration"));
  auto* upload =
      new Row2(i18n::tr(QStringLiteral("Max file size")),
               Row2Options{.value = _answer ? QString::number(_answer->maxUploadMb) + QStringLiteral(" MB")
                                            : unknown});
  upload->setObjectName(QStringLiteral("maxUpload"));
  auto* version = new Row2(i18n::tr(QStringLiteral("Version")),
                           Row2Options{.value = _answer ? _answer->version : unknown});
  version->setObjectName(QStringLiteral("serverVersion"));
  column->addWidget(
      new Group(i18n::tr(QStringLiteral("Server rules")),
                i18n::tr(QStringLiteral(
                    "Your messages and files are stored on this server. Its administrator sets the rules.")),
                {registration, upload, version}));
}

}  // namespace lk
