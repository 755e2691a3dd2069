#pragma once
// The row of story circles above the chat list, and the two ways into
// stories it shares with the viewer: publishing a new one and watching a list.

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "core/stories.h"

class QHBoxLayout;
class QScrollArea;

namespace lk {

class AppState;

namespace stories_bar {

inline constexpr int kAvatar = 58;
inline constexpr int kRingGap = 3;
inline constexpr double kRingWidth = 2.5;
inline constexpr int kRingBox = kAvatar + 2 * (kRingGap + 3);  // the avatar, the gap and the ring
inline constexpr int kLabelGap = 4;
inline constexpr int kLabelHeight = 16;
inline constexpr int kPad = 8;
inline constexpr int kHeight = kPad + kRingBox + kLabelGap + kLabelHeight + kPad;
inline constexpr int kNewWidth = 100;
inline constexpr int kWidth = 86;
inline constexpr int kBadge = 20;
inline constexpr QRgb kGradientFrom = 0xFF'22C55E;
inline constexpr QRgb kGradientTo = 0xFF'3B82F6;
inline constexpr QRgb kSeenRing = 0x59'9CA3AF;

// A picked file: its name, and its path when it has one.
struct Picked {
  QString name;
  QString path;
};
using Picker = std::function<QCoro::Task<QList<Picked>>(QWidget* context)>;
// Replaces the platform's file-open dialog (with {} the dialog again); for tests.
void setPicker(Picker picker);

}  // namespace stories_bar

// One entry of the bar: an avatar in a ring, an optional add badge with its
// own tap, and a one-line label under it.
class StoryCircle : public QWidget {
  Q_OBJECT
 public:
  enum class Ring { unseen, seen, none };

  // ring is asked at each paint: the viewer flips seen flags without a reload.
  StoryCircle(AppState& app, User user, QString label, std::function<Ring()> ring,
              std::function<void()> onTap, bool addBadge, std::function<void()> onBadge, int width,
              QWidget* parent = nullptr);

  const User& user() const { return _user; }
  const QString& label() const { return _label; }
  Ring ring() const { return _ring(); }
  bool hasBadge() const { return _addBadge; }
  // The shown (elided) label.
  QString shownLabel() const;
  QRect avatarRect() const;
  QRect badgeRect() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  User _user;
  QString _label;
  std::function<Ring()> _ring;
  std::function<void()> _onTap;
  bool _addBadge;
  std::function<void()> _onBadge;
  int _width;
};

// Loads the stories once when made; zero height until the server first answers.
class StoriesBar : public QWidget {
  Q_OBJECT
 public:
  explicit StoriesBar(AppState& app, QWidget* parent = nullptr);
  QSize sizeHint() const override;

  QList<StoryCircle*> circles() const;

 private:
  void _rebuild();

  AppState& _app;
  QScrollArea* _scroll = nullptr;
  QWidget* _row = nullptr;
  QHBoxLayout* _rowLayout = nullptr;
};

// Picks a picture or video and shows the publish page as a full-screen
// dialog page; completes when that page has closed, or at once without a pick.
QCoro::Task<> addStory(QWidget* context, AppState& app);
// Shows the viewer over exactly these groups, starting with groups[index].
void openStories(QWidget* context, AppState& app, QList<StoryGroup> groups, int index);

}  // namespace lk
