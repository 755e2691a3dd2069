#pragma once
// Sound files for tests: made at run time (WAV written in code, Ogg and M4A
// through GStreamer; the test server's voice seed makes them), and what a file
// holds, read back.

#include <QByteArray>
#include <QString>

namespace lk::test::sound {

// A 16-bit PCM WAV of a sine tone; amplitude 1 is full scale.
QByteArray wav(int ms, int rate = 44100, int channels = 1, double hz = 440, double amplitude = 0.3);
// A tone of ms encoded by GStreamer into path: kind "ogg" (Opus in Ogg), "m4a"
// (AAC in MP4) or "wav"; empty on success, else the error.
QString encode(const QString& path, const QString& kind, int ms);
// The same as bytes; empty, with error set, when it failed.
QByteArray encoded(const QString& kind, int ms, QString* error = nullptr);
bool write(const QString& path, const QByteArray& bytes);

// The header of a RIFF WAV file.
struct Wav {
  bool ok = false;
  int rate = 0;
  int channels = 0;
  int bits = 0;
  qint64 dataBytes = 0;
  qint64 durationMs = 0;
};
Wav readWav(const QByteArray& bytes);

// What GStreamer's discoverer finds in a file.
struct Info {
  QString error;      // empty when the file was read
  QString container;  // caps name, e.g. "video/quicktime", "audio/ogg", "audio/x-wav"
  int audioStreams = 0;
  QString codec;  // of the first audio stream: "aac", "opus", "pcm" or its caps name
  int rate = 0;
  int channels = 0;
  qint64 durationMs = 0;
};
Info inspect(const QString& path);

}  // namespace lk::test::sound
