#pragma once
// The composer of the open chat: what it shows in each mode, the text field
// with its key rules, typing notices and drafts, the emoji panel, sticker
// hints, the scheduled bar, the staged files and the notices that stand in
// its place (composer.cpp); sending what it holds (sending.cpp).

#include <QPointer>
#include <QTextEdit>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "conversation/chat_state.h"
#include "core/models.h"
#include "core/state.h"
#include "media/round.h"
#include "stickers/emoji_panel.h"
#include "stickers/sticker_tab.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace lk {

class AppState;
class ChatView;
class Composer;

namespace composer {

inline constexpr int kButton = 44;
inline constexpr int kGap = 8;
inline constexpr int kFieldRadius = 22;
inline constexpr int kFieldMin = 44;
inline constexpr int kMaxLines = 8;
inline constexpr int kTextPx = 17;
inline constexpr int kIconPx = 22;
inline constexpr int kReplyInset = 52;
inline constexpr int kHintsHeight = 80;
inline constexpr int kHintBox = 66;
inline constexpr int kHintDecode = 200;
inline constexpr int kScheduledHeight = 34;
inline constexpr int kStagedEdge = 84;
inline constexpr int kStagedRadius = 12;
inline constexpr int kThumbWidth = 240;
inline constexpr int kKeyboardMin = 150;
inline constexpr double kPanelShare = 0.38;
inline constexpr int kPanelMin = 220;
inline constexpr int kPanelMax = 340;
inline constexpr auto kDraftDelay = std::chrono::milliseconds(700);

// The options of one send: the radio route forced, silent for its recipients.
struct SendOptions {
  bool radio = false;
  bool silent = false;
};

// The extension after the last "." is a picture's.
bool isPicture(const QString& path);
// The rim around the round buttons and the hints.
QColor rim(const QWidget* context);

}  // namespace composer

// The composer's text field: grows from one to eight lines, stages dropped
// and pasted files instead of inserting them.
class ComposerField : public QTextEdit {
  Q_OBJECT
 public:
  ComposerField(Composer& composer, QTextDocument* document, QWidget* parent = nullptr);
  // The height for the current text: one to eight lines, at least 44 px.
  int wantedHeight() const;

 protected:
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  Composer& _composer;
};

class Composer : public QWidget {
  Q_OBJECT
 public:
  using SendOptions = composer::SendOptions;
  using SelectionBar = std::function<QWidget*(QWidget* parent)>;
  using PhotoEditor = std::function<QCoro::Task<std::optional<QString>>(QWidget* context, QString path)>;

  // The editor a staged picture opens in; tests answer it in its place.
  static PhotoEditor& photoEditor();

  explicit Composer(ChatView& view, QWidget* parent = nullptr);
  ~Composer() override;

  ChatViewState& state() const;
  ComposerField* field() const { return _field; }
  // Follows the view state: the mode, the strips, the buttons.
  void rebuild();
  // The text with white space at both ends removed is not empty, or files are staged.
  bool hasContent() const;
  // While messages are picked the bar it builds stands in the composer's place.
  void setSelectionBar(SelectionBar build);

  // Keys of the text field: true when handled.
  bool onKey(QKeyEvent* event);
  void toggleEmoji();
  void closeEmoji();
  void learnKeyboard(int bottomInset);
  void insertEmoji(const QString& text);
  void eraseBack();
  void closeReply();
  QCoro::Task<> attach();
  QCoro::Task<> editStaged(int index);
  // Stages local files with their thumbnails, in order.
  QCoro::Task<> stageFiles(QStringList paths);
  // Stages a pasted picture, kept in the private cache folder.
  QCoro::Task<> stageImage(QImage image);

  // sending.cpp
  QCoro::Task<> send(SendOptions options = {});
  QCoro::Task<> sendMenu();
  QCoro::Task<> scheduleCurrent();
  void sendSticker(StickerChoice choice);
  void sendGif(FileRef file);
  void startEdit(const Message& message);
  bool radioMine() const;
  bool radioReady() const;
  bool viaRadio() const;
  void pressRadio();

