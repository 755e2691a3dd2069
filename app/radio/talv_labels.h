#pragma once
// The fixed labels of the TALV link that the app and its radios share: the
// label of the packet MAC key and the labels each side proves its session with.

#include <QByteArrayView>

namespace lk::talv_labels {

// Derives the MAC key of over-air packets from the relay key (11 characters).
inline constexpr QByteArrayView kMac("TALV v1 mac");
// The radio's session proof (14 characters).
inline constexpr QByteArrayView kDevice("TALV v1 device");
// The app's session proof (13 characters).
inline constexpr QByteArrayView kPhone("TALV v1 phone");

static_assert(kMac.size() == 11 && kDevice.size() == 14 && kPhone.size() == 13);

}  // namespace lk::talv_labels
