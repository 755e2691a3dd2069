#pragma once
// The full-screen video page: plays a message's video with play/pause, the
// position, a seek bar and the length. It plays the local file of an unsent
// message, else a stream from the server, else a download shown with its
// percentage; sealed files are never streamed.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/platform.h"
#include "core/models.h"

class QLabel;
class QPushButton;
class QStackedLayout;

namespace lk {

class AppState;
class MediaStream;
class VideoPlayer;

namespace video_page {

inline constexpr std::chrono::milliseconds kStreamLimit{10'000};
inline constexpr std::chrono::milliseconds kLocalLimit{20'000};
inline constexpr double kProgressStep = 0.02;
inline constexpr int kBarHeight = 56;
inline constexpr int kErrorLines = 4;

}  // namespace video_page

class VideoPage : public QWidget {
  Q_OBJECT
 public:
  enum class Look { loading, error, playing };

  VideoPage(AppState& app, Message message, QWidget* parent = nullptr);
  ~VideoPage() override;

  Look look() const;
  QString title() const;
  // "Loading…" or "Loading… N%".
  QString loadingText() const;
  std::optional<QString> error() const { return _error; }
  std::optional<double> progress() const { return _progress; }
  VideoPlayer* player() const { return _player.get(); }
  // The player runs on a stream rather than a local file.
  bool streaming() const { return bool(_stream); }
  Generation::Token generation() const { return _generation.value(); }

  // Play and pause; after the end it starts over.
  void toggle();
  // Seeks to ms; a stream restarts on the download and seeks there.
  void seekTo(qint64 ms);
  // "Try again": a start that never streams.
  void retry();

 Q_SIGNALS:
  void lookChanged();

 private:
  QCoro::Task<> _start(bool streamAllowed);
  void _release();
  void _show();
  void _onTick();

  AppState& _app;
  Message _message;
  std::unique_ptr<MediaStream> _stream;  // declared first: the player goes before its stream
  std::unique_ptr<VideoPlayer> _player;
  std::optional<QString> _error;
  std::optional<double> _progress;
  double _shownProgress = 0;
  std::optional<qint64> _seekAfter;
  Generation _generation;

  QStackedLayout* _stack = nullptr;
  QWidget* _loading = nullptr;
  QLabel* _loadingLabel = nullptr;
  QWidget* _errorView = nullptr;
  QLabel* _errorText = nullptr;
  QPushButton* _again = nullptr;
  QWidget* _surface = nullptr;
};

// Pushes the video page of the message as a full-screen dialog page on the
// nearest navigator; completes when the page is closed.
QCoro::Task<> openVideo(QWidget* context, AppState& app, Message message);

}  // namespace lk
