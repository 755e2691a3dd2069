/*
 * Shows a list of chat folders and the bottom sheet in which one folder is created or changed.
 * FoldersPage draws a row for each entry of app.folders, and a tap starts editFolder, which opens
 * a FolderEditor and waits for the sheet to close. The editor works on its own copies of the
 * folder's fields: its rows read them when built, and input in a row writes them back. Nothing
 * goes from the editor to AppState before Save, when edited() assembles the folder that editFolder
 * then passes to saveFolder. Deletion skips the editor and goes straight from a row's button to
 * AppState.
 */
#include "settings/folders_page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "base/i18n.h"
#include "base/platform.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/icons.h"
#include "kit/marks.h"
#include "kit/sheet.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "settings/settings.h"
#include "shared/settings_rows.h"

namespace lk {

namespace folders_page {

namespace {

constexpr int kPad = 16;
// Both the least height of a CheckRow and the height the editor's list assumes for rows it has not
// measured, so the two change together.
constexpr int kRowHeight = 48;
constexpr int kChip = 40;
constexpr int kChipIcon = 20;
constexpr int kTitleSize = 18;
constexpr int kLabelSize = 12;
constexpr int kDeleteIcon = 20;
constexpr int kIntroSize = 14;

// Row keys of the editor's list: two whole keys, then prefixes followed by a value, as in
// "type:private" or "chat:42". The constructor, the toggles and _build each put together or take
// apart these strings, so they must agree, and no prefix may begin another key.
const QString kName = QStringLiteral("name");
const QString kIcons = QStringLiteral("icons");
const QString kType = QStringLiteral("type:");
const QString kExclude = QStringLiteral("ex:");
const QString kLabel = QStringLiteral("label:");
const QString kChat = QStringLiteral("chat:");

// A row with a check box at its end; a click anywhere on it flips the box.
class CheckRow : public QWidget {
 public:
  // leading may be null; otherwise the layout makes it a child of this row, so the caller can pass
  // a widget without a parent. onToggle is called unchecked and must hold a function.
  CheckRow(QWidget* leading, const QString& title, bool on, std::function<void(bool)> onToggle,
           QWidget* parent)
      : QWidget(parent), _onToggle(std::move(onToggle)) {
    setMinimumHeight(kRowHeight);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kPad, 4, kPad, 4);
    row->setSpacing(12);
    if (leading) row->addWidget(leading);
    auto* label = new QLabel(title, this);
    // Chat titles land here, so text that looks like markup has to appear as typed.
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QStringLiteral("checkTitle"));
    QFont f = label->font();
    f.setPixelSize(15);
    label->setFont(f);
    row->addWidget(label, 1);
    _box = new QCheckBox(this);
    _box->setChecked(on);
    row->addWidget(_box);
    // clicked comes from the user's action only, not from setChecked, so the starting state above
    // does not call back. By then the box has already flipped, and checked is the new state.
    connect(_box, &QCheckBox::clicked, this, [this](bool checked) { _onToggle(checked); });
  }
  QCheckBox* box() const { return _box; }

 protected:
  // A release on the row outside the box reports the opposite of the box's state but leaves the
  // box as it is; the owner stores the value and refreshes the row. A release on the box is
  // handled by the box itself and does not come here, so one click reports once. Dragging off the
  // row before letting go cancels.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
      _onToggle(!_box->isChecked());
  }

 private:
  QCheckBox* _box;
  std::function<void(bool)> _onToggle;
};

QLabel* sectionLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text.toUpper(), parent);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(kLabelSize);
  f.setWeight(QFont::DemiBold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  l->setFont(f);
  l->setContentsMargins(kPad, 14, kPad, 4);
  // The colour is read from the parent's theme once, as the label is made.
  l->setStyleSheet(
      QStringLiteral("color: %1;").arg(settings_rows::secondaryText(parent).name(QColor::HexArgb)));
  return l;
}

// Makes list hold value once or not at all. Repeating a call changes nothing: turning 5 on twice
// in [3] gives [3, 5], and turning it off removes every copy.
template <typename T>
void setIn(QList<T>& list, const T& value, bool on) {
  if (on && !list.contains(value)) list.append(value);
  if (!on) list.removeAll(value);
}

}  // namespace

// The order here is the order of the chips in the editor, and the chosen key is what goes into
// ChatFolder::icon. A new key also needs an entry in iconAsset, or it is drawn as a plain folder.
const QStringList& iconKeys() {
  static const QStringList keys = {QStringLiteral("folder"), QStringLiteral("work"),   QStringLiteral("home"),
                                   QStringLiteral("star"),   QStringLiteral("people"), QStringLiteral("chat"),
                                   QStringLiteral("heart")};
  return keys;
}

