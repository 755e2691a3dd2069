#pragma once
// The views that show a contact on the chat info screen (the photo hero and
// the labelled fields) and the chat's shared media browser with its viewer.

#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

class QLabel;
class QVBoxLayout;

namespace lk {

class AppState;
class MediaSource;

namespace profile {

inline constexpr int kHeroMaxWidth = 640;
inline constexpr double kHeroAspect = 1.05;
inline constexpr int kHeroSide = 18;
inline constexpr int kHeroBottom = 16;
inline constexpr int kHeroName = 26;
inline constexpr int kHeroNote = 13;
inline constexpr int kHeroStatus = 15;
inline constexpr QRgb kHeroOnline = 0xFF7FD4FF;

inline constexpr int kTabBar = 44;
inline constexpr int kTabInset = 3;
inline constexpr int kTabRadius = 22;
inline constexpr int kTabPillRadius = 19;
inline constexpr int kTabText = 14;
inline constexpr int kSide = 16;
inline constexpr int kCardRadius = 22;
inline constexpr int kEmptyPad = 28;
inline constexpr int kGridGap = 2;
inline constexpr int kGridColumns = 3;
inline constexpr QRgb kVideoTile = 0xFF1C1C1E;
inline constexpr int kPlayIcon = 40;
inline constexpr int kLeadTile = 44;
inline constexpr int kLeadRadius = 10;
inline constexpr int kLetterSize = 18;
inline constexpr int kMetaSize = 13;
inline constexpr int kViewerTitle = 15;
inline constexpr int kVideoWidth = 280;

// The tabs, in order; a value's name is also the server's name of the kind.
enum class ProfileKind { media, files, voice, links };
inline constexpr ProfileKind kKinds[] = {ProfileKind::media, ProfileKind::files, ProfileKind::voice,
                                         ProfileKind::links};
QString kindName(ProfileKind kind);

// One link row: the link, its title (the host, or the link when it does not
// parse) and its letter (the host's first character after "www.", or "?").
struct LinkItem {
  QString link;
  QString title;
  QString letter;
};
// Every web link of a text, left to right.
QList<LinkItem> _links(const QString& text);
// Day and month, then the time of day.
QString _when(qint64 ms);

}  // namespace profile

// The contact's photo block with name, note and status over a shade.
class ProfileHero : public QWidget {
  Q_OBJECT
 public:
  ProfileHero(AppState& app, User user, QString status, bool online, QString note, QWidget* parent = nullptr);
  const QString& note() const { return _note; }
  const QString& status() const { return _status; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* _photo;
  QWidget* _shade;
  QWidget* _text;
  QString _status;
  QString _note;
};

// A label over a value, with an optional button at its end; the whole field
// is one tap target when it has an action.
class InfoField : public QWidget {
  Q_OBJECT
 public:
  InfoField(QString label, QString value, QWidget* trailing = nullptr, std::function<void()> onTap = {},
            bool accent = false, QWidget* parent = nullptr);
  QString value() const;
  bool accent() const { return _accent; }
  bool tappable() const { return bool(_onTap); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* _label;
  QLabel* _value;
  std::function<void()> _onTap;
  bool _accent;
  bool _pressed = false;
};

// What has been shared in one chat, in four tabs fetched once each.
class SharedMedia : public QWidget {
  Q_OBJECT
 public:
  SharedMedia(AppState& app, qint64 chatId, QWidget* parent = nullptr);

  profile::ProfileKind kind() const { return _kind; }
  bool isLoaded(profile::ProfileKind kind) const { return _loaded.contains(int(kind)); }
  bool isFailed(profile::ProfileKind kind) const { return _failed.contains(int(kind)); }
  QList<Message> loaded(profile::ProfileKind kind) const { return _loaded.value(int(kind)); }
  // Selects a tab and fetches it unless it is held.
  void select(profile::ProfileKind kind);
  QWidget* body() const { return _body; }
  QWidget* tabBar() const { return _tabs; }

  QCoro::Task<> _load(profile::ProfileKind kind);
  // Writes the file into the save folder under its own name, never replacing one.
  QCoro::Task<> _save(FileRef file);

 private:
  void _rebuild();
  QWidget* _card(QList<QWidget*> rows);
  QWidget* _fileRow(const Message& m);
  QWidget* _voiceRow(const Message& m);
  QWidget* _linkRow(const profile::LinkItem& link);
  QString _senderLabel(const Message& m) const;
  void _open(const Message& m);

  AppState& _app;
  qint64 _chatId;
  profile::ProfileKind _kind = profile::ProfileKind::media;
  QHash<int, QList<Message>> _loaded;
  QSet<int> _failed;
  QVBoxLayout* _column;
  QWidget* _tabs;
  QWidget* _body = nullptr;
};

// One picture of the media grid: its file taken from the cache once shown and
// decoded off the UI thread to cover the tile at the screen's density, still.
// A spinner while it loads, the broken-picture mark when it cannot be read.
class MediaTile : public QWidget {
  Q_OBJECT
 public:
  MediaTile(MediaSource* source, FileRef file, QWidget* parent = nullptr);
  ~MediaTile() override;
  const FileRef& file() const { return _file; }
  const QImage& picture() const { return _picture; }
  bool failed() const { return _failed; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> _load();

  MediaSource* _source;
  FileRef _file;
  QPointer<QWidget> _spinner;
  QImage _picture;
  bool _failed = false;
  bool _started = false;
  std::shared_ptr<std::atomic<bool>> _wanted = std::make_shared<std::atomic<bool>>(true);
};

// A shared picture or video, full screen.
class ProfileViewer : public QWidget {
  Q_OBJECT
 public:
  ProfileViewer(AppState& app, Message message, QWidget* parent = nullptr);
  const Message& message() const { return _message; }
  QString title() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Message _message;
};

}  // namespace lk
