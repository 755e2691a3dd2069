/*
 * Shows the page where a person picks an off-grid radio, follows its state and stops using it.
 * Without a chosen radio the body offers a Bluetooth search and an address field; with one it
 * shows status, counters and actions. `_rebuild` makes the body anew when the key from
 * `_shownState` differs from the last, and both changes of the application state and the page's
 * own search steps lead there. Choosing, connecting and forgetting are detached tasks of the
 * manager, whose outcome is read from its state. The page's coroutines hold a QPointer, as it may
 * be gone after an await.
 */
#include "radio/radio_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "radio/mesh_link.h"
#include "radio/page_text.h"
#include "radio/radio.h"
#include "radio/radio_talv.h"
#include "radio/talv_invite.h"
#include "radio/talv_wire.h"
#include "shared/settings_rows.h"

namespace lk {

namespace {

using radio_pages::kTextSize;
constexpr int kNoteSize = 13;
// The margin of a group plus the indent of its dividers, so a note outside a group starts where
// the dividers inside one do.
constexpr int kTextInset = settings_rows::kGroupMargin + settings_rows::kDividerIndent;
constexpr int kCardGap = 4;
constexpr int kHeaderIcon = 28;
constexpr int kHeaderTitleSize = 17;
constexpr int kStatusSize = 13;
constexpr int kCountSize = 22;
constexpr int kCountLabelSize = 11;
constexpr int kFieldHeight = 36;
constexpr int kButtonHeight = 40;
constexpr int kButtonIcon = 20;
constexpr int kButtonRadius = 10;

QString firmwareLabel(const QString& fw) {
  // An empty or unknown firmware reads as Meshtastic, which fits `_rebuild`, where a radio saved
  // without one counts as Meshtastic too.
  if (fw == RadioFirmware::kTalv) return QStringLiteral("TALV");
  if (fw == RadioFirmware::kMeshCore) return QStringLiteral("MeshCore");
  return QStringLiteral("Meshtastic");
}

QString css(const QColor& c) {
  // Gives #AARRGGBB, which Qt style sheets read, so a translucent colour keeps its alpha: opaque
  // red is #ffff0000.
  return c.name(QColor::HexArgb);
}

// The chosen radio's header: the tower, its name over its status, a ring while connecting.
class RadioHeader : public QWidget {
 public:
  // Title, status and ring are fixed here and have no setters, as the header is made anew with the
  // body around it.
  RadioHeader(const QString& title, const QString& status, bool up, bool failed, bool connecting,
              QWidget* parent)
      : QWidget(parent), _up(up) {
    setObjectName(QStringLiteral("radioHeader"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(settings_rows::kRowInsetH, 12, settings_rows::kRowInsetH, 12);
    row->setSpacing(settings_rows::kLeadingGap);
    _icon = new LkIcon(QStringLiteral("radio"), kHeaderIcon, std::nullopt, this);
    _icon->setObjectName(QStringLiteral("radioIcon"));
    row->addWidget(_icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new PageText(title, kHeaderTitleSize, true, PageText::Tone::text, this);
    name->setObjectName(QStringLiteral("radioTitle"));
    name->setWordWrap(false);
    auto* line = new PageText(status, kStatusSize, false,
                              failed ? PageText::Tone::danger : PageText::Tone::muted, this);
    line->setObjectName(QStringLiteral("radioStatus"));
    texts->addWidget(name);
    texts->addWidget(line);
    row->addLayout(texts, 1);
    if (connecting) {
      auto* ring = new Spinner(this);
      ring->setObjectName(QStringLiteral("radioProgress"));
      row->addWidget(ring, 0, Qt::AlignVCenter);
    }
  }
  bool up() const { return _up; }

 protected:
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::PaletteChange) _apply();
  }
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    _apply();
  }

