#pragma once
// Voice and audio messages whose sound is made at run time: WAV written in code,
// Ogg (Opus) and M4A (AAC) through a GStreamer pipeline. Also the broken ones a
// client has to survive: junk waveforms, impossible durations, odd names, a
// file the server lost, an empty file and one that holds no sound.

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QString>

#include "server/store.h"

namespace lk::test::voice {

// A 16-bit PCM WAV of a sine tone; amplitude 1 is full scale.
QByteArray wav(int ms, int rate = 44100, int channels = 1, double hz = 440, double amplitude = 0.3);
// A tone of ms encoded by GStreamer into path: kind "ogg" (Opus in Ogg), "m4a"
// (AAC in MP4) or "wav"; empty on success, else the error.
QString encode(const QString& path, const QString& kind, int ms);
// The same as bytes; empty, with error set, when it failed.
QByteArray encoded(const QString& kind, int ms, QString* error = nullptr);

// The waveform code (88 characters) of a voice that rises and falls.
QString sampleWaveform();

// A voice (or, with kind "audio", an audio file) message with its file stored
// under name and mime; duration and waveform go into the message as given.
Message& add(Store& store, int chatId, int from, const QByteArray& bytes, const QString& name,
             const QString& mime, const QJsonValue& duration, const QJsonValue& waveform,
             const QString& kind = QStringLiteral("voice"));

// Playable messages in the chat, oldest first from startMs, one a minute; ids by name:
//   "ogg"    a voice of 1.6 s from other, Opus in Ogg
//   "m4a"    a voice of 1.2 s from me, AAC in MP4
//   "wav"    a radio clip of 1 s from other, 16 kHz mono WAV
//   "track"  an audio file of 2 s from other, "Larkspur Quartet - Evening.m4a"
// A kind whose encoder is missing is left out.
QHash<QString, int> seedPlayable(Store& store, int chatId, int me, int other, qint64 startMs);

// Broken voice messages from other, ids by name:
//   "junk-waveform" "%%%", "huge-waveform" 1 MB, "loud-waveform" bytes of 40,
//   "negative" duration -5000, "enormous" duration 2^53, "slash-name" "a.b/c",
//   "dots-name" "../x", "lost" a file the server does not have (404),
//   "empty" a file of no bytes, "no-sound" text under an .ogg name.
QHash<QString, int> seedBroken(Store& store, int chatId, int other, qint64 startMs);

}  // namespace lk::test::voice