// Maps a stored icon key to the name of its drawing. An empty or unknown key falls back to
// "folder", so a folder row has an icon whatever its data holds.
QString iconAsset(const QString& key) {
  static const QHash<QString, QString> assets = {{QStringLiteral("folder"), QStringLiteral("folder")},
                                                 {QStringLiteral("work"), QStringLiteral("briefcase")},
                                                 {QStringLiteral("home"), QStringLiteral("house")},
                                                 {QStringLiteral("star"), QStringLiteral("star")},
                                                 {QStringLiteral("people"), QStringLiteral("group")},
                                                 {QStringLiteral("chat"), QStringLiteral("chats")},
                                                 {QStringLiteral("heart"), QStringLiteral("heart_outline")}};
  return assets.value(key, QStringLiteral("folder"));
}

}  // namespace folders_page

namespace fp = folders_page;

// ---- FoldersPage

FoldersPage::FoldersPage(AppState& app, QWidget* parent)
    : ColumnPage(app, Change::Folders | Change::Prefs, parent) {
  setObjectName(QStringLiteral("FoldersPage"));
  // Has to run from this constructor: during ColumnPage's own, a virtual call would not yet reach
  // FoldersPage::build.
  rebuild();
}

// Sums up what a folder takes in, in a fixed order whatever the order of its types: private chats,
// groups, then the number of chats picked by hand. Exclusions are not mentioned, and a folder with
// only those reads "No chats".
QString FoldersPage::_describe(const ChatFolder& folder) {
  QStringList parts;
  if (folder.types.contains(QLatin1String("private"))) parts << i18n::tr(QStringLiteral("Private chats"));
  if (folder.types.contains(QLatin1String("groups"))) parts << i18n::tr(QStringLiteral("Groups"));
  if (!folder.include.isEmpty()) parts << i18n::chatsCount(int(folder.include.size()));
  return parts.isEmpty() ? i18n::tr(QStringLiteral("No chats")) : parts.join(QStringLiteral(", "));
}

void FoldersPage::build(QVBoxLayout* column) {
  // The lambdas below capture this reference, which binds them to the AppState itself and not to a
  // local of build, so they stay valid after build returns for as long as the AppState lives.
  AppState& app = _app;
  const QColor accent = ChatTheme::chat(this).accent;
  const QColor error = QColor::fromRgba(ChatTheme::of(this).scheme.error);

  auto* mark = new PageMark;
  column->addWidget(mark, 0, Qt::AlignHCenter);
  auto* intro = new QLabel(i18n::tr(
      QStringLiteral("Create folders for different groups of chats and switch between them quickly.")));
  intro->setObjectName(QStringLiteral("foldersIntro"));
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignCenter);
  intro->setContentsMargins(32, 0, 32, 0);
  QFont f = intro->font();
  f.setPixelSize(fp::kIntroSize);
  intro->setFont(f);
  intro->setStyleSheet(
      QStringLiteral("color: %1;").arg(settings_rows::secondaryText(this).name(QColor::HexArgb)));
  column->addWidget(intro);

  // The row callbacks check this before use, because the page could be gone when one runs.
  QPointer<FoldersPage> self(this);
  QList<QWidget*> rows;
  auto* create = new Row2(i18n::tr(QStringLiteral("Create a new folder")),
                          Row2Options{.onTap =
                                          [self, &app] {
                                            if (self) detached(editFolder(self, app, std::nullopt));
                                          },
                                      .color = accent,
                                      .chevron = true});
  create->setObjectName(QStringLiteral("createFolder"));
  rows.append(create);
  for (const ChatFolder& folder : app.folders) {
    auto* remove = new QPushButton;
    remove->setObjectName(QStringLiteral("deleteFolder"));
    remove->setFlat(true);
    remove->setCursor(Qt::PointingHandCursor);
    remove->setFixedSize(32, 32);
    remove->setToolTip(i18n::tr(QStringLiteral("Delete")));
    remove->setIcon(
        QIcon(icons::tinted(QStringLiteral("delete"), fp::kDeleteIcon, error, devicePixelRatioF())));
    remove->setIconSize(QSize(fp::kDeleteIcon, fp::kDeleteIcon));
    remove->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    // folder is copied into the lambda, as is done for onTap below, since the loop's reference
    // points into app.folders and that list can change before a click.
    connect(remove, &QPushButton::clicked, this, [&app, folder] { detached(app.deleteFolder(folder)); });
    auto* row = new Row2(
        folder.name, Row2Options{.subtitle = _describe(folder),
                                 .trailing = remove,
                                 .leading = new LkIcon(fp::iconAsset(folder.icon), fp::kFolderIcon, accent),
                                 .onTap = [self, &app, folder] {
                                   if (self) detached(editFolder(self, app, folder));
                                 }});
    // Folder 7 becomes "folder.7"; one without an id becomes "folder.0".
    row->setObjectName(QStringLiteral("folder.") + QString::number(folder.id.value_or(0)));
    rows.append(row);
  }
  column->addWidget(new Group(i18n::tr(QStringLiteral("Folders")),
                              i18n::tr(QStringLiteral("Folders appear as tabs above your chat list.")),
                              rows));

  auto* tags = new PrefSwitch(app, fp::kTagsKey, false, i18n::tr(QStringLiteral("Folder tags on chats")));
  tags->setObjectName(QStringLiteral("folderTags"));
  column->addWidget(new Group(
      std::nullopt, i18n::tr(QStringLiteral("Show folder names next to each chat in the list.")), {tags}));
}