 private:
  // The accent marks a radio that is up. The colour comes from the theme around the widget, so it
  // is taken on showing and again after a palette change, not in the constructor.
  void _apply() { _icon->setTint(_up ? ChatTheme::chat(this).accent : settings_rows::secondaryText(this)); }
  bool _up;
  LkIcon* _icon;
};

// A full-width filled button in the accent colour with an icon.
class PackButton : public QPushButton {
 public:
  PackButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setObjectName(QStringLiteral("talvPackButton"));
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(kButtonHeight);
    setIconSize(QSize(kButtonIcon, kButtonIcon));
    QFont f = font();
    f.setPixelSize(kTextSize);
    f.setWeight(QFont::DemiBold);
    setFont(f);
  }

 protected:
  void changeEvent(QEvent* e) override {
    QPushButton::changeEvent(e);
    if (e->type() == QEvent::PaletteChange) _apply();
  }
  void showEvent(QShowEvent* e) override {
    QPushButton::showEvent(e);
    _apply();
  }

 private:
  void _apply() {
    const QColor accent = ChatTheme::chat(this).accent;
    // Drawn for the pixel ratio of the moment, so the icon is made again on showing and not just
    // when the colour moves.
    setIcon(QIcon(icons::tinted(QStringLiteral("qr_code"), kButtonIcon, Qt::white, devicePixelRatioF())));
    const QString style = QStringLiteral(
                              "QPushButton { background: %1; color: white; border: none; "
                              "border-radius: %2px; padding: 0 14px; }")
                              .arg(css(accent))
                              .arg(kButtonRadius);
    // A new style sheet changes the palette again: only when the colour moved.
    if (styleSheet() != style) setStyleSheet(style);
  }
};

}  // namespace

// The frame and the address row are made once, the body by `_rebuild`. That needs the holder, the
// column, the index and the row, so it is called after they are set.
RadioPage::RadioPage(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("RadioPage"));
  const radio_pages::Frame frame = radio_pages::frame(
      this, kMaxWidth, i18n::tr(QStringLiteral("Radio")),
      i18n::tr(
          QStringLiteral("A small LoRa radio next to you carries messages when there is no internet at all. "
                         "Radios pass them on to each other over kilometres; nobody on the way can read "
                         "them.")),
      QStringLiteral("radioIntro"));
  _back = frame.back;
  _holder = frame.holder;
  _column = frame.column;
  _bodyIndex = frame.bodyIndex;

  // The address field lives as long as the page; each body takes it in.
  _addressRow = new QWidget(this);
  _addressRow->setObjectName(QStringLiteral("addressRow"));
  auto* line = new QHBoxLayout(_addressRow);
  line->setContentsMargins(settings_rows::kRowInsetH, 8, 8, 8);
  line->setSpacing(8);
  _address = new QLineEdit(_addressRow);
  _address->setObjectName(QStringLiteral("radioAddress"));
  _address->setPlaceholderText(i18n::tr(QStringLiteral("Address of the radio")));
  _address->setFixedHeight(kFieldHeight);
  _address->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  QFont f = _address->font();
  f.setPixelSize(kTextSize);
  _address->setFont(f);
  line->addWidget(_address, 1);
  _connect = new QPushButton(i18n::tr(QStringLiteral("Connect")), _addressRow);
  _connect->setObjectName(QStringLiteral("radioConnect"));
  _connect->setCursor(Qt::PointingHandCursor);
  _connect->setFlat(true);
  _connect->setFixedHeight(kFieldHeight);
  line->addWidget(_connect);
  connect(_address, &QLineEdit::returnPressed, this, [this] { _byAddress(); });
  connect(_connect, &QPushButton::clicked, this, [this] { _byAddress(); });
  // In no layout yet, the row would lie over the top left corner of the page; it stays hidden
  // until a body takes it in.
  _addressRow->hide();

  _rebuild(true);
  // The signal comes for other changes of the application as well; the comparison in `_rebuild`
  // keeps the body when nothing in the key differs.
  connect(&_app, &AppState::changed, this, [this] { _rebuild(); });
}

RadioPage::~RadioPage() {
  // Ends a running search by hand, as `_stopScan` could rebuild the body of a page that is being
  // destroyed.
  if (_timer) clock::current().cancel(_timer);
  if (_scanning) {
    disconnect(_results);
    BleCentral::current().stopScan();
  }
}

