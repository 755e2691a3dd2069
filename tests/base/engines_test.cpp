// The modules loaded on first use: each export is found in its own module
// only, and App itself names none of the libraries they carry.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include "base/engines.h"

namespace lk {
namespace {

// The libraries a loaded object names in its dynamic section.
QStringList neededBy(const QString& path) {
  // Everything the callback needs travels in this struct, because dl_iterate_phdr takes a plain
  // function pointer and the lambda can capture nothing. The path is made canonical so that a
  // symlinked name still compares equal.
  struct Search {
    QByteArray path;
    QStringList needed;
  } search{QFileInfo(path).canonicalFilePath().toLocal8Bit(), {}};
  // The callback sees one loaded object at a time: returning 0 moves on to the next, returning 1
  // ends the walk. If no object matches, the list comes back empty.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        if (!info->dlpi_name ||
            QFileInfo(QString::fromLocal8Bit(info->dlpi_name)).canonicalFilePath().toLocal8Bit() != s.path)
          return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          const char* strings = nullptr;
          // The string table is looked up in a pass of its own, since a DT_NEEDED entry holds only
          // an offset into it and may come before DT_STRTAB. DT_NULL ends both passes.
          for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
            if (d->d_tag != DT_STRTAB) continue;
            // The loader has usually made it absolute; otherwise it is relative to the base.
            ElfW(Addr) at = d->d_un.d_ptr;
            // With a base of 0x7f0000000000, a value of 0x1000 is below it and becomes
            // 0x7f0000001000, while an address the loader has already moved is above it and stays.
            if (at < info->dlpi_addr) at += info->dlpi_addr;
            strings = reinterpret_cast<const char*>(at);
          }
          if (!strings) return 1;
          for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_NEEDED) s.needed << QString::fromLatin1(strings + d->d_un.d_val);
        }
        return 1;
      },
      &search);
  return search.needed;
}

// Asks the dynamic linker which object holds engines::resolve, so the path is right wherever that
// object was loaded from. An empty string means the lookup failed.
QString appFile() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&engines::resolve), &info) || !info.dli_fname) return {};
  return QString::fromLocal8Bit(info.dli_fname);
}

TEST(Engines, AppNamesNoneOfTheLibrariesTheModulesCarry) {
  const QStringList needed = neededBy(appFile());
  // Shows that the dynamic section was really read: with an empty list the loop below would check
  // nothing and pass.
  ASSERT_TRUE(needed.contains(QStringLiteral("libQt6Core.so.6"))) << needed.join(' ').toStdString();
  // Prefixes are compared so that version suffixes and sister libraries count too: "libgst"
  // catches libgstreamer-1.0.so.0 as well as libgstapp-1.0.so.0. The list holds direct needs only,
  // not what those libraries need in turn.
  for (const QString& library : needed) {
    EXPECT_FALSE(library.startsWith(QLatin1String("libgst"))) << library.toStdString();
    EXPECT_FALSE(library.startsWith(QLatin1String("libheif"))) << library.toStdString();
    EXPECT_FALSE(library.startsWith(QLatin1String("libQt6Bluetooth"))) << library.toStdString();
    EXPECT_FALSE(library.startsWith(QLatin1String("libQt6Positioning"))) << library.toStdString();
    EXPECT_FALSE(library.startsWith(QLatin1String("librlottie"))) << library.toStdString();
    EXPECT_FALSE(library.startsWith(QLatin1String("libqrencode"))) << library.toStdString();
    EXPECT_FALSE(library.startsWith(QLatin1String("libZXing"))) << library.toStdString();
    EXPECT_FALSE(library.startsWith(QLatin1String("libQt6Multimedia"))) << library.toStdString();
    EXPECT_FALSE(library.startsWith(QLatin1String("libpulse"))) << library.toStdString();
  }
}

TEST(Engines, EachExportComesFromItsOwnModule) {
  using engines::Module;
  struct Row {
    Module from;
    const char* symbol;
    bool found;
  };
  // A row with false asks a module for a name that another one exports, or that none should.
  // lk_lottie_load has already been found in engines when gst is asked for it, so a lookup that
  // reached into modules loaded earlier could show up here.
  const Row rows[] = {
      {Module::engines, "lk_heif_read", true},
      {Module::engines, "lk_heif_supported", true},
      {Module::engines, "lk_qr_encode", true},
      {Module::engines, "lk_qr_read", true},
      {Module::engines, "lk_lottie_load", true},
      {Module::engines, "lk_lottie_info", true},
      {Module::engines, "lk_lottie_render", true},
      {Module::engines, "lk_lottie_free", true},
      {Module::gst, "lk_lottie_load", false},
      {Module::gst, "lk_gst_make_engine", true},
      {Module::gst, "lk_gst_make_recorder", true},
      {Module::gst, "lk_gst_frame_image", true},
      {Module::gst, "lk_gst_probe", true},
      {Module::gst, "lk_gst_halt", true},
      {Module::gst, "lk_gst_warm_up", true},
      {Module::gst, "lk_heif_read", false},
      {Module::engines, "lk_gst_make_engine", false},
      {Module::devices, "lk_devices_make_central", true},
      {Module::gst, "lk_devices_make_central", false},
      {Module::devices, "lk_devices_position_available", true},
      {Module::devices, "lk_devices_position", true},
      {Module::engines, "lk_devices_position", false},
      {Module::media, "lk_media_make_video_player", true},
      {Module::media, "lk_media_latest_frame", true},
      {Module::media, "lk_media_make_camera_service", true},
      {Module::media, "lk_media_make_ring_player", true},
      {Module::media, "lk_media_make_sound_player", true},
      {Module::gst, "lk_gst_audio_length", true},
      {Module::media, "lk_media_watch_open", true},
      {Module::media, "lk_media_watch_ready", true},
      {Module::media, "lk_media_watch_devices", true},
      {Module::media, "lk_gst_make_player", false},
      {Module::gst, "lk_media_make_video_player", false},
      {Module::devices, "lk_media_watch_open", false},
      {Module::gst, "lk_no_such_export", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(engines::resolve(row.symbol, row.from) != nullptr, row.found) << row.symbol;
}

TEST(Engines, TheModulesLoadFromBesideApp) {
  ASSERT_NE(engines::resolve("lk_gst_make_engine", engines::Module::gst), nullptr);
  Dl_info info{};
  ASSERT_TRUE(
      dladdr(reinterpret_cast<void*>(engines::resolve("lk_gst_make_engine", engines::Module::gst)), &info));
  // canonicalPath gives the directory without the file name and with links resolved, so this holds
  // only if the module and the object with engines::resolve lie in the same folder.
  EXPECT_EQ(QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalPath(),
            QFileInfo(appFile()).canonicalPath());
  EXPECT_EQ(QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName(), QStringLiteral("liblk_gst.so"));
}

}  // namespace
}  // namespace lk