// ---- FolderEditor

FolderEditor::FolderEditor(AppState& app, const ChatFolder& folder, bool isNew, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _folder(folder),
      _isNew(isNew),
      _name(folder.name),
      _icon(folder.icon),
      _types(folder.types),
      _exclude(folder.exclude),
      _include(folder.include) {
  // The members set above are working copies; _folder stays as it was given, so that edited() can
  // carry over what the editor does not change.
  setObjectName(QStringLiteral("folderEditor"));
  // The theme's field and filled-button looks.
  setStyleSheet(ChatTheme::of(parent).styleSheet());
  // The working sets hold each value once, in the order first added.
  _types.removeDuplicates();
  _exclude.removeDuplicates();
  // removeDuplicates exists for string lists only, so the ids go through setIn one by one: [5, 3,
  // 5] becomes [5, 3].
  QList<qint64> unique;
  for (const qint64 id : std::as_const(_include))
    fp::setIn(unique, id, true);
  _include = unique;

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* head = new QWidget(this);
  auto* headRow = new QHBoxLayout(head);
  headRow->setContentsMargins(fp::kPad, 0, fp::kPad, 8);
  auto* title = new QLabel(
      isNew ? i18n::tr(QStringLiteral("New folder")) : i18n::tr(QStringLiteral("Edit folder")), head);
  title->setObjectName(QStringLiteral("editorTitle"));
  QFont f = title->font();
  f.setPixelSize(fp::kTitleSize);
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  headRow->addWidget(title, 1);
  _save = new QPushButton(i18n::tr(QStringLiteral("Save")), head);
  _save->setObjectName(QStringLiteral("saveFolder"));
  _save->setProperty("lkRole", QStringLiteral("filled"));
  _save->setCursor(Qt::PointingHandCursor);
  // The folder is handed over before the sheet is told to close. The true answer tells Save apart
  // from a dismissed sheet; an empty name still closes it, and editFolder then drops the result.
  connect(_save, &QPushButton::clicked, this, [this] {
    if (_onSave) _onSave(edited());
    sheet::close(this, QVariant(true));
  });
  headRow->addWidget(_save);
  column->addWidget(head);

  _chatIds.reserve(app.chats.size());
  // These ten fixed rows come before the chats, and _build subtracts that ten to find a chat's id.
  // Adding or removing one here means changing the number there.
  QList<VirtualList::Key> keys = {fp::kName,
                                  fp::kIcons,
                                  fp::kLabel + QStringLiteral("included"),
                                  fp::kType + QStringLiteral("private"),
                                  fp::kType + QStringLiteral("groups"),
                                  fp::kLabel + QStringLiteral("exclude"),
                                  fp::kExclude + QStringLiteral("muted"),
                                  fp::kExclude + QStringLiteral("read"),
                                  fp::kExclude + QStringLiteral("archived"),
                                  fp::kLabel + QStringLiteral("chats")};
  keys.reserve(keys.size() + app.chats.size());
  // _chatIds and the chat keys are filled side by side and must keep the same order. They are a
  // snapshot: chats that arrive while the editor is open get no row.
  for (const Chat& c : std::as_const(app.chats)) {
    _chatIds.append(c.id);
    keys.append(fp::kChat + QString::number(c.id));
  }
  _list = new VirtualList(this);
  _list->setObjectName(QStringLiteral("editorList"));
  _list->setEstimatedHeight(fp::kRowHeight);
  // Rows are built on request, so their state lives in the editor's members and not in the
  // widgets; a row built again shows the current values.
  _list->setDelegate({.build = [this](int index, QWidget* parent) { return _build(index, parent); }});
  _list->setKeys(std::move(keys));
  column->addWidget(_list, 1);
}

// Puts the cursor in the name field of a new folder, on the first show only, so that a later show
// does not pull the focus back. The queued call is dropped if the editor is destroyed first.
void FolderEditor::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!_isNew || _focused) return;
  _focused = true;
  // Once the list has laid out its first rows.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (QLineEdit* field = nameField()) field->setFocus();
      },
      Qt::QueuedConnection);
}

