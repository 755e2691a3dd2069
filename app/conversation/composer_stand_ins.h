#pragma once
// Small stand-ins, under their own names, for the emoji panel, the sticker
// suggestions and pictures, the microphone button, the photo editor, the
// attachment panel and the send-time picker that the composer uses. Each
// keeps the signature its owner gives it; tests steer them through seams().

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "core/state.h"

namespace lk {

class AppState;

// One sticker the sticker tab offers: a server sticker or a built-in one.
struct StickerItem {
  QString setId;
  std::optional<SavedSticker> sticker;
  std::optional<QString> asset;

  // "f:" + file id, or "a:" + asset path.
  QString key() const;
};

// What the emoji panel's sticker callback is given; the file id wins.
struct StickerChoice {
  std::optional<qint64> fileId;
  std::optional<QString> asset;
};

class EmojiPanel : public QWidget {
  Q_OBJECT
 public:
  using OnEmoji = std::function<void(const QString&)>;
  using OnErase = std::function<void()>;
  using OnSticker = std::function<void(StickerChoice)>;
  using OnGif = std::function<void(FileRef)>;

  EmojiPanel(AppState& app, int height, OnEmoji onEmoji, OnErase onErase, OnSticker onSticker, OnGif onGif,
             bool flag, int number, QWidget* parent = nullptr);
  bool offersStickers() const { return bool(_onSticker); }
  bool offersGifs() const { return bool(_onGif); }
  // What the panel's buttons call.
  void pick(const QString& emoji) { _onEmoji(emoji); }
  void erase() { _onErase(); }
  void pickSticker(StickerChoice choice) {
    if (_onSticker) _onSticker(std::move(choice));
  }
  void pickGif(FileRef file) {
    if (_onGif) _onGif(std::move(file));
  }
  QSize sizeHint() const override { return {320, _height}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _height;
  OnEmoji _onEmoji;
  OnErase _onErase;
  OnSticker _onSticker;
  OnGif _onGif;
};

namespace sticker_tab {

// Stickers of the library whose emoji is the text, when it is one emoji.
QList<StickerItem> stickersForEmoji(AppState& app, const QString& text);

}  // namespace sticker_tab

// A sticker's picture, decoded size px wide.
class StickerImage : public QWidget {
  Q_OBJECT
 public:
  StickerImage(AppState& app, StickerItem item, int size, QWidget* parent = nullptr);
  const StickerItem& item() const { return _item; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  StickerItem _item;
  int _size;
};

// The composer's action button while it has no content.
class MicButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 44;
  MicButton(bool roundMode, std::function<void()> onToggle, QWidget* parent = nullptr);
  bool roundMode() const { return _round; }
  QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool _round;
  std::function<void()> _onToggle;
};

namespace attach {

// Completes when the panel closes; sets *captionTaken when it sent or
// scheduled something with the caption.
QCoro::Task<> showAttachPanel(QWidget* context, AppState& app, QString caption,
                              std::shared_ptr<bool> captionTaken, qint64 chatId, bool rich,
                              std::optional<qint64> replyTo, bool viaRadio);

}  // namespace attach

namespace schedule_ui {

// The chosen time, or nothing when the sheet is dismissed.
QCoro::Task<std::optional<QDateTime>> pickSendTime(QWidget* context, std::optional<QDateTime> initial = {});
// The sheet of the chat's scheduled messages.
QCoro::Task<> showScheduled(QWidget* context, AppState& app, qint64 chatId);

}  // namespace schedule_ui

namespace stand_ins {

// What the stand-ins answer in tests instead of showing anything.
struct Seams {
  std::function<std::optional<QDateTime>()> sendTime;
  // Given the caption and the taken flag; returns when the panel "closes".
  std::function<void(const QString& caption, bool& taken)> attachPanel;
  int scheduledSheets = 0;
};
Seams& seams();

}  // namespace stand_ins

}  // namespace lk
