/*
 * Grabs a widget once and uses that one image both for the PNG and for the readability check, so
 * the check judges the same pixels that the file shows.
 */
#include "common/shots.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <string>

#include "common/readability.h"

namespace lk::test {

namespace {
// A shot with 30 findings gives 25 detailed failures and one more that counts the other 5.
constexpr int kReportedPerShot = 25;
}

void expectReadable(QWidget* widget, const QImage& image, const QString& shot) {
  const QList<Unreadable> found = findUnreadable(widget, image);
  for (int i = 0; i < std::min(int(found.size()), kReportedPerShot); ++i)
    ADD_FAILURE() << "unreadable in " << shot.toStdString() << ": " << found[i].describe().toStdString();
  if (found.size() > kReportedPerShot)
    ADD_FAILURE() << shot.toStdString() << ": " << found.size() - kReportedPerShot
                  << " more unreadable widgets";
}

void saveShot(QWidget* widget, const QString& path) {
  // A failed ASSERT returns from this function only: the later steps are skipped, but the calling
  // test body runs on.
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  const QImage image = widget->grab().toImage();
  ASSERT_FALSE(image.isNull());
  ASSERT_TRUE(image.save(path));
  expectReadable(widget, image, QFileInfo(path).fileName());
}

void saveShot(QWidget* widget, const QString& dir, const QString& name) {
  saveShot(widget, dir + "/" + name + ".png");
}

}  // namespace lk::test
