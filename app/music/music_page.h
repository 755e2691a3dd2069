#pragma once
// The music library pages: the music tab's page, the album page, and what
// they share (track rows with their menu, the album chooser, the name
// dialog, adding files, album covers and the Play and Shuffle buttons).

#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "music/music.h"

class QLabel;
class QPushButton;

namespace lk {

class AppState;
class DragList;
class SearchField;
class VirtualList;

namespace music_page {
inline constexpr int kNameLimit = 100;
inline constexpr int kTile = 132;
inline constexpr int kTileRadius = 16;
inline constexpr int kSheetCover = 44;
inline constexpr int kSheetCoverRadius = 10;
inline constexpr int kHeadCoverMin = 150;
inline constexpr int kHeadCoverMax = 220;
inline constexpr int kHeadCoverRadius = 22;
inline constexpr double kHeadCoverShare = 0.52;
inline constexpr int kHandleWidth = 44;
inline constexpr int kHandleHeight = 52;
inline constexpr int kAlbumDisc = 38;
inline constexpr int kAlbumDiscGap = 4;
inline constexpr int kMenuEdge = 12;
inline constexpr int kMenuTop = 80;
inline constexpr int kMenuBottom = 260;
inline constexpr int kMenuMinWidth = 210;
inline constexpr int kMenuMaxWidth = 340;
inline constexpr int kMenuIn = 140;  // ms
inline constexpr int kMenuOut = 90;
inline constexpr double kAlbumSheetHeight = 0.7;
inline constexpr double kAddSheetHeight = 0.8;
inline constexpr double kCoverDecode = 3;  // ID3 pictures decode at this many times the side
inline constexpr int kButtonsGap = 10;
inline constexpr int kButtonsHeight = 46;
inline constexpr double kTint = 0.16;
inline constexpr double kFaintTint = 0.07;
inline constexpr double kPressed = 0.93;

// The plain cover's colour of an album id.
QColor paletteColor(qint64 albumId);
// The tracks whose title or artist holds the query, both in lower case; all with an empty query.
QList<MusicTrack> filter(const QList<MusicTrack>& tracks, const QString& query);
// The menu's top for a pointer at y in a window of this height.
int menuTop(int pointerY, int windowHeight);
// The album's length when every track has one, else 0.
qint64 lengthOf(const QList<MusicTrack>& tracks);
// "2 tracks · 7:05", or the count alone without a length.
QString albumLine(const QList<MusicTrack>& tracks);

// The platform's file dialogs: audio files in the order picked, and one
// picture (the first of several). Tests put their own in place.
struct FileDialogs {
  std::function<QCoro::Task<QList<PickedSound>>(QWidget* parent)> audio;
  std::function<QCoro::Task<std::optional<PickedSound>>(QWidget* parent)> picture;
  static FileDialogs& current();
  static QCoro::Task<QList<PickedSound>> systemAudio(QWidget* parent);
  static QCoro::Task<std::optional<PickedSound>> systemPicture(QWidget* parent);
};

}  // namespace music_page

// Opens the audio file dialog and adds what was picked (to the album when given);
// a notice counts the files that could not be added.
QCoro::Task<> addMusicFiles(QWidget* context, AppState& app, std::optional<qint64> albumId = std::nullopt);
// A name dialog of at most 100 characters; the trimmed text, none when empty or cancelled.
QCoro::Task<std::optional<QString>> askName(QWidget* context, QString title, QString text = {});
// Puts the tracks into a chosen album or a new one.
QCoro::Task<> addToAlbumSheet(QWidget* context, AppState& app, QList<qint64> trackIds);
// The menu of one track at the window's right edge.
QCoro::Task<> trackMenu(QWidget* context, AppState& app, MusicTrack track, QPoint globalPos,
                        std::optional<qint64> albumId = std::nullopt);
// One library track as a track row playing within the queue, asked for at a tap.
using QueueOf = std::function<QList<Message>()>;
QWidget* _trackRow(QWidget* context, AppState& app, const MusicTrack& track, QueueOf queue, double maxWidth,
                   std::optional<qint64> albumId = std::nullopt, QWidget* parent = nullptr);

// An album's picture in a rounded square: its cover file, else the first ID3
// picture of its tracks, else the palette colour with a music note.
class AlbumCover : public QWidget {
  Q_OBJECT
 public:
  enum class Source { file, id3, plain };
  AlbumCover(AppState& app, const MusicAlbum& album, double side, double radius, QWidget* parent = nullptr);
  Source source() const { return _source; }
  // The colour of the plain cover.
  QColor plainColor() const { return music_page::paletteColor(_album); }
  // The decoded ID3 picture, null when none shows.
  const QImage& picture() const { return _picture; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qint64 _album;
  double _side;
  double _radius;
  Source _source = Source::plain;
  QImage _picture;
  QWidget* _file = nullptr;
};

// "Play" and "Shuffle" for a list of tracks; faint and inert when it is empty.
class PlayButtons : public QWidget {
  Q_OBJECT
 public:
  PlayButtons(AppState& app, QList<MusicTrack> tracks, QWidget* parent = nullptr);
  QPushButton* playButton() const { return _playButton; }
  QPushButton* shuffleButton() const { return _shuffleButton; }
  void _play(bool shuffle);

