/*
 * Scales chat text by a stored preference and provides the control that changes it. The wrapper
 * multiplies the scale around it by the preference and sets its own font to the product; the font
 * helpers find that product by walking up the parents. While the slider is dragged its value stays
 * inside the control and only the preview follows. A release, a key step or Reset stores the value
 * through AppState and then notifies, which makes wrappers and controls read the preference again.
 */
#include "shared/chat_text.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "kit/theme.h"

namespace lk {

namespace {

constexpr const char* kScaleProperty = "lkChatTextScale";
// Tied to kSteps and the scale limits in the header: 0.85 + 19 × 0.05 = 1.8. Change one and the
// slider's ends no longer meet the clamp.
constexpr double kStep = 0.05;
constexpr double kPreviewRadius = 14;
constexpr double kSampleRadius = 18;
constexpr double kSampleMaxWidth = 280;
constexpr double kSamplePx = 15;
// Where no screen tells: the desktop default.
constexpr int kLogicalDpi = 96;
constexpr double kLineHeight = 1.3;
constexpr int kSampleGap = 2;
constexpr QMargins kSampleInsets{12, 7, 12, 7};
constexpr int kSmallA = 13;
constexpr int kLargeA = 26;
// A factor computed from slider steps may miss 1 by a rounding error; within this distance it
// counts as the default and "Reset" stays hidden.
constexpr double kResetSlack = 0.001;

// A font set in pixels reports a point size of -1. The fallback of 10 keeps the result positive,
// since scaleOf() divides by it.
double baseFontPoints() {
  const double p = QApplication::font().pointSizeF();
  return p > 0 ? p : 10;
}

double sliderValue(int step) {
  return chat_text::kMinScale + step * kStep;
}

int percentOf(double s) {
  return int(std::lround(100 * s));
}

// Two sample bubbles drawn at a given scale.
class SamplePreview : public QWidget {
 public:
  explicit SamplePreview(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }
  void setScale(double s) {
    if (s == _scale) return;
    _scale = s;
    updateGeometry();
    update();
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    // The fixed part is 4 × 2 + 24 = 32, as paintEvent() spends it: 14 above the first bubble, 4
    // between the two, 14 below the second. Change both together.
    int h = kSampleGap * 4 + 24;
    for (int i = 0; i < 2; ++i)
      h += int(std::ceil(bubbleSize(i, w).height()));
    return h;
  }
  QSize sizeHint() const override { return {360, heightForWidth(360)}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChatColors& c = ChatTheme::chat(this);
    QPainterPath panel;
    panel.addRoundedRect(rect(), kPreviewRadius, kPreviewRadius);
    p.fillPath(panel, c.wallBase);
    double y = 12 + kSampleGap;
    for (int i = 0; i < 2; ++i) {
      const QSizeF s = bubbleSize(i, width());
      const bool mine = i == 1;
      const double x = mine ? width() - 12 - s.width() : 12;
      QPainterPath b;
      b.addRoundedRect(QRectF(x, y, s.width(), s.height()), kSampleRadius, kSampleRadius);
      p.fillPath(b, mine ? c.mine : c.theirs);
      p.setPen(mine ? QColor(Qt::white) : c.onTheirs);
      p.setFont(sampleFont());
      const QRectF text(x + kSampleInsets.left(), y + kSampleInsets.top(),
                        s.width() - kSampleInsets.left() - kSampleInsets.right(),
                        s.height() - kSampleInsets.top() - kSampleInsets.bottom());
      p.drawText(text, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter, sample(i));
      y += s.height() + kSampleGap * 2;
    }
  }

