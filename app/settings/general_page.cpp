/*
 * Builds the general settings page, its shortcut dialog and the call-device page, and hands out
 * the engine that lists the devices. Most rows read a preference while they are made and write it
 * back through AppState when tapped, so the pages keep no setting of their own. The device page
 * first draws itself with an empty list, then asks the engine in a coroutine and draws again with
 * the answer. It also redraws when AppState reports a preference change, which moves the check
 * marks.
 */
#include "settings/general_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <memory>

#include "base/i18n.h"
#include "base/platform.h"
#include "calls/rtc_gst.h"
#include "core/state.h"
#include "kit/dialogs.h"
#include "kit/navigator.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/toggle.h"
#include "kit/widgets.h"
#include "shared/settings_rows.h"

namespace lk {

namespace {

constexpr int kCapSize = 13;
constexpr int kLineSize = 15;
constexpr int kLineGap = 12;
constexpr int kMaxLabel = 120;

// Decodes as UTF-8 because some texts passed here hold characters outside ASCII, such as the
// command sign.
QString t(const char* text) {
  return i18n::tr(QString::fromUtf8(text));
}

// Returns the pointer by reference so that setEngine can assign through it. It starts as null,
// which means nothing is installed, and it does not own what it points to.
rtc::Engine*& installedEngine() {
  static rtc::Engine* engine = nullptr;
  return engine;
}

// A device label on one line, cut to a row's length.
QString oneLine(const QString& text) {
  // Line breaks and runs of spaces become single spaces before the length is measured.
  QString line = text.simplified();
  // The ellipsis counts towards the limit: a label of 130 characters keeps its first 119 and ends
  // at exactly 120.
  if (line.size() > kMaxLabel) line = line.left(kMaxLabel - 1) + QChar(0x2026);
  return line;
}

// One group of the device page: the heading in English, the device kind it collects, and the
// preference that stores the chosen device id.
struct Section {
  const char* title;
  const char* kind;
  const char* key;
};
// The order here is the order on the page.
constexpr Section kSections[] = {{"Microphone", "audioinput", "call.mic"},
                                 {"Camera", "videoinput", "call.cam"},
                                 {"Speakers", "audiooutput", "call.out"}};

}  // namespace

// Text for the dialog only. No key is bound here, so a shortcut that changes elsewhere has to be
// changed in this list too.
QList<std::pair<QString, QString>> general_page::shortcuts() {
  return {{QStringLiteral("Ctrl+K"), QStringLiteral("Search")},
          {QStringLiteral("Ctrl+0"), QStringLiteral("Saved Messages")},
          {QStringLiteral("Ctrl+,"), QStringLiteral("Settings")},
          {QString::fromUtf8("\u2191"), QStringLiteral("Edit the last message")},
          {QStringLiteral("Esc"), QStringLiteral("Cancel reply or editing")},
          {QStringLiteral("Enter"), QStringLiteral("Send")},
          {QStringLiteral("Shift+Enter"), QStringLiteral("New line")}};
}

rtc::Engine& general_page::engine() {
  // Looked up on each call, so installing or removing an engine takes effect at the next call,
  // even when the GStreamer one already exists.
  if (installedEngine()) return *installedEngine();
  // Made by the first call that finds nothing installed, then kept until the program ends.
  static std::unique_ptr<rtc::Engine> own = rtc::makeGstEngine();
  return *own;
}

// Stores the bare pointer. The engine must stay alive while it is installed and until a listing
// begun on it has ended.
void general_page::setEngine(rtc::Engine* engine) {
  installedEngine() = engine;
}

GeneralPage::GeneralPage(AppState& app, QWidget* parent) : PageColumn(app, parent) {
  setObjectName(QStringLiteral("GeneralPage"));
}

void GeneralPage::build(QVBoxLayout* column) {
  AppState& app = _app;
  column->addWidget(new Group(t("Power saving"), std::nullopt,
                              {new PrefSwitch(app, QStringLiteral("powerSave"), false, t("Power saving mode"),
                                              t("Fewer animations and effects"))}));
  column->addWidget(
      new Group(t("Emoji"), std::nullopt,
                {new PrefSwitch(app, QStringLiteral("emoji.replace"), true, t("Replace emoticons with emoji"),
                                QString::fromUtf8(":) \u2192 \U0001F642")),
                 new PrefSwitch(app, QStringLiteral("emoji.large"), true, t("Large emoji"),
                                t("Messages of only emoji are shown big"))}));

  // A plain switch: no haptic, and the row itself does not react.
  auto* callsSwitch = new ToggleSwitch(app.callsTab());
  callsSwitch->setObjectName(QStringLiteral("callsTab"));
  AppState* a = &app;
  // The switch is its own context object, so the connection ends with the row. The handler holds
  // only the AppState pointer and needs nothing from the page.
  connect(callsSwitch, &ToggleSwitch::toggled, callsSwitch,
          [a](bool on) { detached(a->setPrefs(InterfaceChange{.callsTab = on})); });
  auto* callsRow = new Row2(t("Calls tab"), Row2Options{.trailing = callsSwitch});
  // The callback announces Change::Prefs itself, so that listeners to that change learn of the new
  // value.
  auto* musicRow = new PrefSwitch(app, QStringLiteral("tab.music"), true, t("Music tab"), std::nullopt,
                                  [a](bool) { a->notify(Change::Prefs); });
  column->addWidget(
      new Group(t("Interface"), std::nullopt,
                {callsRow, musicRow,
                 new PrefSwitch(app, QStringLiteral("chatIds"), false, t("Show chat IDs in profiles"))}));

  // Turns null when the page is destroyed, so a tap handler that runs late does nothing.
  QPointer<GeneralPage> self(this);
  auto* keys =
      new Row2(t("Keyboard shortcuts"), Row2Options{.value = settings_pages::commandKey(t("\u2318 ?")),
                                                    .onTap =
                                                        [self] {
                                                          if (self) self->_shortcuts();
                                                        },
                                                    .chevron = true});
  keys->setObjectName(QStringLiteral("shortcutsRow"));
  column->addWidget(new Group(t("Quick access"), std::nullopt, {keys}));

  const bool enter = app.enterSends();
  // Both rows compare with the one value read above, so exactly one is marked: with enter true,
  // the first row is and the second is not. The lambda may capture by reference since it runs only
  // inside build; the tap handler outlives build and therefore copies.
  auto sendRow = [&](const QString& title, bool value, const char* name) {
    auto* row = new Row2(
        title, Row2Options{.leading = settings_rows::checkMark(enter == value, this),
                           .onTap = [a, value] { detached(a->setPrefs(InterfaceChange{.enter = value})); }});
    row->setObjectName(QString::fromLatin1(name));
    return row;
  };
  column->addWidget(
      new Group(t("Sending messages"), std::nullopt,
                {sendRow(t("With the Enter key"), true, "sendEnter"),
                 sendRow(settings_pages::commandKey(t("With \u2318 + Enter")), false, "sendCommandEnter")}));

  auto* devices = new Row2(t("Microphone, camera and speakers"), Row2Options{.onTap =
                                                                                 [self] {
                                                                                   if (self) self->_devices();
                                                                                 },
                                                                             .chevron = true});
  devices->setObjectName(QStringLiteral("devicesRow"));
  column->addWidget(new Group(t("Call settings"), std::nullopt, {devices}));
}

void GeneralPage::_shortcuts() {
  // Leaves room for the dialog's padding on both sides.
  const int width = general_page::kShortcutsWidth - 2 * Dialog::kPad;
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("shortcuts"));
  content->setFixedWidth(width);
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(kLineGap);
  // The colours are written into the style strings once, so an open dialog keeps those it was made
  // with.
  const QColor ink = QColor::fromRgba(ChatTheme::of(this).scheme.onSurface);
  const QColor line = settings_rows::secondaryText(this);
  for (const auto& [cap, label] : general_page::shortcuts()) {
    auto* row = new QHBoxLayout;
    auto* name = new QLabel(i18n::tr(label), content);
    name->setTextFormat(Qt::PlainText);
    QFont f = name->font();
    f.setPixelSize(kLineSize);
    name->setFont(f);
    name->setStyleSheet(QStringLiteral("color: %1").arg(ink.name()));
    row->addWidget(name, 1);
    auto* key = new QLabel(cap, content);
    key->setObjectName(QStringLiteral("keyCap"));
    key->setTextFormat(Qt::PlainText);
    QFont k = key->font();
    k.setPixelSize(kCapSize);
    k.setWeight(QFont::DemiBold);
    key->setFont(k);
    // The two-string arg fills %1 and %2 in one pass; the number for %3 needs a call of its own.
    key->setStyleSheet(
        QStringLiteral("color: %1; border: 1px solid %2; border-radius: %3px; padding: 2px 8px;")
            .arg(ink.name(), line.name())
            .arg(general_page::kCapRadius));
    row->addWidget(key);
    col->addLayout(row);
  }
  QCoro::Task<std::optional<int>> showing =
      dialogs::show(this, t("Keyboard shortcuts"), QString(), {}, DialogOptions{.content = content});
  detached(std::move(showing));
}

