#pragma once
// Chat wallpapers: the twelve drawn styles, the painter with its doodle
// pattern and the process-wide cache of recorded doodle pictures, the chat
// background view, and the rule that says which wallpaper a chat shows.

#include <QColor>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPicture>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include "base/platform.h"
#include "base/prefs.h"

class QPainter;

namespace lk {

namespace wallpapers {

inline constexpr int kStyleCount = 12;
// The own photo of the scope.
inline constexpr int kPhoto = 100;
// A chat that follows the global choice.
inline constexpr int kFollowAll = -1;
// Styles outside the table are painted as this one.
inline constexpr int kFallbackStyle = 1;
// A missing photo falls back to this one in the chat.
inline constexpr int kDoodles = 0;

inline constexpr QRgb kVeil = 0x40000000;
inline constexpr double kCell = 62;
inline constexpr double kGridStart = -10;
inline constexpr double kOddRowStart = 21;
inline constexpr double kJitter = 14;
inline constexpr double kTurn = 0.9;
inline constexpr double kScaleMin = 0.82;
inline constexpr double kScaleSpread = 0.5;
inline constexpr double kStrokeWidth = 1.5;
inline constexpr unsigned kSeed = 7;
inline constexpr int kShapeCount = 16;
inline constexpr int kShapeStep = 7;
// The cache is emptied when it holds more than this many pictures and another comes.
inline constexpr int kCacheLimit = 24;

inline const prefs::Key<int> wallpaper = prefs::wallpaper;
inline const prefs::Key<QString> wallphoto{QStringLiteral("wallphoto"), QString()};

// "wall." + chat id; -1 follows all chats.
inline QString chatStyleKey(qint64 chatId) {
  return QStringLiteral("wall.") + QString::number(chatId);
}
// "wallphoto." + chat id.
inline QString chatPhotoKey(qint64 chatId) {
  return QStringLiteral("wallphoto.") + QString::number(chatId);
}

// Runs on the decoding thread before each photo is decoded (tests).
void _onDecode(std::function<void()> hook);

}  // namespace wallpapers

// One drawn style: name, gradient colours (none = the painter's base
// colour), whether doodles are drawn, and their colour (none = the ink).
struct WallpaperSpec {
  QString name;
  QList<QColor> colors;
  bool doodles = false;
  std::optional<QColor> doodleColor;

  // The twelve styles, indexed by style.
  static const QList<WallpaperSpec>& all();
};

// Paints a wallpaper style over an area with the given plain and ink colours.
class WallpaperPainter {
 public:
  QColor base;
  QColor ink;
  int style = 0;

  void paint(QPainter& p, const QSizeF& size) const;
  // Starts drawing the finished wallpaper of an area at a pixel ratio on a
  // worker thread; the first paint of that frame waits for it rather than
  // drawing it again. A frame kept or already on its way is not started
  // again; a later call for another frame drops the one on its way.
  void prepare(const QSizeF& size, qreal dpr) const;
  bool shouldRepaint(const WallpaperPainter& old) const;

  // The cache key: rounded width "x" rounded height "/" colour as unsigned ARGB in decimal.
  static QString cacheKey(const QSizeF& size, const QColor& color);
  // Inspection of the process-wide picture cache.
  static QStringList cachedKeys();
  static void clearCache();
  // How many doodle pictures were recorded in this process.
  static int recordings();

 private:
  // The doodle pattern for an area, drawn over the fill.
  static QPicture _doodles(const QSizeF& size, const QColor& color);
};

// The pair a chat shows: photo path (possibly empty) and style.
struct Wall {
  QString photo;
  int style = 0;
  bool operator==(const Wall&) const = default;
};

// The chat's own choice when its "wall." preference is 0 or more, else the global one.
Wall wallOf(const Prefs& prefs, qint64 chatId);

// Fills its box with a chat background: the photo (style 100, existing file)
// scaled to cover under a black veil, else the drawn style in the palette's
// wallpaper colours, with 100 drawn as "Doodles".
class ChatWallpaper : public QWidget {
  Q_OBJECT
 public:
  explicit ChatWallpaper(int style = 0, QString photo = {}, QWidget* parent = nullptr);

  int style() const { return _style; }
  QString photo() const { return _photo; }
  void setStyle(int style);
  void setPhoto(const QString& path);
  void setWall(const Wall& wall);
  // Whether the photo lies under the black veil (the chat does; previews may not).
  void setVeiled(bool veiled);
  bool veiled() const { return _veiled; }

  // The path of the photo on screen (the old one until the new one decodes).
  QString shownPhoto() const { return _shown.isNull() ? QString() : _shownPath; }
  // Whether the current fields show the photo rather than a drawn style.
  bool showsPhoto() const;

 Q_SIGNALS:
  void photoDecoded();
  // What it shows changed: another style, photo or veil (not a plain repaint).
  void changed();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _sync();
  QCoro::Task<> _decode(QString path, quint64 generation);

  int _style;
  QString _photo;
  QImage _shown;
  QString _shownPath;
  QString _loading;
  QString _failed;
  bool _veiled = true;
  Generation _generation;
  QImage _scaled;
};

}  // namespace lk
