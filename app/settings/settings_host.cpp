// The page host: header with back, title and Edit/Done, the page below.
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/motion_views.h"
#include "kit/navigator.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "settings/appearance_pages.h"
#include "settings/data_page.h"
#include "settings/folders_page.h"
#include "settings/general_page.h"
#include "settings/notifications_page.h"
#include "settings/privacy_page.h"
#include "settings/sessions_page.h"
#include "settings/settings.h"

#include <QEvent>
#include "settings/settings_profile.h"
#include "stickers/sticker_settings.h"

namespace lk {

namespace {

constexpr int kHeaderHeight = 56;
constexpr int kHeaderSide = 12;
constexpr int kBackHeight = 40;
constexpr int kBackIcon = 20;
constexpr int kTitleSize = 17;
constexpr int kButtonSize = 16;

// A tap target over its child.
class Tap : public QWidget {
 public:
  // The child is made blind to the mouse so that a press on it lands here. The layout makes this
  // widget its parent, and so its owner.
  Tap(QWidget* child, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _onTap(std::move(onTap)) {
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(child);
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // A tap counts on release inside the bounds, so dragging off before letting go cancels it.
    // Other buttons and an empty callback do nothing.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

// A flat key in the accent, coloured again when the theme or accent changes.
class AccentTextButton : public QPushButton {
 public:
  AccentTextButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    _colour();
    // Its own style sheet keeps the parents' palette changes away from it.
    if (ThemeController* themes = ThemeController::of(this))
      connect(themes, &ThemeController::changed, this, [this] { _colour(); });
  }

 private:
  void _colour() {
    const QColor accent = ChatTheme::of(this).text.accent;
    // An unchanged accent stops here, which saves a restyle on unrelated theme changes. _shown
    // starts as an invalid colour, so the first call gets through.
    if (accent == _shown) return;
    _shown = accent;
    setStyleSheet(
        QStringLiteral("QPushButton { border: none; background: transparent; color: %1; padding: 6px; }")
            .arg(accent.name()));
  }
  QColor _shown;
};

// A title that ends in "…" where the header has no room for all of it.
class FittedTitle : public QLabel {
 public:
  using QLabel::QLabel;
  void setFull(const QString& text) {
    // The whole text is kept apart from the shown one, because each fit must start from it: a
    // title that was already cut could not get its letters back when the header widens.
    _full = text;
    _fit();
  }
  // A label's own minimum width follows its text and would keep the header from shrinking. Zero
  // lets the layout squeeze the title, and _fit() then shortens it.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    _fit();
  }

 private:
  void _fit() {
    const QString shown = fontMetrics().elidedText(_full, Qt::ElideRight, width());
    // A new text asks for a new layout, which may resize the label and lead back here, so an equal
    // text is left alone.
    if (text() != shown) setText(shown);
  }
  QString _full;
};

QWidget* textButton(const QString& text, std::function<void()> onTap, QWidget* parent) {
  auto* b = new AccentTextButton(text, parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  QFont f = b->font();
  f.setPixelSize(kButtonSize);
  f.setWeight(QFont::DemiBold);
  b->setFont(f);
  QObject::connect(b, &QPushButton::clicked, b, [onTap] { onTap(); });
  return b;
}

}  // namespace

// _given and _page start out equal: the first remembers what the outside asked for, the second
// follows the steps taken inside the host. The header is built once with all its keys, and
// _header() later shows those that suit the page.
SettingsDetail::SettingsDetail(AppState& app, SettingsPage page, bool pushed, QWidget* parent)
    : QWidget(parent), _app(app), _given(page), _page(page), _pushed(pushed) {
  setObjectName(QStringLiteral("settingsDetail"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, pushed ? kTitleInset : 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QWidget;
  header->setFixedHeight(kHeaderHeight);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(kHeaderSide, 0, kHeaderSide, 0);
  auto* back = new LkIcon(QStringLiteral("back"), kBackIcon);
  back->followAccent();
  _backButton = new Tap(
      Glass::capsule(back, kBackHeight), [this] { _back(); }, header);
  _backButton->setObjectName(QStringLiteral("settingsBack"));
  _backButton->setFixedSize(kBackHeight, kBackHeight);
  _title = new FittedTitle(header);
  _title->setObjectName(QStringLiteral("settingsTitle"));
  _title->setTextFormat(Qt::PlainText);
  _title->setAlignment(Qt::AlignCenter);
  QFont f = _title->font();
  f.setPixelSize(kTitleSize);
  f.setWeight(QFont::DemiBold);
  _title->setFont(f);
  _edit = textButton(
      i18n::tr(QStringLiteral("Edit")), [this] { _go(); }, header);
  _edit->setObjectName(QStringLiteral("settingsEdit"));
  _done = textButton(
      i18n::tr(QStringLiteral("Done")), [this] { detached(done()); }, header);
  _done->setObjectName(QStringLiteral("settingsDone"));
  // The sides are as wide as each other, so the title stays centred.
  auto* left = new QWidget(header);
  auto* leftRow = new QHBoxLayout(left);
  leftRow->setContentsMargins(0, 0, 0, 0);
  // Adding the key to this row moves it from header to left, so its parentWidget() is the side
  // whose width _header() fixes.
  leftRow->addWidget(_backButton);
  leftRow->addStretch(1);
  auto* right = new QWidget(header);
  auto* rightRow = new QHBoxLayout(right);
  rightRow->setContentsMargins(0, 0, 0, 0);
  rightRow->addStretch(1);
  rightRow->addWidget(_edit);
  rightRow->addWidget(_done);
  row->addWidget(left);
  row->addWidget(_title, 1);
  row->addWidget(right);
  auto* corner = new WindowCorner(header, this);
  corner->setFixedHeight(kHeaderHeight);
  layout->addWidget(corner);

  auto* bodyRow = new QHBoxLayout;
  bodyRow->setContentsMargins(0, 0, 0, 0);
  _switcher = new PaneSwitcher(0, this);
  // The page stops growing here and the stretches around it share the rest: a host 1000 wide gives
  // 680 to the page and 160 to each side.
  _switcher->setMaximumWidth(settings::kPageMaxWidth);
  bodyRow->addStretch(0);
  bodyRow->addWidget(_switcher, 1);
  bodyRow->addStretch(0);
  layout->addLayout(bodyRow, 1);
  // Pushed, Escape goes back as the back key does.
  if (pushed) widgets::closeOnEscape(this, [this] { _back(); });
  // _show() uses the switcher and the header's widgets, so it has to run after they are made.
  _show(page);
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    constexpr Changes kShown = Change::Prefs | Change::Accounts | Change::Users | Change::Link |
                               Change::Server | Change::Chats | Change::Folders | Change::Sessions;
    // The page inside is not made again, so a notification cannot throw away what is being typed
    // in the editor.
    if (what & kShown) _refresh();
  });
}

QWidget* SettingsDetail::content() const {
  return _switcher->pane();
}

void SettingsDetail::_header() {
  // The cast holds because the constructor makes _title a FittedTitle. A plain setText() would
  // bypass the stored full text, and the next resize would bring the old title back.
  static_cast<FittedTitle*>(_title)->setFull(settings::pageTitle(_page));
  _backButton->setVisible(!_stack.isEmpty() || _pushed);
  _edit->setVisible(_page == SettingsPage::profile);
  _done->setVisible(_page == SettingsPage::editProfile);
  // Both sides as wide as the wider one's keys: the title stays centred and
  // takes what a missing key leaves.
  int side = 0;
  // isHidden() reads the key's own flag, so it works before the window is shown, when isVisible()
  // is still false. The back key's fixed size counts through minimumWidth(). With that key at 40
  // and a Done key at 58, both sides get 58; with no key shown, both get 0.
  for (QWidget* key : {static_cast<QWidget*>(_backButton), _edit, _done})
    if (!key->isHidden()) side = std::max({side, key->sizeHint().width(), key->minimumWidth()});
  _backButton->parentWidget()->setFixedWidth(side);
  _edit->parentWidget()->setFixedWidth(side);
}

void SettingsDetail::_show(SettingsPage page) {
  _page = page;
  QWidget* made = nullptr;
  AppState& a = _app;
  switch (page) {
    case SettingsPage::profile:
      made = new ProfileViewPage(a);
      break;
    case SettingsPage::editProfile: {
      auto* editor = new EditProfilePage(a);
      // Kept so that done() can reach the editor. The pointer turns null by itself once the page
      // is deleted.
      _editor = editor;
      made = editor;
      break;
    }
    case SettingsPage::general:
      made = new GeneralPage(a);
      break;
    case SettingsPage::notifications:
      made = new NotificationsPage(a);
      break;
    case SettingsPage::privacy:
      made = new PrivacyPage(a);
      break;
    case SettingsPage::data:
      made = new DataPage(a);
      break;
    case SettingsPage::sessions:
      made = new SessionsPage(a);
      break;
    case SettingsPage::appearance:
      made = new AppearancePage(a);
      break;
    case SettingsPage::language:
      made = new LanguagePage(a);
      break;
    case SettingsPage::stickers:
      made = new StickersPage(a);
      break;
    case SettingsPage::folders:
      made = new FoldersPage(a);
      break;
    case SettingsPage::server:
      made = new ServerPage(a);
      break;
  }
  // _backwards is handed on with the new page, so callers set it before they call _show().
  _switcher->setPane(made, settings::pageName(page), _backwards);
  _header();
}

void SettingsDetail::_refresh() {
  // The profile pages follow the user themselves; the header follows the page.
  _header();
}

void SettingsDetail::setPage(SettingsPage page) {
  // Compared with _given, not _page: if the profile was chosen outside and the user has moved on
  // to the editor, choosing the profile again leaves the editor open.
  if (page == _given) return;
  _given = page;
  _backwards = false;
  _stack.clear();
  _show(page);
}

void SettingsDetail::_go() {
  _backwards = false;
  // The page being left has to be stored before _show() overwrites _page. From the profile the
  // stack becomes [profile].
  _stack.append(_page);
  _show(SettingsPage::editProfile);
}

void SettingsDetail::_back() {
  // Inner steps are undone first: with [profile] on the stack, the profile returns and the stack
  // is empty. The next call leaves the host if it was pushed, and otherwise does nothing.
  if (!_stack.isEmpty()) {
    _backwards = true;
    _show(_stack.takeLast());
    return;
  }
  if (!_pushed) return;
  if (Navigator* nav = Navigator::of(this)) nav->pop();
}

QCoro::Task<> SettingsDetail::done() {
  const StillShown guard(this);
  // Without a living editor there is nothing to save. The host may go away during the wait, so the
  // guard is tested before _back().
  if (QPointer<EditProfilePage> editor = _editor) {
    QCoro::Task<> saving = editor->save();
    co_await std::move(saving);
  }
  if (guard) _back();
}

void SettingsDetail::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), ChatTheme::chat(this).background);
}

}  // namespace lk