QString RadioPage::_errorText(const QString& code) {
  // The list is built once and stays English; the translation happens at lookup, so it is not tied
  // to the language of the first call.
  static const QList<std::pair<QString, QString>> sentences = {
      {RadioError::kNoChannel,
       QStringLiteral(
           "Open Larkspur with the internet on once: the radio takes its channel from your server.")},
      {RadioError::kNoFreeChannel,
       QStringLiteral("All eight channels of this radio are taken. Free one in its own app.")},
      {RadioError::kOldMeshCore,
       QStringLiteral("This radio has an older MeshCore. Update it to 1.12 or newer.")},
      {RadioError::kOneChannel,
       QStringLiteral(
           "This MeshCore radio has only the public channel. Larkspur needs a radio with room for a "
           "channel of its own.")},
      {RadioError::kChannelRefused, QStringLiteral("The radio did not take the channel. Try again.")},
      {TalvRadio::kHoldButton,
       QStringLiteral(
           "Hold the button of the radio for three seconds, until it shows that it is waiting for a "
           "phone, then tap \"Try again\".")},
      {TalvRadio::kNoRoom,
       QStringLiteral("This radio is paired with four phones already. Remove one in the TALV app.")},
      {TalvRadio::kNoInvite, QStringLiteral("The radio is paired. One step is left: connect its TALV pack.")},
      {TalvRadio::kOtherPack,
       QStringLiteral(
           "This invitation is of another pack than the one the radio is in. In the TALV app choose "
           "the pack the radio is in and show its invitation.")},
      {TalvRadio::kNoPack, QStringLiteral("This radio is in no pack yet. Set it up in the TALV app first.")},
  };
  for (const auto& [known, sentence] : sentences)
    if (code == known) return i18n::tr(sentence);
  // Codes without an entry end here, among them kNoAnswer, kUnreachable and kGone, and an empty
  // code too.
  return i18n::tr(QStringLiteral("The radio does not answer. Is it on and close by?"));
}

QString RadioPage::_label(const QString& english) {
  return i18n::tr(english);
}

QWidget* RadioPage::_card(std::optional<QString> title, QList<QWidget*> rows, std::optional<QString> footnote,
                          QWidget* parent) {
  // Title and footnote go in as they are, so callers translate them first, while `_count` takes
  // English and translates it itself.
  return new Group(std::move(title), std::move(footnote), std::move(rows), parent);
}

QWidget* RadioPage::_count(qint64 value, const QString& english, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("radioCount"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(2);
  auto* number = new PageText(QString::number(value), kCountSize, true, PageText::Tone::text, box);
  number->setObjectName(QStringLiteral("countValue"));
  number->setWordWrap(false);
  number->setAlignment(Qt::AlignCenter);
  QFont f = number->font();
  // Digits of one width, so the counters do not jitter as they grow.
  f.setStyleHint(QFont::Monospace, QFont::PreferDefault);
  f.setFamilies({QStringLiteral("DejaVu Sans"), f.family()});
  number->setFont(f);
  auto* label = new PageText(i18n::tr(english), kCountLabelSize, false, PageText::Tone::muted, box);
  label->setObjectName(QStringLiteral("countLabel"));
  label->setAlignment(Qt::AlignCenter);
  column->addWidget(number);
  column->addWidget(label);
  return box;
}

void RadioPage::paintEvent(QPaintEvent*) {
  // The colour is read at each paint, so a change of theme needs nothing stored for it.
  QPainter(this).fillRect(rect(), ChatTheme::of(this).scaffold);
}

void RadioPage::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange) {
    // The icon and the style sheet below hold fixed colours, so both are made again with the new
    // accent.
    _back->setIcon(QIcon(icons::tinted(QStringLiteral("back"), widgets::kBackIcon,
                                       ChatTheme::chat(this).accent, devicePixelRatioF())));
    _connect->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent; "
                                           "padding: 0 10px; font-weight: 600; }")
                                .arg(css(ChatTheme::chat(this).accent)));
    // Texts outside the body are not replaced by the rebuild, so they are restyled in place.
    for (PageText* text : findChildren<PageText*>())
      text->restyle();
    // Rows coloured at construction take the theme again.
    _rebuild(true);
  }
}

