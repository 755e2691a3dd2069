#include "music/music_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "home/header.h"

namespace lk {

MusicPage::MusicPage(AppState& app, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("musicPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new SideHeader(app, i18n::tr(QStringLiteral("Music")), nullptr, nullptr, this));
  auto* empty = new QLabel(i18n::tr(QStringLiteral("No music yet")), this);
  empty->setAlignment(Qt::AlignCenter);
  empty->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(empty, 1);
}

}  // namespace lk