  // The pieces, for the view and tests.
  QWidget* sendButton() const { return _send; }
  QWidget* micButton() const { return _mic; }
  QWidget* attachButton() const { return _attach; }
  QWidget* radioToggle() const { return _radio; }
  QWidget* emojiButton() const { return _emojiButton; }
  EmojiPanel* emojiPanel() const { return _panel; }
  QWidget* body() const { return _body; }

 Q_SIGNALS:
  // The composer's height may have changed.
  void resized();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  friend class ComposerField;
  enum class Mode { none, selection, adminsOnly, secretNoKey, full };

  // A change that the composer makes itself: no typing notice, no draft save.
  void _setText(const QString& text);
  void _userEdited();
  void _saveDraft(const QString& text);
  void _toast(const QString& text);
  void _rebuildFull(const Chat* chat);
  void _syncReply();
  void _syncHints(bool show);
  void _syncScheduled(bool show);
  void _syncStaged(bool show);
  void _syncButtons();
  void _syncPanel(bool show);
  void _fitField();
  // The action button that just came in grows and fades in.
  void _popIn(QWidget* button);
  void _clearBody();
  Mode _modeOf(const Chat* chat) const;
  // What decides the composer's layout, besides the field's height.
  QString _shape() const;
  QWidget* _stagedItem(int index, const StagedFile& file);
  QWidget* _hintsStrip(const QList<StickerItem>& items);
  void _useHint(const StickerItem& item);
  bool _editNewest();
  // The reply of the composer, taken for a sticker or GIF.
  std::optional<qint64> _takeReplyId();
  // A sticker or GIF on its way: a failure is a notice, else the list goes to its end.
  QCoro::Task<> _sendQuick(std::function<QCoro::Task<>()> send);
  // The microphone: a tap records, a right click or long press switches the mode.
  void _micTap();
  void _toggleMicMode();
  QCoro::Task<> _recordRound();
  // The recorder bar that stands in for the input row while recording.
  QWidget* _voiceBar();
  bool _voiceByRadio() const;
  void _voiceDone(VoiceRecording recording);

  ChatView& _view;
  AppState& _app;
  const qint64 _chatId;
  QVBoxLayout* _column = nullptr;
  Mode _mode = Mode::none;
  // Mode-only content (selection bar, notices).
  QWidget* _body = nullptr;
  SelectionBar _selectionBar;
  // The composer proper.
  QWidget* _full = nullptr;
  QLabel* _micHint = nullptr;
  QWidget* _reply = nullptr;
  QString _replyKey;
  QWidget* _hints = nullptr;
  QString _hintsKey;
  QWidget* _scheduled = nullptr;
  QLabel* _scheduledText = nullptr;
  QWidget* _staged = nullptr;
  QString _stagedKey;
  QWidget* _row = nullptr;
  QWidget* _attach = nullptr;
  QWidget* _radio = nullptr;
  QWidget* _fieldBox = nullptr;
  ComposerField* _field = nullptr;
  QWidget* _emojiButton = nullptr;
  QWidget* _send = nullptr;
  QWidget* _mic = nullptr;
  bool _micRound = false;
  QMetaObject::Connection _micHintSub;
  QWidget* _recorder = nullptr;
  EmojiPanel* _panel = nullptr;
  QString _panelKey;
  int _quiet = 0;
  // The user has put the caret somewhere; before that the panel inserts at the end.
  bool _caretPlaced = false;
  int _fieldHeight = 0;
  QString _lastShape;
  bool _focusTaken = false;
  bool _sendShown = false;
  bool _built = false;
};

// In a secret chat whose key this device lacks: waiting, reading or lost.
class SecretNoKey : public QWidget {
  Q_OBJECT
 public:
  enum class State { waiting, reading, lost };
  SecretNoKey(AppState& app, const Chat& chat, std::function<void(qint64 userId)> onNew,
              QWidget* parent = nullptr);
  State state() const { return _state; }
  QString text() const { return _text; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  State _state;
  QString _text;
};

}  // namespace lk
