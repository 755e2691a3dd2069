#pragma once
// Saving a received file: the folder it goes to and a name there that replaces nothing.

#include <QByteArray>
#include <QString>

namespace lk::saved_files {

inline constexpr int kMaxNameBytes = 255;
inline const QString kPathPref = QStringLiteral("savePath");

// Where saved files go: the preference when set, else Downloads, else Documents,
// preferring one that exists.
QString folder(const QString& savePath);
// The name with " (n)" before its extension, kept within a file name's length.
QString numbered(const QString& name, int n);
// Writes bytes into folder under name, or "name (1).ext", … when taken; never
// replaces a file. Answers the full path; throws std::runtime_error on failure.
QString writeNew(const QString& folder, const QString& name, const QByteArray& bytes);

}  // namespace lk::saved_files