void RadioPage::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  // Leaving the page ends a search; a page pushed above it does not.
  if (still_shown::isClosed(this)) _stopScan();
}

void RadioPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The constructor leaves the style of the Connect button to `changeEvent`. A palette event made
  // here runs that code at each showing, so the first one has its colours as well; it also brings
  // a new body each time.
  QEvent palette(QEvent::PaletteChange);
  changeEvent(&palette);
}

// --- Search --------------------------------------------------------------------

QCoro::Task<> RadioPage::_scan() {
  _found.clear();
  // Set before the first await: the search row turns into "Stop searching" at once, and a tap on
  // it while the permission is still being asked clears the flag again.
  _scanning = true;
  _rebuild();
  QPointer<RadioPage> self(this);
  const StillShown shown(this);
  BleCentral& central = BleCentral::current();
  bool failed = false;
  try {
    const bool allowed = co_await central.askPermission();
    // `self` is tested first, as `_scanning` belongs to a page that may be gone. A cleared flag
    // means the search was stopped during the question, so no scan begins.
    if (!self || !_scanning) co_return;
    // A refusal takes the same way out as a Bluetooth error: it is logged, the search is reset and
    // a toast tells of it.
    if (!allowed) throw BleError(QStringLiteral("bluetooth not allowed"));
    // A connection left from an earlier search goes first, so a find is not delivered twice. The
    // new one is in place before the scan begins, so the first find is not missed.
    disconnect(_results);
    _results = connect(&central, &BleCentral::found, this, [this](const BleDevice& d) { _onFound(d); });
    // The Nordic UART service is the one MeshCore radios use, but other devices offer it too, so
    // `_onFound` still checks what comes in.
    central.startScan({meshtastic::kService, radio_services::kTalv, radio_services::kNordicUart});
    if (_timer) clock::current().cancel(_timer);
    _timer = clock::current().schedule(kScanMs, this, [this] {
      // The timer has fired and its id is spent; with 0 here `_stopScan` does not try to cancel
      // it.
      _timer = 0;
      _stopScan();
    });
  } catch (...) {
    logFailure(QStringLiteral("radio search failed"));
    failed = true;
  }
  // The lines below touch members and show a toast, so they need a page that still lives and is
  // shown.
  if (!failed || !self || !shown) co_return;
  disconnect(_results);
  _scanning = false;
  _rebuild();
  widgets::toast(this, i18n::tr(QStringLiteral("Bluetooth is off or not allowed for Larkspur")));
}

void RadioPage::_onFound(const BleDevice& device) {
  if (!StillShown(this) || !_scanning || !RadioFirmware::isRadio(device)) return;
  // A radio that is reported again keeps its first entry, together with the signal strength it had
  // then.
  for (const BleDevice& d : _found)
    if (d.id == device.id) return;
  _found.append(device);
  _rebuild();
}

void RadioPage::_stopScan() {
  // May be called without a search, as `_pick` and `hideEvent` do; then it clears the timer and
  // leaves the central and the body alone. The flag falls before the scan is stopped, so a late
  // find is dropped by `_onFound`.
  if (_timer) clock::current().cancel(_timer);
  _timer = 0;
  if (!_scanning) return;
  _scanning = false;
  disconnect(_results);
  BleCentral::current().stopScan();
  if (StillShown(this)) _rebuild();
}

void RadioPage::_pick(const BleDevice& device) {
  // This can replace the body while the tapped row still runs its handler. The row and its copy of
  // the device last until the event loop deletes the old body.
  _stopScan();
  const QString name = device.name.isEmpty() ? i18n::tr(QStringLiteral("Radio")) : device.name;
  detached(_app.radio().choose(QStringLiteral("ble"), device.id, name, RadioFirmware::of(device)));
  // A choice made while an attempt runs tells nobody: show it here.
  _rebuild();
}

