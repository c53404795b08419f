// The thin layer over the operating system's files. Every call reports failure through its result
// and an error code that ErrorText describes; none of them prints or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The printf archetype that checks C99 formats ("%zu", "%lld"): MinGW's own printf implements them
// where the system's C library does not, and names its archetype.
#ifdef __MINGW_PRINTF_FORMAT
#define KORVEL_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define KORVEL_PRINTF_FORMAT printf
#endif

namespace korvel::platform {

using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// Owns an open file and closes it (ignoring the result) when it goes; Close reports the result.
class File {
 public:
  File() = default;
  explicit File(Handle handle) : handle_(handle) {}
  File(File&& other) noexcept : handle_(other.Release()) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      int ignored = 0;
      Close(&ignored);
      handle_ = other.Release();
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    int ignored = 0;
    Close(&ignored);
  }

  bool IsOpen() const { return handle_ != kNoHandle; }
  Handle Get() const { return handle_; }
  Handle Release() {
    Handle handle = handle_;
    handle_ = kNoHandle;
    return handle;
  }
  // Closes the file; false (with *error set) when the system reports a failure.
  bool Close(int* error);

 private:
  Handle handle_ = kNoHandle;
};

enum class PathKind { kMissing, kRegular, kDirectory, kLink, kOther };

// What a name or an open file is. `device` and `inode` tell two names of one file apart from two
// files; `size` and `modified` (nanoseconds) change when the file's contents do.
struct PathInfo {
  PathKind kind = PathKind::kMissing;
  unsigned mode = 0;  // permission bits
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  long long owner = -1;
  long long group = -1;
  std::int64_t size = -1;
  std::int64_t modified = 0;
  std::uint64_t links = 0;         // the names the file has
  std::int64_t statusChanged = 0;  // nanoseconds; moves with any change, a new name included

  bool SameFile(const PathInfo& other) const {
    return kind != PathKind::kMissing && kind == other.kind && device == other.device &&
           inode == other.inode;
  }
  // The same file, and nothing written to it since `other` was taken.
  bool Unchanged(const PathInfo& other) const {
    return SameFile(other) && size == other.size && modified == other.modified;
  }
  // Unchanged, and nothing else done to it either (no name given or taken, no access changed).
  bool Untouched(const PathInfo& other) const {
    return Unchanged(other) && statusChanged == other.statusChanged;
  }
};

// Looks at a name without opening it, following links. False, with *error set, when it cannot be
// looked at.
bool LookAt(const char* path, PathInfo* info, int* error);

// Looks at the name itself: a link is kLink, and is not followed.
bool LookAtEntry(const char* path, PathInfo* info, int* error);

// Looks at an open file.
bool Describe(File& file, PathInfo* info, int* error);

// True when `path`, followed, is the file `expected` describes and, with `unchanged`, holds what it
// held then.
inline bool NameHolds(const char* path, const PathInfo& expected, bool unchanged) {
  PathInfo now;
  int error = 0;
  if (!LookAt(path, &now, &error)) return false;
  return unchanged ? now.Unchanged(expected) : now.SameFile(expected);
}

// True when `path` itself (not followed) is the file `expected` describes.
inline bool EntryHolds(const char* path, const PathInfo& expected) {
  PathInfo now;
  int error = 0;
  return LookAtEntry(path, &now, &error) && now.SameFile(expected);
}

enum class LockResult { kLocked, kBusy, kUnsupported };

// Takes the lock that one run of the program holds on a file while it converts it, without
// waiting: kBusy when another holder has it. Every name and descriptor of the file shares it; it
// goes when the file is closed, and never stops others from reading or writing.
LockResult TryLock(File& file);

// True when `path` names a regular file whose lock (TryLock) another run holds; true as well, with
// *error set, when the system lacked what it takes to look (descriptors, memory): a check that
// cannot be made does not pass.
bool HeldByAnotherRun(const char* path, int* error);

// Opens an existing regular file for reading without blocking on whatever it turns out to be;
// fails with *error set when the name cannot be opened or is not a regular file. With `info`,
// what the file opened is, as Describe tells it.
File OpenForReading(const char* path, int* error, PathInfo* info = nullptr);

// OpenForReading of the entry at `path` itself: fails, with *error set, where it is a symbolic
// link, as where it is no regular file. What opens is what stands at the name.
File OpenEntryForReading(const char* path, int* error, PathInfo* info);

// The length of an open file, measured by seeking to its end and back.
bool MeasureLength(File& file, std::int64_t* length, int* error);

