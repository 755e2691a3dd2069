/*
 * Declares two widgets: one steps through groups of stories, the other publishes a single file
 * with a caption. The viewer's place is a pair of indices, and its accessors read the current
 * group and story through them. Longer work such as sending a reply, deleting and publishing is
 * declared as coroutines, so a call can return before the work is finished. Each widget keeps a
 * reference to AppState, which must outlive it, and owns its video player, lending out only a raw
 * pointer.
 */
#pragma once
// The story viewer (one segment per story, view reports, replies, the
// author's view count and delete) and the publish page of a new story.

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "base/platform.h"
#include "core/stories.h"
#include "kit/motion.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace lk {

class AppState;
class FileImageView;
class MediaStream;
class Spinner;
class VideoPlayer;

namespace story_viewer {

inline constexpr std::chrono::milliseconds kPhoto{6000};
inline constexpr std::chrono::milliseconds kVideoUnknown{10'000};
inline constexpr std::chrono::milliseconds kOpenLimit{10'000};
inline constexpr std::chrono::milliseconds kHold{500};
inline constexpr double kCloseSpeed = 300;  // points per second, downward
inline constexpr int kSegmentHeight = 3;
inline constexpr int kAvatar = 36;
inline constexpr int kCaptionLines = 4;
inline constexpr int kBottomRow = 64;

}  // namespace story_viewer

namespace story_publish {

inline constexpr int kCaptionMax = 500;
inline constexpr double kProgressStep = 0.02;
inline constexpr std::chrono::milliseconds kPreviewLimit{10'000};

// Whether the name looks like a video by its extension.
bool _looksVideo(const QString& name);

}  // namespace story_publish

class StoryMedia;
class PublishProgress;

class StoryViewer : public QWidget {
  Q_OBJECT
 public:
  StoryViewer(AppState& app, QList<StoryGroup> groups, int index, QWidget* parent = nullptr);
  // Must not be defaulted in this header: unique_ptr needs the full MediaStream and VideoPlayer
  // types to destroy them, and both are only forward-declared here.
  ~StoryViewer() override;

  const QList<StoryGroup>& groups() const { return _groups; }
  int groupIndex() const { return _g; }
  int storyIndex() const { return _i; }
  const StoryGroup& group() const { return _groups[_g]; }
  // _i counts within the current group and neither index is checked here, so the two must change
  // together: going from story 4 of a five-story group to a group of two with _i unchanged would
  // read past its end.
  const Story& story() const { return group().stories[_i]; }
  bool _mine() const;
  const Animation& bar() const { return _bar; }
  // Borrowed from the unique_ptr and null while there is no player; a kept copy dangles once
  // _player is reset or replaced.
  VideoPlayer* player() const { return _player.get(); }
  // The media area shows the spinner (a video not ready, or failed).
  bool loading() const;
  bool closed() const { return _closed; }
  QLineEdit* replyField() const { return _reply; }
  QPushButton* sendButton() const { return _send; }
  QPushButton* deleteButton() const { return _deleteButton; }
  QPushButton* closeButton() const { return _closeButton; }
  QPushButton* newStoryButton() const { return _newStory; }
  QWidget* mediaArea() const;
  QString nameText() const;
  QString viewsText() const;
  QString captionText() const;

  void _next();
  void _prev();
  QCoro::Task<> _sendReply();
  QCoro::Task<> _delete();

 protected:
  // Qt sends here only the events of objects on which this filter was installed; returning true
  // keeps an event from its target.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class StoryMedia;
  class PublishProgress;
  QCoro::Task<> _show();
  QCoro::Task<> _addStory();
  void _buildChrome();
  void _releasePlayer();
  void _close();
  void _holdStart();
  void _holdEnd();
  void _resumeBar();
  void _place();

  AppState& _app;
  QList<StoryGroup> _groups;
  int _g = 0;
  int _i = 0;
  // -1 is no valid list index, so at the start it matches neither _g nor _i.
  int _chromeFor = -1;
  Animation _bar;
  Generation _shows;
  bool _holding = false;
  bool _replyFocus = false;
  bool _closed = false;
  bool _failed = false;
  std::unique_ptr<MediaStream> _stream;  // declared first: the player goes before its stream
  std::unique_ptr<VideoPlayer> _player;

  StoryMedia* _media = nullptr;
  FileImageView* _picture = nullptr;
  Spinner* _spinner = nullptr;
  QWidget* _segments = nullptr;
  QWidget* _top = nullptr;
  QLabel* _name = nullptr;
  QLabel* _time = nullptr;
  QWidget* _avatarHolder = nullptr;
  QPushButton* _deleteButton = nullptr;
  QPushButton* _closeButton = nullptr;
  QLabel* _caption = nullptr;
  QWidget* _bottom = nullptr;
  QLabel* _views = nullptr;
  QPushButton* _newStory = nullptr;
  QLineEdit* _reply = nullptr;
  QPushButton* _send = nullptr;
};

class StoryPublish : public QWidget {
  Q_OBJECT
 public:
  StoryPublish(AppState& app, QString path, QString name, QWidget* parent = nullptr);
  // Kept out of line for the same reason as ~StoryViewer: VideoPlayer is incomplete here.
  ~StoryPublish() override;

  bool _video() const;
  bool busy() const { return _busy; }
  double shownFraction() const { return _shown; }
  VideoPlayer* player() const { return _player.get(); }
  QLineEdit* captionField() const { return _caption; }
  QPushButton* publishButton() const { return _publishButton; }
  // The button's text: "Publish", "N%" while a fraction shows, else empty.
  QString buttonText() const;
  QCoro::Task<> _publish();
  // An upload fraction: shown when 0.02 above the shown one, or on reaching 1.
  void _progress(double fraction);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QCoro::Task<> _openPreview();
  void _showFraction();

  AppState& _app;
  QString _path;
  QString _name;
  bool _busy = false;
  // Starting from 0, the rule given for _progress leaves a first fraction of 0.01 unshown and lets
  // 0.03 through.
  double _shown = 0;
  std::unique_ptr<VideoPlayer> _player;

  QWidget* _preview = nullptr;
  QLineEdit* _caption = nullptr;
  QPushButton* _publishButton = nullptr;
  PublishProgress* _buttonSpinner = nullptr;
  QLabel* _buttonLabel = nullptr;
};

}  // namespace lk