 private:
  AppState& _app;
  QList<MusicTrack> _tracks;
  QPushButton* _playButton;
  QPushButton* _shuffleButton;
};

class MusicPage : public QWidget {
  Q_OBJECT
 public:
  explicit MusicPage(AppState& app, QWidget* parent = nullptr);
  const QString& query() const { return _query; }
  // Takes a new search text, trimmed.
  void setQuery(const QString& text);
  const QList<MusicTrack>& listed() const { return _listed; }
  VirtualList* list() const { return _list; }
  // What the body shows: "note", "welcome" or "list".
  QString body() const;
  QLabel* note() const { return _note; }
  QWidget* addButton() const { return _add; }
  QLabel* addingLabel() const { return _addingText; }
  // The row key of the list's track heading and others.
  static QString keyOf(const MusicTrack& track) { return QStringLiteral("t") + QString::number(track.id); }

  QCoro::Task<> _newAlbum();
  void _open(qint64 albumId);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _rebuild();
  void _fillKeys();
  QList<Message> _queueNow();
  QWidget* _build(int index, QWidget* parent);
  QWidget* _strip(QWidget* parent);
  QWidget* _welcome();

  AppState& _app;
  QString _query;
  struct Entry {
    QString title;  // lower case
    QString artist;
    QString key;
  };
  QList<MusicTrack> _listed;
  QList<QString> _keys;
  QList<Entry> _entries;                 // the library's tracks, in its order
  std::optional<QList<Message>> _queue;  // of the listed tracks, made at the first tap
  bool _loadedOnce = false;
  QWidget* _add;
  QWidget* _adding;
  QLabel* _addingText;
  QLabel* _note;
  QWidget* _welcomeView;
  VirtualList* _list;
  QPointer<SearchField> _search;
};

class AlbumPage : public QWidget {
  Q_OBJECT
 public:
  AlbumPage(AppState& app, qint64 albumId, QWidget* parent = nullptr);
  qint64 albumId() const { return _albumId; }
  DragList* rows() const { return _rows; }
  QLabel* lineLabel() const { return _line; }
  AlbumCover* cover() const { return _coverView; }
  QWidget* menuButton() const { return _menu; }

  QCoro::Task<> _act(MusicAlbum album, QString value);
  QCoro::Task<> _cover();
  QCoro::Task<> _addTracks();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _rebuild();
  void _tint();

  AppState& _app;
  qint64 _albumId;
  QWidget* _content = nullptr;
  QWidget* _menu = nullptr;
  QPushButton* _back = nullptr;
  QLabel* _adding = nullptr;
  QLabel* _line = nullptr;
  AlbumCover* _coverView = nullptr;
  DragList* _rows = nullptr;
  QWidget* _scroll = nullptr;
};

}  // namespace lk