// Reads up to `count` bytes from byte `offset` on, retrying short reads; returns how many arrived
// (fewer at the end). Several threads may read parts of one file at once.
std::size_t ReadAt(File& file, std::int64_t offset, char* buffer, std::size_t count, int* error);

// Where the file's next bytes that may be other than 0 begin, at `offset` or after it: past the
// holes of a sparse file where the system tells them, else `offset`; -1 when none follow.
std::int64_t NextDataAt(File& file, std::int64_t offset);

// Creates a new file for writing, readable by its owner alone; fails when the name exists in any
// form, links included.
File CreateExclusive(const char* path, int* error);

// A new file without a name, in the directory that holds `path`, readable by its owner alone; it
// goes when closed unless LinkAnonymous names it. Where the system has no such files, fails.
File CreateAnonymousBeside(const char* path, int* error);

// Gives a file made by CreateAnonymousBeside the name `path`, which must not exist.
bool LinkAnonymous(File& file, const char* path, int* error);

// The processors this process may run on, at least 1.
unsigned UsableProcessors();

// Whether the file at `path` is on a file system held in memory (tmpfs, ramfs), whose calls cost
// no waiting for a disk; false where that cannot be told.
bool InMemory(const char* path);

// The files this process may still open: its limit, at most 1 << 20, less the files open now
// (those it was started with included).
std::size_t OpenFilesAllowed();

// Whether `error` says that the system ran short of something (descriptors, memory, disk space,
// inodes, quota, locks) rather than refused the call.
bool IsShortage(int error);
// True when a call of this layer made on this thread failed for a shortage (IsShortage) since the
// last RanShort, which clears the mark. NoteFailure marks it for a call made on another thread on
// this one's behalf.
namespace detail {
inline thread_local bool ranShort = false;
}  // namespace detail
inline bool RanShort() {
  const bool ran = detail::ranShort;
  detail::ranShort = false;
  return ran;
}
inline void NoteFailure(int error) {
  if (IsShortage(error)) detail::ranShort = true;
}

// Writes all `count` bytes or fails with *error set.
bool WriteAll(File& file, const char* data, std::size_t count, int* error);

// Puts the file's data on the disk.
bool SyncToDisk(File& file, int* error);

// Puts on the disk what was written to every file of the file system that holds `file`, in one
// flush of that whole file system: one wait of the disk for many files. False, with *error set,
// where it failed or the system has no such flush (Windows): each file's own sync then tells
// which of them are on the disk.
bool SyncFileSystemOf(File& file, int* error);

// After SyncFileSystemOf, whether every write made through `file` reached the disk: false, with
// *error set, where one failed since the file was opened. That flush need not tell such a failure
// (older kernels tell none; newer ones none from before the descriptor it was given was opened).
// Writes nothing, and waits only for writes already under way.
bool WrittenBack(File& file, int* error);

// Gives the file the permission bits (and, where allowed, the owner and group) of `like`; false,
// with *error set, when the system refused the bits and the file's own differ from them. With
// `now`, what the file is (Describe): what it already has of `like` is not given again.
bool CopyAccess(File& file, const PathInfo& like, int* error, const PathInfo* now = nullptr);

// Deletes a name; false when nothing was deleted.
bool Delete(const char* path);

// Deletes `path` only while it is, itself, the file `expected` describes; false when nothing was
// deleted.
inline bool DeleteIfHolds(const char* path, const PathInfo& expected) {
  return EntryHolds(path, expected) && Delete(path);
}

// Moves `from` to `to`, failing without change when `to` exists, or where a move in two steps
// could not put its first on the disk.
bool MoveNoReplace(const char* from, const char* to);

enum class LinkResult {
  kLinked,
  kNameTaken,    // something stands at the new name: nothing changed
  kNameRefused,  // the new name cannot be made there (too long for its file system, say)
  kUnsupported,  // the file system gives this file no further name (none at all, or no more)
  kFailed,       // refused or short of something (quota, space): nothing changed
};

// Makes `name` a further name of the file at `existing` (on Linux of the entry itself, a symbolic
// link included). With `replace`, a file standing at `name` is replaced in the same step where the
// system can link over a name (Windows, a read-only mark there no hindrance); where it cannot
// (Linux), that file stays and the result is kNameTaken, so that the caller links a name of its
// own and moves it over (MoveReplacing).
LinkResult MakeSecondName(const char* existing, const char* name, bool replace);

