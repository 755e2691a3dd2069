#pragma once
// The page that chooses the wallpaper of all chats or of one chat: a grid of
// preview tiles ("Same as all chats" for a chat, "My photo", the twelve
// drawn styles). It keeps no state of its own: each build reads the
// preferences, a choice writes them, and a write of what it shows rebuilds it.

#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/wallpapers.h"

class QScrollArea;

namespace lk {

class WindowCorner;

// One tile of the picker: a rounded preview box over a one-line label.
class WallpaperTile : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRadius = 14;
  static constexpr int kLabelGap = 6;
  static constexpr int kLabelSize = 13;

  WallpaperTile(QWidget* preview, const QString& label, std::function<void()> onTap, bool selected,
                QWidget* over, QWidget* parent = nullptr);

  const QString& label() const { return _label; }
  bool selected() const { return _selected; }
  QWidget* preview() const { return _preview; }
  QWidget* over() const { return _over; }
  // The rectangle of the preview box.
  QRect box() const;
  // Runs the tap action.
  void tap();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  class Frame;

  QString _label;
  std::function<void()> _onTap;
  bool _selected;
  QWidget* _preview;
  QWidget* _over;
  Frame* _frame;
  bool _pressed = false;
};

class WallpaperPicker : public QWidget {
  Q_OBJECT
 public:
  // Lets the user pick one image; answers its path, or "" when cancelled.
  using PhotoDialog = std::function<QCoro::Task<QString>(QWidget* parent)>;
  // Stores one preference; completes when it is stored.
  using PrefWriter = std::function<QCoro::Task<>(QString key, QVariant value)>;

  static constexpr int kTileMaxWidth = 150;
  static constexpr double kTileAspect = 0.58;
  static constexpr int kRowGap = 14;
  static constexpr int kColumnGap = 12;
  static constexpr int kPadding = 16;
  static constexpr int kBarHeight = 56;
  static constexpr int kAddIconSize = 34;

  // Reads prefs and writes through write (by default straight to prefs).
  explicit WallpaperPicker(Prefs& prefs, std::optional<qint64> chatId = std::nullopt, PrefWriter write = {},
                           QWidget* parent = nullptr);

  std::optional<qint64> chatId() const { return _chatId; }
  QString title() const;
  // The tiles in grid order.
  QList<WallpaperTile*> tiles() const { return _tiles; }
  // Replaces the system's file dialog (tests hand in a path this way).
  void setPhotoDialog(PhotoDialog dialog) { _dialog = std::move(dialog); }

  // "wallpaper" for all chats, "wall." + id for one chat.
  QString _styleKey() const;
  // "wallphoto" for all chats, "wallphoto." + id for one chat.
  QString _photoKey() const;
  // The stored style of the scope: default -1 for a chat, 0 for all chats.
  int _current() const;
  // Stores a style under the scope's style key, then rebuilds if still shown.
  QCoro::Task<> _set(int style);
  // Lets the user pick a photo, copies it to the application-support folder
  // and makes it the scope's wallpaper; failures show a notice.
  QCoro::Task<> _pickPhoto();

  // The system's file dialog for one image.
  static QCoro::Task<QString> systemPhotoDialog(QWidget* parent);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  class Grid;

  // What a build shows, read from the preferences.
  struct Shown {
    int current = 0;
    QString photo;
    bool photoExists = false;
    int allStyle = 0;
    QString allPhoto;
    bool operator==(const Shown&) const = default;
  };

  Shown _shown() const;
  // Whether a write of key can change what the page shows.
  bool _follows(const QString& key) const;
  void _build();
  void _syncBack();
  WallpaperTile* _tile(QWidget* preview, const QString& label, std::function<void()> onTap, bool selected,
                       QWidget* over = nullptr);

  Prefs& _prefs;
  PrefWriter _write;
  std::optional<qint64> _chatId;
  PhotoDialog _dialog;
  QWidget* _back;
  // The bar's corner wrapper around the back key's row.
  WindowCorner* _bar = nullptr;
  QScrollArea* _scroll;
  QPointer<Grid> _grid;
  QList<WallpaperTile*> _tiles;
  Shown _built;
};

}  // namespace lk