void GeneralPage::_devices() {
  Navigator* nav = Navigator::of(this);
  // Without a Navigator around the page, the tap does nothing.
  if (!nav) return;
  AppState* a = &_app;
  // The builder captures AppState rather than this page, so it does not depend on the page's
  // lifetime.
  detached(nav->push(widgets::macRoute([a] { return new DevicesPage(*a); })));
}

DevicesPage::DevicesPage(AppState& app, QWidget* parent) : SecurityPage(app, t("Call settings"), parent) {
  setObjectName(QStringLiteral("DevicesPage"));
  showContent();
  // Draws before the engine has answered: with no devices yet, the microphone and camera groups
  // show just their default row and there is no speaker group.
  _rebuild();
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & Change::Prefs) _rebuild();
  });
  detached(_load());
}

QCoro::Task<> DevicesPage::_load() {
  // Taken before the first suspension and tested after it, because the page may be gone when the
  // list arrives.
  const StillShown shown(this);
  QList<rtc::MediaDeviceInfo> listed;
  // Covers making the engine as well as asking it, since engine() may create one here.
  try {
    QCoro::Task<QList<rtc::MediaDeviceInfo>> listing = general_page::engine().enumerateDevices();
    listed = co_await std::move(listing);
  } catch (...) {
    // No list: only the system defaults.
    logFailure(QStringLiteral("device list"));
    // The rows drawn by the constructor stay in place.
    co_return;
  }
  if (!shown) co_return;
  _devices = std::move(listed);
  _rebuild();
}