// Whether MakeSecondName with `replace` links over a file standing at the name (Windows).
#ifdef _WIN32
inline constexpr bool kLinksOverNames = true;
#else
inline constexpr bool kLinksOverNames = false;
#endif

// Moves `from` to `to` in one step, replacing the file at `to`, which is on the disk the old one or
// the new one at any instant (on Windows a read-only mark there is no hindrance). False, with
// nothing changed, when the system refuses.
bool MoveReplacing(const char* from, const char* to);

// Gives the file that `file` holds open, at the name `from`, the name `to`: replacing what stands
// there, or failing without change when `to` exists (as MoveNoReplace). Windows moves it through
// the handle, retrying a replace for an instant while another process looks at the file at `to`;
// POSIX systems move it by its name.
bool MoveOpenFile(File& file, const char* from, const char* to, bool replace);

enum class ExchangeResult { kExchanged, kFailed, kUnsupported };

// Swaps the files at the names `a` and `b` in one step, both of which must exist. kUnsupported,
// with nothing changed, where the system has no such step: always on Windows, and on a Linux file
// system without it; the caller then moves one name over the other (MoveOpenFile), having checked
// both just before.
ExchangeResult ExchangeNames(const char* a, const char* b);

// Whether another program holds the file at `path` open so that none of its names may be replaced
// or deleted until it lets go (on Windows, a handle that denies delete sharing); never on POSIX
// systems, where an open file stops no change of a name.
bool HeldAgainstRenames(const char* path);

// Whether the system replaces a name of a file still open (POSIX systems); where it does not
// (Windows), a file's own handle must be let go before another file takes its name.
#ifdef _WIN32
inline constexpr bool kReplacesNamesOfOpenFiles = false;
#else
inline constexpr bool kReplacesNamesOfOpenFiles = true;
#endif

// Whether names reach the disk only when their directory is synced (POSIX systems), so that the
// syncs of several changes may be shared; where each change of a name is on the disk when it
// returns (Windows), SyncDirectoryOf has nothing to do.
#ifdef _WIN32
inline constexpr bool kNamesWaitForDirectorySync = false;
#else
inline constexpr bool kNamesWaitForDirectorySync = true;
#endif

// Windows refuses to link or to replace a read-only file: TakeOffReadOnly takes the mark off the
// file at `path` and returns what PutBackReadOnly puts back on it, under whichever name it then
// has; 0 when nothing was taken off, which is always so on POSIX systems, where the permission
// bits stop no change of a name.
unsigned TakeOffReadOnly(const char* path);
void PutBackReadOnly(const char* path, unsigned mark);

// Puts the directory holding `path` on the disk, so the names just changed survive a power cut.
// False when the system reports that it could not, or the directory cannot be opened to sync; a
// file system that does not sync directories counts as synced, there being nothing more to do.
bool SyncDirectoryOf(const char* path);

enum class SyncedHolds { kHolds, kNotHeld, kSyncFailed };

// SyncDirectoryOf(name), then whether `name`, looked at in the directory synced and followed, is
// the file `expected` describes, unchanged (kHolds, else kNotHeld): the look after a link made at
// `name`, which then tells that the link is where the sync put it on the disk. kSyncFailed, the
// name not looked at, when the sync failed.
SyncedHolds SyncDirectoryHolding(const char* name, const PathInfo& expected);

// Whether a new file may be made at `path`, once what stands there is deleted, as far as its
// directory's permissions, its file system's name length and a sticky directory tell before
// trying: what a dry run foresees. True where the system cannot say.
bool MayCreateBeside(const char* path);

// The characters that end a name's last part: "/" on POSIX systems, where a backslash is an
// ordinary character; on Windows "/", the backslash and the ":" of a drive.
std::string_view NameSeparators();

// The directory holding `path`, as a name SyncDirectoryOf takes for any file in it.
std::string DirectoryOf(const char* path);

// What the symbolic link at `path` holds, as written in it; false when `path` is no such link.
bool LinkTarget(const char* path, std::string* target);

// The separator put between a directory's name and a name in it: "/", or "\\" on Windows, where
// "/" separates as well.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }
#else
inline constexpr char kSeparator = '/';
inline bool IsSeparator(char c) { return c == '/'; }
#endif

// One entry of a directory: its name and what the entry itself is (a symbolic link, and on Windows
// a junction, is kLink, whatever it leads to).
struct DirectoryEntry {
  std::string name;
  PathKind kind = PathKind::kOther;
};

// The entries of the directory `path` but "." and "..", in the order the system lists them; false
// with *error set when it cannot be read to its end.
bool ReadDirectory(const char* path, std::vector<DirectoryEntry>* entries, int* error);