void RadioPage::_byAddress() {
  // Blanks around the address are cut, and a field with nothing else does nothing. The address
  // serves as both id and name, since a typed one brings no name along, and the firmware is set to
  // Meshtastic.
  const QString address = _address->text().trimmed();
  if (address.isEmpty()) return;
  // The focus leaves the field for the page, which keeps its Escape.
  setFocus(Qt::OtherFocusReason);
  detached(_app.radio().choose(QStringLiteral("tcp"), address, address, RadioFirmware::kMeshtastic));
  _rebuild();
}

QCoro::Task<> RadioPage::_talvInvite() {
  QPointer<RadioPage> self(this);
  const StillShown shown(this);
  const std::optional<QString> text = co_await askTalvInvite(this);
  // Without a text no invitation was given, and the stored one stays as it is.
  if (!text || !self || !shown) co_return;
  // From here on the task works on the application state and not on the page, so the invitation is
  // stored and the radio connected even when the page closes meanwhile. Just the toast depends on
  // the page.
  AppState& app = _app;
  // Stored before `connect` below, so that the new attempt can find it.
  co_await app.setRadioSecret(kPackItem, *text);
  const std::optional<TalvInvite> invite = TalvWire::invite(*text);
  // A text that does not parse and an invitation without a name both give an empty name, and the
  // toast then does without it.
  const QString name = invite ? invite->name : QString();
  if (self && shown)
    widgets::toast(this, name.isEmpty()
                             ? i18n::tr(QStringLiteral("The pack is connected."))
                             : i18n::tr(QStringLiteral("Pack connected:")) + QLatin1Char(' ') + name);
  co_await app.radio().connect();
}

// --- Body ------------------------------------------------------------------------

QString RadioPage::_shownState() const {
  // Equal keys mean no rebuild, so a value the body comes to show needs a place here. The
  // separator keeps neighbours apart: without it, 1 sent and 23 passed on would read 123, just
  // like 12 and 3.
  const FlockRadio& radio = _app.radio();
  QStringList parts;
  parts << QString::number(int(_scanning));
  for (const BleDevice& d : _found)
    parts << d.id;
  if (const auto& chosen = radio.chosen()) {
    for (auto it = chosen->constBegin(); it != chosen->constEnd(); ++it)
      parts << it.key() + QLatin1Char('=') + it.value();
    parts << QString::number(int(radio.state())) << radio.error();
    // The counters are part of the key, so the card follows them as they grow. Before there is a
    // driver these parts are missing, and its arrival alone changes the key.
    if (const RadioDriver* d = radio.driver())
      parts << d->name() << QString::number(d->sent()) << QString::number(d->relayed())
            << QString::number(d->received());
  }
  parts << QString::number(int(radio.up()));
  return parts.join(QLatin1Char('\x1f'));
}

