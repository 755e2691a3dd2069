#include "music/mini_player.h"

#include <QPainter>

#include "core/state.h"
#include "kit/icons.h"
#include "kit/theme.h"
#include "media/voice.h"

namespace lk {

namespace {
constexpr double kIconShare = 0.45;
}

NowPlayingDisc::NowPlayingDisc(AppState& app, double size, double spacing, QWidget* parent)
    : QWidget(parent), _app(app), _size(size), _spacing(spacing) {
  setObjectName(QStringLiteral("nowPlayingDisc"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(&_app.voice(), &VoicePlayback::changed, this, [this] { _follow(); });
  _follow();
}

void NowPlayingDisc::_follow() {
  _showing = _app.voice().playing() || _app.voice().loading();
  setFixedSize(sizeHint());
  setVisible(_showing);
  update();
}

QSize NowPlayingDisc::sizeHint() const {
  if (!_showing) return {0, 0};
  const int side = int(std::lround(_size));
  return {side + int(std::lround(_spacing)), side};
}

void NowPlayingDisc::paintEvent(QPaintEvent*) {
  if (!_showing) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF disc(0, 0, _size, _size);
  p.setPen(Qt::NoPen);
  p.setBrush(ChatTheme::chat(this).accent);
  p.drawEllipse(disc);
  icons::paint(p, disc, QStringLiteral("music"), _size * kIconShare, Qt::white);
}

}  // namespace lk