void DevicesPage::_rebuild() {
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("devicesBody"));
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(settings_pages::kGroupGap);
  AppState* a = &_app;
  // Speakers can be chosen only if the engine lists an output. Two microphones and one camera give
  // two groups; the microphone and camera groups appear even with no device.
  bool outputs = false;
  for (const rtc::MediaDeviceInfo& d : std::as_const(_devices))
    outputs = outputs || d.kind == QLatin1String("audiooutput");
  for (const Section& s : kSections) {
    const QString kind = QString::fromLatin1(s.kind);
    if (kind == QLatin1String("audiooutput") && !outputs) continue;
    const QString key = QString::fromLatin1(s.key);
    // Nothing stored reads as an empty id, which is also the id of the default row, so that row is
    // marked. A stored id that is not in the list marks no row.
    const QString stored = _app.pref<QString>(key, QString());
    auto row = [&](const QString& title, const QString& id) {
      auto* r = new Row2(title, Row2Options{.leading = settings_rows::checkMark(stored == id, this),
                                            .onTap = [a, key, id] { detached(a->setPref(key, id)); }});
      r->setObjectName(QStringLiteral("device:") + kind + QLatin1Char(':') + id);
      return r;
    };
    QList<QWidget*> rows{row(t("System default"), QString())};
    for (const rtc::MediaDeviceInfo& d : std::as_const(_devices)) {
      if (d.kind != kind) continue;
      // A device without a label is shown by its id.
      rows << row(oneLine(d.label.isEmpty() ? d.deviceId : d.label), d.deviceId);
    }
    auto* group = new Group(t(s.title), std::nullopt, rows);
    group->setObjectName(QStringLiteral("section:") + kind);
    col->addWidget(group);
  }
  col->addStretch(1);
  // Hidden at once so that the old and new rows never show together. Deletion waits for the event
  // loop, because a rebuild may start from a tap on a row inside this very body.
  if (_body) {
    _body->hide();
    _body->deleteLater();
  }
  _body = body;
  _column->addWidget(body);
}

}  // namespace lk