// A directory open for reading, through which the folders in it are opened by their own names, so
// that no path is too long to reach a folder however deep it stands. POSIX systems hold it open
// as `file`; Windows reaches a folder by its whole name, kept as `name`.
struct Folder {
  File file;
  std::string name;
  bool IsOpen() const { return file.IsOpen() || !name.empty(); }
};

// Opens the directory `path`, a link to one followed.
Folder OpenFolder(const char* path, int* error);
// Opens the directory `name` in `parent`; a symbolic link there is not followed, and fails.
Folder OpenFolderIn(Folder& parent, const std::string& name, int* error);
// Opens the directory that holds `folder`, which must be the one `expected` describes: a folder
// moved meanwhile fails with the error that it is not there.
Folder OpenParentOf(Folder& folder, const PathInfo& expected, int* error);
// Looks at an open directory.
bool DescribeFolder(Folder& folder, PathInfo* info, int* error);
// ReadDirectory of an open directory.
bool ReadFolder(Folder& folder, std::vector<DirectoryEntry>* entries, int* error);

// The system's text for an error code.
std::string ErrorText(int error);

// The program's arguments, the program's name first, as UTF-8. Where the shell leaves wildcards
// to the program (Windows), an argument holding "*" or "?" in its last component stands for the
// names it matches, in name order, and stays as written when none does; a name found that begins
// with "-" comes after "./", so that it is read as a name.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Makes standard output carry the program's bytes as they are: a line feed stays one byte and
// UTF-8 names show as such on a console; and where the run was started with a standard stream
// closed, puts the null device in its place, so that no file the run opens is taken for it.
// Call once, before any file is opened; false when a stream could not be put in place.
bool PrepareConsole();

// Whether the process has a console of its own, which closes when it ends: on Windows, one that
// Explorer opened for it (started by a double click, or with a folder or maps dropped on it),
// its output going there. False under a shell or a script, with output redirected, and on POSIX
// systems.
bool OwnsConsole();

// An ASCII letter in lower case; every other byte as it is. Names compare so where case is
// ignored.
inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the system may take the paths `a` and `b` for one name: on Windows letters compare in
// either case (SameLastPart), and a last part's trailing dots and spaces, or a trailing "::$DATA",
// are no part of it ("x.tmp " is "x.tmp"); on POSIX systems ASCII letters compare in either case.
bool NamesAlike(const char* a, const char* b);

// What `path` opens, a link at its last part not followed: the entry's identity, and its own name
// as its directory holds it (the long name, in the case it was given, where `path` spells it
// otherwise: by a short name such as "LONGMA~1.MAP", or with the trailing dots Windows drops).
// False, with *error set, when nothing can be opened there.
bool OwnNameOf(const char* path, PathInfo* entry, std::string* ownName, int* error);

// Whether a name opens only an entry its folder lists under that name, in some case (no short
// names, no dropped trailing dots): then a name its folder's listing lacks leads to nothing.
#ifdef _WIN32
inline constexpr bool kNamesOpenOnlyAsListed = false;
#else
inline constexpr bool kNamesOpenOnlyAsListed = true;
#endif

// Whether two last parts of names are one name to the system: byte for byte on POSIX systems; on
// Windows by its own comparison without case, for every letter that it folds.
bool SameLastPart(std::string_view a, std::string_view b);

// Whether `path` names a device wherever it stands ("maps\\CON.map" on Windows, as NUL, AUX,
// COM1 and the like do); never on POSIX systems, where a device is a file of its own kind.
bool NamesADevice(const char* path);

// `path` as the system reads it: on Windows without what it drops from a last part (trailing
// dots and spaces, a trailing "::$DATA"); elsewhere as it is.
std::string NameAsRead(const char* path);

// `path` with its last part as the file's own name (OwnNameOf) where the one given is another
// name for it, so that the names derived from it stand beside that name; otherwise `path` as the
// system reads it (NameAsRead), a name differing only in case included.
std::string LongNameOf(const char* path);

// The last part of `path`: what follows its last separator (NameSeparators).
std::string_view LastPartOf(std::string_view path);

// The last part of `path` as the system tells names in one directory apart: as it stands, or on
// Windows without letter case and the trailing part NamesAlike ignores.
std::string LastPartKey(const char* path);

// Whether `name` matches `pattern`, in which "*" stands for any run of characters and "?" for
// one; ASCII letters match either case, as Windows names do.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

}  // namespace korvel::platform
