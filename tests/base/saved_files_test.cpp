/*
 * Checks how numbered file names are built: 0 leaves the name alone, other numbers go before the
 * extension, and the dot that opens a name such as .hidden does not start an extension.
 */
#include <gtest/gtest.h>

#include "base/saved_files.h"

namespace lk::test {
namespace {

TEST(SaveFileNames, NumberedNamesKeepTheirExtensionAndLength) {
  EXPECT_EQ(saved_files::numbered("a.txt", 0), "a.txt");
  EXPECT_EQ(saved_files::numbered("a.txt", 3), "a (3).txt");
  EXPECT_EQ(saved_files::numbered("archive", 1), "archive (1)");
  EXPECT_EQ(saved_files::numbered(".hidden", 1), ".hidden (1)");
  const QString emoji = QString(80, QChar(0x263A)) + ".md";  // 3 bytes each
  const QString cut = saved_files::numbered(emoji, 12);
  EXPECT_LE(cut.toUtf8().size(), 255);
  EXPECT_TRUE(cut.endsWith(" (12).md"));
}

}  // namespace
}  // namespace lk::test
