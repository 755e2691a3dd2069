/*
 * Lays out the sign-in screen as a heading over empty space, and keeps the presets for the
 * accessors.
 */
#include "home/login.h"

#include <QLabel>
#include <QVBoxLayout>

#include "base/i18n.h"

namespace lk {

LoginScreen::LoginScreen(AppState& app, QString title, QString presetServer, QString presetLogin,
                         QWidget* parent)
    : QWidget(parent),
      _app(app),
      _title(std::move(title)),
      _presetServer(std::move(presetServer)),
      _presetLogin(std::move(presetLogin)) {
  setObjectName(QStringLiteral("loginScreen"));
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(_title.isEmpty() ? i18n::tr(QStringLiteral("Sign in")) : _title, this);
  // Plain text shows a title that contains markup as it is written.
  heading->setTextFormat(Qt::PlainText);
  layout->addWidget(heading);
  layout->addStretch(1);
}

}  // namespace lk
