#pragma once
// Folder listings and path helpers of the runtime library.

#include <QString>
#include <QStringList>
#include <functional>

namespace rtl {

enum class TSearchOption { soTopDirectoryOnly, soAllDirectories };

// Wildcard match of a file name: "*" stands for any run of characters,
// "?" for one character; letters A to Z match without regard to case, every
// other character only itself.
bool MatchesMask(const QString& name, const QString& mask);

// The full paths of the files in a folder whose names match mask, in the
// order in which the system lists the entries (no sorting). A path is the
// folder path with "/" added when it lacks one, followed by the name.
//
// soTopDirectoryOnly: the entries directly in the folder that are not
// folders (nor links to folders). Raises EDirectoryNotFoundException when
// the folder does not exist, EFOpenError "Cannot open folder "%s". %s" when
// it exists but cannot be opened.
//
// soAllDirectories: as above, and every subfolder (or link to a folder) is
// walked at once where it is met, depth first, whatever its name; its own
// path is never added. Raises EDirectoryNotFoundException when the folder
// does not exist; a folder that cannot be opened adds nothing. A link to a
// folder is walked only when it leads into the given folder (to it or below
// it); one that leads elsewhere adds nothing. A real folder is entered
// unless it is already on the way down; through a link, a folder is entered
// only when no route has entered it yet. So every loop ends and the walk is
// linear in the size of the tree, while a folder reached through a link
// listed before it still lists its files under its own path too. Links that
// lead to anything but a folder are listed by their own path wherever they
// point.
QStringList GetFiles(const QString& path, const QString& mask, TSearchOption option);

// path with "/" added at its end when it lacks one; "" becomes "/".
QString IncludeTrailingPathDelimiter(const QString& path);
// The text after the last "/" (the whole text when it holds none).
QString ExtractFileName(const QString& path);

// The user's Public folder without a trailing "/", or "" when the platform
// gives none.
QString PublicFolder();
// Replaces what PublicFolder() returns (for tests); an empty function
// restores the platform's answer.
void SetPublicFolderSource(std::function<QString()> source);

// The folder that holds the system's device files, with a trailing "/".
QString DeviceFolder();
// Replaces what DeviceFolder() returns (for tests); an empty function
// restores "/dev/".
void SetDeviceFolderSource(std::function<QString()> source);

}  // namespace rtl
