#include "settings/settings.h"

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <array>

#include "base/i18n.h"
#include "core/state.h"
#include "home/header.h"
#include "kit/navigator.h"
#include "kit/sheet.h"
#include "kit/theme.h"

namespace lk {

namespace {

constexpr int kRowHeight = 44;
constexpr int kRowSide = 12;
constexpr int kRowRadius = 12;
constexpr int kTitleSize = 22;
constexpr int kPadding = 24;

struct PageInfo {
  SettingsPage page;
  const char* name;
  const char* title;
};

constexpr std::array<PageInfo, settings::kPageCount> kPages = {{
    {SettingsPage::profile, "profile", "My profile"},
    {SettingsPage::editProfile, "editProfile", "Edit profile"},
    {SettingsPage::general, "general", "General"},
    {SettingsPage::notifications, "notifications", "Notifications and sounds"},
    {SettingsPage::privacy, "privacy", "Privacy and security"},
    {SettingsPage::data, "data", "Data and storage"},
    {SettingsPage::sessions, "sessions", "Devices"},
    {SettingsPage::appearance, "appearance", "Appearance"},
    {SettingsPage::language, "language", "Language"},
    {SettingsPage::stickers, "stickers", "Stickers and emoji"},
    {SettingsPage::folders, "folders", "Chat folders"},
    {SettingsPage::server, "server", "Server"},
}};

// One row of the index: a title, highlighted while selected.
class IndexRow : public QWidget {
 public:
  IndexRow(QString text, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _text(std::move(text)), _onTap(std::move(onTap)) {
    setFixedHeight(kRowHeight);
    setCursor(Qt::PointingHandCursor);
  }
  void setSelected(bool on) {
    _selected = on;
    update();
  }
  bool selected() const { return _selected; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChatColors& c = ChatTheme::chat(this);
    const QRectF box = QRectF(rect()).adjusted(kRowSide, 2, -kRowSide, -2);
    if (_selected) {
      p.setPen(Qt::NoPen);
      p.setBrush(c.accentBase);
      p.drawRoundedRect(box, kRowRadius, kRowRadius);
    }
    p.setPen(_selected ? QColor(Qt::white) : palette().color(QPalette::WindowText));
    p.drawText(box.adjusted(kRowSide, 0, -kRowSide, 0), Qt::AlignVCenter | Qt::AlignLeft, _text);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  QString _text;
  std::function<void()> _onTap;
  bool _selected = false;
};

}  // namespace

QList<SettingsPage> settings::allPages() {
  QList<SettingsPage> out;
  for (const PageInfo& p : kPages)
    out << p.page;
  return out;
}

QString settings::pageName(SettingsPage page) {
  return QString::fromLatin1(kPages[size_t(page)].name);
}

std::optional<SettingsPage> settings::pageNamed(const QString& name) {
  for (const PageInfo& p : kPages)
    if (name == QLatin1String(p.name)) return p.page;
  return std::nullopt;
}

QString settings::pageTitle(SettingsPage page) {
  return i18n::tr(QString::fromUtf8(kPages[size_t(page)].title));
}

SettingsList::SettingsList(AppState& app, std::optional<SettingsPage> selected, OpenPage onOpen,
                           std::function<void()> onSaved, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _selected(selected),
      _onOpen(std::move(onOpen)),
      _onSaved(std::move(onSaved)) {
  setObjectName(QStringLiteral("settingsList"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new SideHeader(_app, i18n::tr(QStringLiteral("Settings")), nullptr, nullptr, this));
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setStyleSheet(QStringLiteral(
      "QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* body = new QWidget;
  body->setAutoFillBackground(false);
  auto* rows = new QVBoxLayout(body);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  _saved = new IndexRow(
      i18n::tr(QStringLiteral("Saved Messages")),
      [this] {
        if (_onSaved) _onSaved();
      },
      body);
  _saved->setObjectName(QStringLiteral("savedMessagesRow"));
  rows->addWidget(_saved);
  for (const PageInfo& info : kPages) {
    const SettingsPage page = info.page;
    auto* row = new IndexRow(
        settings::pageTitle(page),
        [this, page] {
          if (_onOpen) _onOpen(page);
        },
        body);
    row->setObjectName(QStringLiteral("settingsRow.") + settings::pageName(page));
    rows->addWidget(row);
    _rows << row;
  }
  rows->addStretch(1);
  scroll->setWidget(body);
  layout->addWidget(scroll, 1);
  _paintRows();
}

void SettingsList::setSelected(std::optional<SettingsPage> page) {
  _selected = page;
  _paintRows();
}

QWidget* SettingsList::rowOf(SettingsPage page) const {
  return _rows.value(int(page));
}

void SettingsList::_paintRows() {
  for (int i = 0; i < _rows.size(); ++i)
    static_cast<IndexRow*>(_rows[i])->setSelected(_selected && int(*_selected) == i);
}

SettingsDetail::SettingsDetail(AppState& app, SettingsPage page, bool pushed, QWidget* parent)
    : QWidget(parent), _page(page), _pushed(pushed) {
  Q_UNUSED(app);
  setObjectName(QStringLiteral("settingsDetail"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding + (pushed ? 16 : 0), kPadding, kPadding);
  auto* title = new QLabel(settings::pageTitle(page), this);
  title->setObjectName(QStringLiteral("settingsTitle"));
  QFont f = title->font();
  f.setPixelSize(kTitleSize);
  f.setBold(true);
  title->setFont(f);
  layout->addWidget(title);
  layout->addStretch(1);
}

void SettingsDetail::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), ChatTheme::of(this).scaffold);
}

QCoro::Task<> editFolder(QWidget* context, AppState& app, std::optional<ChatFolder> folder) {
  // The editor's first form: the folder's name, saved when it is not empty.
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(kPadding, 0, kPadding, kPadding);
  auto* name = new QLineEdit(body);
  name->setObjectName(QStringLiteral("folderName"));
  name->setPlaceholderText(i18n::tr(QStringLiteral("Folder name")));
  if (folder) name->setText(folder->name);
  auto* save = new QPushButton(i18n::tr(QStringLiteral("Save")), body);
  save->setProperty("lkRole", QStringLiteral("filled"));
  layout->addWidget(name);
  layout->addWidget(save);
  QObject::connect(save, &QPushButton::clicked, body,
                   [body, name] { sheet::close(body, QVariant(name->text().trimmed())); });
  const auto answer = co_await sheet::show(context, body);
  if (!answer || answer->toString().isEmpty()) co_return;
  ChatFolder saved = folder ? *folder : ChatFolder{};
  saved.name = answer->toString();
  co_await app.saveFolder(saved);
}

}  // namespace lk
