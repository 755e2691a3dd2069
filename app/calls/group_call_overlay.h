#pragma once
// The group-call layer above the screens: the ring, the lost-call note and
// the call screen with its tiles and keys; and the join that turns a failure
// into a notice, shared with the chat's banner and sheet.

#include <QColor>
#include <QHash>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <exception>
#include <functional>

#include <qcoro/qcorotask.h>

#include "calls/group_calls.h"

class QLabel;

namespace lk {

class Animation;
class AppState;
class Avatar;
class Spinner;
class Timer;
class VideoView;

// Columns and rows for n tiles.
struct GridShape {
  int columns = 1;
  int rows = 1;
};
GridShape gridShape(int n, bool landscape);
// Where each of n tiles lies in an area of W × H (landscape when W > H).
QList<QRect> groupGrid(int n, int width, int height);

// "5 participants", "1 participant", "21 участник", …
QString peopleCount(int count);
// The notice of a failed join.
QString joinNotice(const std::exception& error);
// Joins and shows a failure as a notice while context is on screen; never throws.
QCoro::Task<> joinGroupCall(QWidget* context, AppState& app, qint64 chatId, bool video);

// A filled circle with an icon and its label below; a tap on the circle plays
// the select feel and runs the action.
class CallKey : public QWidget {
  Q_OBJECT
 public:
  CallKey(QString icon, QString label, QColor fill, QColor iconColor, int size, std::function<void()> action,
          QWidget* parent = nullptr);
  const QString& icon() const { return _icon; }
  const QString& label() const { return _label; }
  QColor fill() const { return _fill; }
  QColor iconColor() const { return _iconColor; }
  QWidget* circle() const { return _circle; }
  QSize sizeHint() const override;

 private:
  QString _icon;
  QString _label;
  QColor _fill;
  QColor _iconColor;
  QWidget* _circle;
};

// One member's tile: the video or the avatar, the green outline while the
// member speaks, the name tag and the spinner while its link is missing.
class GroupTile : public QWidget {
  Q_OBJECT
 public:
  static constexpr auto kGlide = std::chrono::milliseconds(260);
  static constexpr auto kOutline = std::chrono::milliseconds(180);
  static constexpr QRgb kGreen = 0xFF34C759;
  static constexpr QRgb kFill = 0xFF1C2233;

  GroupTile(AppState& app, GroupPerson person, bool me, QWidget* parent = nullptr);
  void setPerson(GroupPerson person);
  const GroupPerson& person() const { return _person; }
  bool isMe() const { return _me; }
  bool speaking() const;
  bool picture() const;
  bool connecting() const;
  VideoView* video() const;
  Avatar* avatar() const { return _avatar; }
  QString name() const;
  // Moves to the place, gliding from where it is.
  void moveTo(const QRect& target);
  QRect target() const { return _target; }
  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  qint64 _engineId() const { return _me ? 0 : _person.userId; }
  void _place();
  AppState& _app;
  GroupPerson _person;
  bool _me;
  QPointer<VideoView> _video;
  Avatar* _avatar = nullptr;
  int _avatarSize = 0;
  Spinner* _spinner = nullptr;
  QWidget* _tag = nullptr;
  Animation* _glide;
  Animation* _outline;
  bool _speaking = false;
  QRect _from, _target;
};

class GroupCallScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr QRgb kBackground = 0xFF0E1220;
  static constexpr int kKeySize = 54;
  static constexpr int kKeysWidth = 480;

  explicit GroupCallScreen(AppState& app, QWidget* parent = nullptr);
  void refresh();
  QString title() const;
  QString status() const;
  QList<CallKey*> keys() const;
  QList<GroupTile*> tiles() const;
  bool alone() const;
  // The grid's area, in this screen's coordinates.
  QRect gridArea() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _rebuildKeys();
  void _layoutTiles();
  AppState& _app;
  QLabel* _title;
  QLabel* _status;
  QLabel* _alone;
  QWidget* _grid;
  QWidget* _keys;
  QWidget* _down;
  QList<GroupTile*> _tiles;
  QString _keyShape;
  Timer* _tick;
};

class RingingPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAvatar = 128;
  static constexpr int kKeySize = 62;
  static constexpr int kKeysWidth = 420;
  explicit RingingPanel(AppState& app, QWidget* parent = nullptr);
  QList<CallKey*> keys() const;
  QString kindText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class LostNote : public QWidget {
  Q_OBJECT
 public:
  explicit LostNote(AppState& app, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  AppState& _app;
};

class GroupCallOverlay : public QWidget {
  Q_OBJECT
 public:
  enum class Shows { nothing, ringing, lost, screen };
  explicit GroupCallOverlay(AppState& app, QWidget* parent = nullptr);
  // True while the overlay covers the screens below.
  static bool covers(AppState& app);
  static Shows choose(const GroupCallController& calls);
  Shows shows() const { return _shows; }
  GroupCallScreen* screen() const { return _screen; }
  RingingPanel* ringing() const { return _ringing; }
  LostNote* note() const { return _note; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  void _place();
  AppState& _app;
  Shows _shows = Shows::nothing;
  GroupCallScreen* _screen = nullptr;
  RingingPanel* _ringing = nullptr;
  LostNote* _note = nullptr;
  QString _ringKey;
};

}  // namespace lk