 private:
  static QString sample(int i) {
    return i == 0 ? i18n::tr("Can you read this comfortably?") : i18n::tr("Yes, this size is right.");
  }
  QFont sampleFont() const {
    QFont f = font();
    // _scale already holds the surrounding scale, so the size starts from bare pixels: 15 px at 96
    // dpi is 11.25 points, or 13.5 at scale 1.2. Using chat_text::font() here would count the
    // surroundings twice.
    f.setPointSizeF(chat_text::pointsFor(kSamplePx, this) * _scale);
    return f;
  }
  QSizeF bubbleSize(int i, int w) const {
    const double maxText =
        std::max(0.0, std::min(kSampleMaxWidth, w - 24.0) - kSampleInsets.left() - kSampleInsets.right());
    const QFontMetricsF fm(sampleFont());
    const QRectF r = fm.boundingRect(QRectF(0, 0, maxText, 1e6), Qt::TextWordWrap, sample(i));
    // The measured height serves only to count wrapped lines; each line then gets 1.3 font
    // heights. The minimum of one keeps a bubble from collapsing when there is no room for text.
    const int lines = std::max(1, int(std::lround(r.height() / fm.lineSpacing())));
    return {r.width() + kSampleInsets.left() + kSampleInsets.right(),
            lines * fm.height() * kLineHeight + kSampleInsets.top() + kSampleInsets.bottom()};
  }
  double _scale = 1;
};

}  // namespace

namespace chat_text {

double chatTextScale(const AppState& app) {
  const double v = app.pref<double>(QString::fromLatin1(kPref), 1.0);
  // Must come before the clamp, which would let NaN through. Infinity also gives 1 here, not the
  // upper limit.
  if (!std::isfinite(v)) return 1.0;
  return std::clamp(v, kMinScale, kMaxScale);
}

double scaleOf(const QWidget* view) {
  // Only ChatText holds the property, always equal to its factor: a cast
  // up the tree finds it without a lookup by name at every level.
  for (const QWidget* w = view; w; w = w->parentWidget()) {
    if (const auto* text = qobject_cast<const ChatText*>(w)) return text->factor();
  }
  if (!view) return 1;
  const double p = view->font().pointSizeF();
  return p > 0 ? p / baseFontPoints() : 1;
}

double pointsFor(double px, const QWidget* view) {
  const int dpi = view ? view->logicalDpiY() : 0;
  return px * 72.0 / (dpi > 0 ? dpi : kLogicalDpi);
}

QFont font(const QWidget* view, double px, int weight, bool italic) {
  QFont f = view ? view->font() : QApplication::font();
  f.setPointSizeF(pointsFor(px, view) * scaleOf(view));
  f.setWeight(QFont::Weight(weight));
  f.setItalic(italic);
  return f;
}

}  // namespace chat_text

ChatText::ChatText(AppState& app, QWidget* child, QWidget* parent)
    : QWidget(parent), _app(app), _child(child) {
  if (_child) _child->setParent(this);
  connect(&_app, &AppState::updated, this, [this](Changes what, qint64) {
    if (what & Change::Prefs) _apply();
  });
  _apply();
}

// Starts at the parent because this widget would report its own factor. Nested wrappers therefore
// multiply: 1.2 inside 1.2 gives 1.44.
double ChatText::ambient() const {
  const QWidget* p = parentWidget();
  return p ? chat_text::scaleOf(p) : 1.0;
}

void ChatText::_apply() {
  const double f = ambient() * chat_text::chatTextScale(_app);
  // The property test lets the first call through even when the result equals the initial _factor
  // of 1, so the font is always set once.
  if (f == _factor && property(kScaleProperty).isValid()) return;
  _factor = f;
  setProperty(kScaleProperty, f);
  QFont font = this->font();
  // Computed from the application font, not the current one, so repeated calls do not compound.
  // _factor is already stored, because setFont() notifies children at once and they may ask
  // scaleOf().
  font.setPointSizeF(baseFontPoints() * f);
  setFont(font);
}

bool ChatText::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) _apply();
  return QWidget::event(event);
}

void ChatText::resizeEvent(QResizeEvent*) {
  if (_child) _child->setGeometry(rect());
}