// Null while the list has no widget for the name row, so callers must check.
QLineEdit* FolderEditor::nameField() const {
  QWidget* row = _list->widgetFor(fp::kName);
  return row ? row->findChild<QLineEdit*>(QStringLiteral("folderName")) : nullptr;
}

// Starts from the original folder, so the id, the position and other fields without a control
// survive. Ids in _include that have no row in the list are kept too, since only a toggle removes
// one.
ChatFolder FolderEditor::edited() const {
  ChatFolder out = _folder;
  out.name = _name.trimmed();
  out.icon = _icon;
  out.types = _types;
  out.exclude = _exclude;
  out.include = _include;
  return out;
}

// Refreshes the whole icon row, because both the chip left and the chip chosen change their look.
void FolderEditor::setIcon(const QString& key) {
  _icon = key;
  _list->refresh(fp::kIcons);
}

// Changes the working set first and refreshes after, as the row reads the set when it is built;
// the same order holds for the two toggles below.
void FolderEditor::toggleType(const QString& type, bool on) {
  fp::setIn(_types, type, on);
  _list->refresh(fp::kType + type);
}

void FolderEditor::toggleExclude(const QString& state, bool on) {
  fp::setIn(_exclude, state, on);
  _list->refresh(fp::kExclude + state);
}

void FolderEditor::toggleChat(qint64 chatId, bool on) {
  fp::setIn(_include, chatId, on);
  _list->refresh(fp::kChat + QString::number(chatId));
}

