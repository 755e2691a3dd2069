// larkspur-gallery: the kit's controls side by side in both themes.

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollArea>

#include "gallery/gallery.h"
#include "stickers/tgs_view.h"

// Shows the gallery pages in one scrolling window and runs the event loop until it closes.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  lk::tgs_view::registerStickerView();
  // Declared before the window, so it is destroyed after the window and the pages that use it.
  const auto media = lk::gallery::sampleMedia();
  QScrollArea window;
  auto* both = new QWidget;
  auto* row = new QHBoxLayout(both);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  const bool darkOnly = app.arguments().contains(QStringLiteral("--dark"));
  const bool lightOnly = app.arguments().contains(QStringLiteral("--light"));
  // Each flag drops the other theme's page; with neither, light comes first.
  if (!darkOnly) row->addWidget(lk::gallery::build(lk::Brightness::light, media.get()));
  if (!lightOnly) row->addWidget(lk::gallery::build(lk::Brightness::dark, media.get()));
  // The scroll area takes ownership here and sizes the widget from its layout, so the row is
  // filled first.
  window.setWidget(both);
  window.setWindowTitle(QStringLiteral("Larkspur kit gallery"));
  window.resize(1200, 900);
  window.show();
  return app.exec();
}
