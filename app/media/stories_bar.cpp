#include "media/stories_bar.h"

#include <QPainter>

#include "base/platform.h"
#include "core/state.h"
#include "kit/theme.h"

namespace lk {

namespace {
constexpr int kGap = 12;
constexpr int kRing = 2;
}  // namespace

StoriesBar::StoriesBar(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("storiesBar"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & Change::Stories) _follow();
  });
  detached(_app.loadStories());
  _follow();
}

void StoriesBar::_follow() {
  setFixedHeight(_app.stories.isEmpty() ? 0 : kHeight);
  updateGeometry();
  update();
}

QSize StoriesBar::sizeHint() const {
  return {kHeight, _app.stories.isEmpty() ? 0 : kHeight};
}

void StoriesBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(ChatTheme::chat(this).accent, kRing));
  int x = kGap;
  for (int i = 0; i < _app.stories.size(); ++i, x += kCircle + kGap)
    p.drawEllipse(QRectF(x, (kHeight - kCircle) / 2.0, kCircle, kCircle));
}

}  // namespace lk