void RadioPage::_rebuild(bool force) {
  const QString state = _shownState();
  if (!force && state == _shown) return;
  _shown = state;
  // Asked before the row is hidden, as hiding takes the focus away from the field.
  const bool typing = _address->hasFocus();
  _addressRow->hide();
  // Moved back to the page, or the row would be deleted together with the old body.
  _addressRow->setParent(this);
  if (_body) {
    // Hidden now, so that two bodies are not seen at once, but deleted later: a rebuild can come
    // from a tap on a row of this very body, whose handler has to return first.
    _body->hide();
    _body->deleteLater();
  }
  _body = new QWidget(_holder);
  _body->setObjectName(QStringLiteral("radioBody"));
  auto* column = new QVBoxLayout(_body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kCardGap);
  const FlockRadio& radio = _app.radio();
  const auto& chosen = radio.chosen();
  auto note = [&](const QString& english, const QString& name) {
    auto* text = new PageText(i18n::tr(english), kNoteSize, false, PageText::Tone::muted, _body);
    text->setObjectName(name);
    text->setContentsMargins(kTextInset, 0, kTextInset, 0);
    column->addWidget(text);
  };
  if (!chosen) {
    QList<QWidget*> rows;
    auto* search = _scanning ? new Row2(i18n::tr(QStringLiteral("Stop searching")),
                                        Row2Options{.onTap = [this] { _stopScan(); }})
                             : new Row2(i18n::tr(QStringLiteral("Search for radios nearby")),
                                        Row2Options{.onTap = [this] { detached(_scan()); }});
    search->setObjectName(_scanning ? QStringLiteral("stopSearch") : QStringLiteral("search"));
    rows << search;
    for (const BleDevice& d : _found) {
      QString line = firmwareLabel(RadioFirmware::of(d));
      // Tests whether a strength was reported, not its value, so a strength of 0 is shown too. A
      // full line reads "MeshCore · -71 dBm".
      if (d.rssi) line += QStringLiteral(" · ") + QString::number(*d.rssi) + QStringLiteral(" dBm");
      // The id stands in for a missing name, so nameless radios can be told apart in the list;
      // `_pick` saves such a one as "Radio". The device is captured by value, as the next search
      // clears `_found`.
      auto* row = new Row2(d.name.isEmpty() ? d.id : d.name,
                           Row2Options{.subtitle = line, .onTap = [this, d] { _pick(d); }});
      row->setObjectName(QStringLiteral("foundRadio"));
      rows << row;
    }
    if (_scanning && _found.isEmpty()) {
      auto* looking =
          new PageText(i18n::tr(QStringLiteral("Searching…")), kNoteSize, false, PageText::Tone::muted);
      looking->setObjectName(QStringLiteral("searching"));
      looking->setContentsMargins(settings_rows::kRowInsetH, 12, settings_rows::kRowInsetH, 12);
      rows << looking;
    }
    const QString help = i18n::tr(QStringLiteral(
        "Radios with Meshtastic, MeshCore and TALV work. Meshtastic and MeshCore radios ask for "
        "their PIN the first time: 480917 unless you changed it. A TALV radio wants its button "
        "held for three seconds."));
    auto* bluetooth = _card(_label(QStringLiteral("Bluetooth")), rows, help, _body);
    bluetooth->setObjectName(QStringLiteral("bluetoothCard"));
    column->addWidget(bluetooth);
    auto* network = _card(_label(QStringLiteral("Network")), {_addressRow}, std::nullopt, _body);
    network->setObjectName(QStringLiteral("networkCard"));
    // The row was hidden at the start of the rebuild and a change of parent hides a widget too, so
    // it has to be shown explicitly.
    _addressRow->show();
    column->addWidget(network);
  } else {
    // The address lives in the chosen radio now; the field is empty for the next one.
    _address->clear();
    column->addWidget(_chosenCard(_body));
    const QString fw = chosen->value(QStringLiteral("fw"));
    // The switch is for Meshtastic radios; the MeshCore driver, for one, answers `ring` with
    // false. A radio saved without a firmware entry counts as Meshtastic.
    if (!chosen->contains(QStringLiteral("fw")) || fw == RadioFirmware::kMeshtastic) {
      auto* ring =
          new PrefSwitch(_app, kRingPref, true, i18n::tr(QStringLiteral("Make the other radio beep")));
      ring->setObjectName(QStringLiteral("ringSwitch"));
      auto* card =
          _card(std::nullopt, {ring},
                i18n::tr(QStringLiteral("With a message a short signal goes to the radio of the person "
                                        "you write to, and its buzzer sounds. It starts working after "
                                        "the first exchange with that person.")),
                _body);
      card->setObjectName(QStringLiteral("ringCard"));
      column->addWidget(card);
    }
    note(QStringLiteral(
             "By radio: text and small pictures. A couple of hundred characters go at once; a picture "
             "goes as a small preview and takes about a minute, the picture itself follows when the "
             "server is back. A filled mark next to a message means the other side has it."),
         QStringLiteral("radioNote"));
  }
  // The old body stays in the layout, hidden, until it is deleted. Put in at the same index, the
  // new one comes before it and keeps the place.
  _column->insertWidget(_bodyIndex, _body);
  // The focus returns only if the field had it before and its row is not hidden, which it is once
  // a radio is chosen.
  if (typing && _addressRow->isVisibleTo(this)) _address->setFocus();
}