ChatTextSizeSetting::ChatTextSizeSetting(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  _preview = new SamplePreview(this);
  column->addWidget(_preview);

  auto* row = new QHBoxLayout;
  auto* small = new QLabel(QStringLiteral("A"), this);
  auto* large = new QLabel(QStringLiteral("A"), this);
  // The letters ignore every text scaling: fixed pixel sizes.
  QFont fs = small->font();
  fs.setPixelSize(kSmallA);
  small->setFont(fs);
  QFont fl = large->font();
  fl.setPixelSize(kLargeA);
  large->setFont(fl);
  _slider = new QSlider(Qt::Horizontal, this);
  _slider->setObjectName(QStringLiteral("chat-text-size"));
  _slider->setRange(0, kSteps);
  _slider->setSingleStep(1);
  _slider->setPageStep(1);
  row->addWidget(small);
  row->addWidget(_slider, 1);
  row->addWidget(large);
  column->addLayout(row);

  _percent = new QLabel(this);
  _percent->setAlignment(Qt::AlignCenter);
  QFont fp = chat_text::font(this, 13);
  fp.setStyleHint(QFont::Monospace);
  _percent->setFont(fp);
  _reset = new QPushButton(i18n::tr("Reset"), this);
  _reset->setFlat(true);
  auto* under = new QHBoxLayout;
  under->addStretch();
  under->addWidget(_percent);
  under->addWidget(_reset);
  under->addStretch();
  column->addLayout(under);

  connect(_slider, &QSlider::valueChanged, this, [this](int step) {
    if (_syncing) return;
    const double v = sliderValue(step);
    // A drag only previews; the value is stored on release. Keys and the wheel change the value
    // without holding the handle, so they store at once.
    if (_slider->isSliderDown()) {
      _moved(v);
    } else {
      _set(v);
    }
  });
  connect(_slider, &QSlider::sliderReleased, this, [this] { _set(sliderValue(_slider->value())); });
  connect(_reset, &QPushButton::clicked, this, [this] { _set(1.0); });
  connect(&_app, &AppState::updated, this, [this](Changes what, qint64) {
    if (what & Change::Prefs) _rebuild();
  });
  _rebuild();
}

// After a release the dragged value stays in force until _set() has stored it, so the display does
// not fall back to the old factor meanwhile.
double ChatTextSizeSetting::shown() const {
  return _dragged ? *_dragged : chat_text::chatTextScale(_app);
}

void ChatTextSizeSetting::_rebuild() {
  const double s = shown();
  const int step = int(std::lround((s - chat_text::kMinScale) / kStep));
  // Keeps setValue() from being taken for user input. A stored 1.02 puts the slider on step 3, and
  // without the flag that move would write 1.0 back over it.
  _syncing = true;
  if (!_slider->isSliderDown()) _slider->setValue(std::clamp(step, 0, kSteps));
  _syncing = false;
  const QString label = QString::number(percentOf(s)) + QStringLiteral("%");
  _slider->setToolTip(label);
  _slider->setAccessibleName(label);
  _percent->setText(label);
  _reset->setVisible(std::abs(s - 1) > kResetSlack);
  static_cast<SamplePreview*>(_preview)->setScale(chat_text::scaleOf(parentWidget()) * s);
}

void ChatTextSizeSetting::_moved(double v) {
  // Compared before _dragged changes, as shown() returns _dragged; afterwards both sides would be
  // equal and no tick would play.
  if (percentOf(v) != percentOf(shown())) detached(Haptics::play(Feel::tick));
  _dragged = v;
  _rebuild();
}

void ChatTextSizeSetting::_set(double v) {
  QPointer<ChatTextSizeSetting> self(this);
  QPointer<AppState> app(&_app);
  // The lambda captures nothing: the closure is gone once this statement ends, while parameters
  // live on in the coroutine's frame. Either object may be destroyed during the wait, so each
  // pointer is tested again after it.
  detached([](QPointer<ChatTextSizeSetting> self, QPointer<AppState> app, double v) -> QCoro::Task<> {
    const QString key = QString::fromLatin1(chat_text::kPref);
    const QVariant value(v);
    co_await app->setPref(key, value);
    if (!app) co_return;
    // Every open chat view rebuilds with the new factor.
    app->notify(Change::Prefs);
    // Tested after notify(), whose listeners may have destroyed this control. Dropping the dragged
    // value then makes the rebuild show what is stored.
    if (!self) co_return;
    self->_dragged.reset();
    self->_rebuild();
  }(self, app, v));
}

}  // namespace lk