// Picks the kind of row by its key: whole keys first, then prefixes, and whatever is left is a
// chat.
QWidget* FolderEditor::_build(int index, QWidget* parent) {
  const QString key = _list->keyAt(index);
  if (key == fp::kName) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(fp::kPad, 4, fp::kPad, 8);
    auto* field = new QLineEdit(_name, box);
    field->setObjectName(QStringLiteral("folderName"));
    field->setPlaceholderText(i18n::tr(QStringLiteral("Folder name")));
    field->setAccessibleName(i18n::tr(QStringLiteral("Folder name")));
    // Typing updates _name without refreshing the row, so the field being typed in stays in place
    // with its cursor.
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) { _name = text; });
    row->addWidget(field);
    return box;
  }
  if (key == fp::kIcons) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(fp::kPad, 4, fp::kPad, 4);
    row->setSpacing(8);
    const ChatColors& colors = ChatTheme::chat(this);
    const QColor ink = QColor::fromRgba(ChatTheme::of(this).scheme.onSurface);
    for (const QString& k : fp::iconKeys()) {
      // If _icon is not among the keys, no chip is marked, even though the folder's row on the
      // page falls back to the folder drawing.
      const bool chosen = k == _icon;
      auto* chip = new QPushButton(box);
      chip->setObjectName(QStringLiteral("icon.") + k);
      chip->setCheckable(true);
      chip->setChecked(chosen);
      chip->setCursor(Qt::PointingHandCursor);
      chip->setFixedSize(fp::kChip, fp::kChip);
      chip->setIcon(QIcon(
          icons::tinted(fp::iconAsset(k), fp::kChipIcon, chosen ? colors.accent : ink, devicePixelRatioF())));
      chip->setIconSize(QSize(fp::kChipIcon, fp::kChipIcon));
      QColor fill = colors.accent;
      fill.setAlphaF(0.18f);
      chip->setStyleSheet(
          QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 10px; background: %2; }")
              .arg((chosen ? colors.accent : colors.border).name(QColor::HexArgb),
                   chosen ? fill.name(QColor::HexArgb) : QStringLiteral("transparent")));
      connect(chip, &QPushButton::clicked, this, [this, k] { setIcon(k); });
      row->addWidget(chip);
    }
    row->addStretch(1);
    return box;
  }
  if (key.startsWith(fp::kLabel)) {
    // Filled once, so it holds the untranslated words; the translation is looked up each time a
    // row is built.
    static const QHash<QString, QString> texts = {
        {QStringLiteral("included"), QStringLiteral("Included chats")},
        {QStringLiteral("exclude"), QStringLiteral("Exclude")},
        {QStringLiteral("chats"), QStringLiteral("Chats")}};
    auto* l = fp::sectionLabel(i18n::tr(texts.value(key.mid(fp::kLabel.size()))), parent);
    l->setParent(parent);
    return l;
  }
  if (key.startsWith(fp::kType)) {
    const QString type = key.mid(fp::kType.size());
    // Any type other than "private" is titled Groups, so a further type needs its own case here.
    const QString title = type == QLatin1String("private") ? i18n::tr(QStringLiteral("Private chats"))
                                                           : i18n::tr(QStringLiteral("Groups"));
    auto* r = new fp::CheckRow(
        nullptr, title, _types.contains(type), [this, type](bool on) { toggleType(type, on); }, parent);
    r->setObjectName(key);
    return r;
  }
  if (key.startsWith(fp::kExclude)) {
    const QString state = key.mid(fp::kExclude.size());
    static const QHash<QString, QString> texts = {{QStringLiteral("muted"), QStringLiteral("Muted")},
                                                  {QStringLiteral("read"), QStringLiteral("Read")},
                                                  {QStringLiteral("archived"), QStringLiteral("Archived")}};
    auto* r = new fp::CheckRow(
        nullptr, i18n::tr(texts.value(state)), _exclude.contains(state),
        [this, state](bool on) { toggleExclude(state, on); }, parent);
    r->setObjectName(key);
    return r;
  }
  // A chat of the list.
  const qint64 chatId = _chatIds.value(index - 10);
  const Chat* chat = _app.chatById(chatId);
  Avatar* avatar = nullptr;
  QString title;
  if (chat) {
    MediaSource* source = app_media::of(_app);
    // A chat with a peer takes its picture, name and colour id from that peer, while the row's
    // title below still comes from the chat.
    if (chat->peer) {
      avatar =
          new Avatar(source, chat->peer->displayName, chat->peer->id, chat->peer->avatarFile, fp::kAvatar);
    } else {
      avatar =
          new Avatar(source, chat->title, chat->id, chat->avatarFile, fp::kAvatar, false, chat->isSaved());
    }
    title = chat->isSaved() ? i18n::tr(QStringLiteral("Saved Messages")) : chat->title;
  }
  auto* r = new fp::CheckRow(
      avatar, title, _include.contains(chatId), [this, chatId](bool on) { toggleChat(chatId, on); }, parent);
  r->setObjectName(key);
  return r;
}

// ---- editFolder

QCoro::Task<> editFolder(QWidget* context, AppState& app, std::optional<ChatFolder> folder) {
  // folder is taken by value, so the coroutine owns its copy across the waits below; app is a
  // reference and must outlive them.
  const bool isNew = !folder;
  ChatFolder start;
  if (folder) {
    start = *folder;
  } else {
    // A new folder goes to the end: with three folders present it gets position 3.
    start.position = app.folders.size();
  }
  auto* editor = new FolderEditor(app, start, isNew);
  // The editor is created without a parent here, so the theme is taken from context, and this
  // style sheet replaces the one set in the constructor.
  editor->setStyleSheet(ChatTheme::of(context).styleSheet());
  // The values are taken as Save is pressed: the sheet's content goes with its exit animation.
  auto saved = std::make_shared<std::optional<ChatFolder>>();
  editor->setOnSave([saved](const ChatFolder& f) { *saved = f; });
  BottomSheet::Options options;
  options.maxWidth = fp::kSheetWidth;
  options.maxHeightFactor = fp::kSheetHeight;
  QCoro::Task<std::optional<QVariant>> shown = sheet::show(context, editor, options);
  // From here on neither context nor editor is used, as both may be gone once the sheet has
  // closed.
  const std::optional<QVariant> answer = co_await std::move(shown);
  // Saves only after a true answer with a stored folder and a name. edited() trims the name, so
  // one made of spaces counts as empty and nothing is saved.
  if (!answer || !answer->toBool() || !*saved || (*saved)->name.isEmpty()) co_return;
  // A local copy that lives in the coroutine until the save has finished.
  const ChatFolder folderToSave = **saved;
  QCoro::Task<> saving = app.saveFolder(folderToSave);
  co_await std::move(saving);
}

}  // namespace lk