QWidget* RadioPage::_chosenCard(QWidget* parent) {
  FlockRadio& radio = _app.radio();
  // The optional is read without a check, so this needs a chosen radio; `_rebuild` calls it in
  // that case alone. The map is copied, so the card does not depend on the manager's own.
  const QMap<QString, QString> chosen = *radio.chosen();
  const RadioState state = radio.state();
  const RadioDriver* driver = radio.driver();
  const QString fw = chosen.value(QStringLiteral("fw"));
  // A driver's name can be empty until the radio has told it; until then the name saved with the
  // choice is shown.
  const QString title =
      driver && !driver->name().isEmpty() ? driver->name() : chosen.value(QStringLiteral("name"));
  // Chosen while an earlier attempt runs: not tried yet, it connects once that attempt ends.
  const bool queued = state == RadioState::off && radio.busy();
  const bool connecting = state == RadioState::connecting || queued;
  QString status;
  if (state == RadioState::ready)
    status = i18n::tr(QStringLiteral("Connected"));
  else if (connecting)
    status = i18n::tr(QStringLiteral("Connecting…"));
  else
    status = _errorText(radio.error());
  QList<QWidget*> rows;
  // The tint goes by `up`, which asks for a driver besides the ready state, while the danger tone
  // of the status line goes by the failed state alone.
  rows << new RadioHeader(title, status, radio.up(), state == RadioState::failed, connecting, parent);
  // Without a driver there is nothing to count, so the counters are left out rather than shown as
  // zeros.
  if (driver) {
    auto* counters = new QWidget(parent);
    counters->setObjectName(QStringLiteral("radioCounters"));
    auto* line = new QHBoxLayout(counters);
    line->setContentsMargins(settings_rows::kRowInsetH, 8, settings_rows::kRowInsetH, 8);
    line->addWidget(_count(driver->sent(), QStringLiteral("Sent"), counters), 1);
    line->addWidget(_count(driver->relayed(), QStringLiteral("Passed on by others"), counters), 1);
    line->addWidget(_count(driver->received(), QStringLiteral("Received"), counters), 1);
    rows << counters;
  }
  const bool talv = fw == RadioFirmware::kTalv;
  // These two errors are the ones a new invitation can settle, so the button comes with them and
  // not with other failures. "Try again" is still added below it.
  if (talv && state == RadioState::failed &&
      (radio.error() == TalvRadio::kNoInvite || radio.error() == TalvRadio::kOtherPack)) {
    auto* holder = new QWidget(parent);
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(settings_rows::kRowInsetH, 10, settings_rows::kRowInsetH, 10);
    auto* button = new PackButton(i18n::tr(QStringLiteral("Connect the TALV pack")), holder);
    connect(button, &QPushButton::clicked, this, [this] { detached(_talvInvite()); });
    line->addWidget(button);
    rows << holder;
  }
  // An off radio (chosen while an attempt ran) gets the same way out as a failed one.
  if (state == RadioState::failed || state == RadioState::off) {
    auto* again = new Row2(i18n::tr(QStringLiteral("Try again")),
                           Row2Options{.onTap = [this] { detached(_app.radio().connect()); },
                                       .color = ChatTheme::chat(this).accent});
    again->setObjectName(QStringLiteral("tryAgain"));
    rows << again;
  }
  // A working TALV radio can move to another pack through the same dialog; `_talvInvite` connects
  // again afterwards.
  if (talv && state == RadioState::ready) {
    auto* change = new Row2(i18n::tr(QStringLiteral("Change the TALV pack")),
                            Row2Options{.onTap = [this] { detached(_talvInvite()); }});
    change->setObjectName(QStringLiteral("changePack"));
    rows << change;
  }
  // Added in every state, so a radio that does not connect can be given up as well.
  auto* forget = new Row2(
      i18n::tr(QStringLiteral("Stop using this radio")),
      Row2Options{.onTap = [this] { detached(_app.radio().forget()); }, .color = widgets::dangerColor(this)});
  forget->setObjectName(QStringLiteral("forgetRadio"));
  rows << forget;
  auto* card = _card(std::nullopt, rows, std::nullopt, parent);
  card->setObjectName(QStringLiteral("chosenCard"));
  return card;
}

}  // namespace lk
