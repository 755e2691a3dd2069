#pragma once
// The private PulseAudio daemon that runs for this test executable
// (voice_sound_test.cpp starts it before the first test): none, with the reason,
// when it could not start here.

#include <QString>

namespace lk::test {

class PrivatePulse;

PrivatePulse* soundServer();
QString soundServerWhy();

}  // namespace lk::test
