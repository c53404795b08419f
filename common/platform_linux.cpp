// The platform layer on Linux: every call of common/platform.h, over the system calls of Linux
// (renameat2, O_TMPFILE, /proc), which other POSIX systems lack.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/platform.h"

namespace korvel::platform {

bool IsShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC ||
         error == EDQUOT || error == ENOBUFS;
}

// errno after a failed call, noted.
static int Failure() {
  const int error = errno;
  NoteFailure(error);
  return error;
}

bool File::Close(int* error) {
  if (handle_ == kNoHandle) return true;
  // The descriptor is gone after close whatever it returns, so EINTR is not retried.
  int result = ::close(static_cast<int>(Release()));
  if (result != 0) {
    *error = Failure();
    return false;
  }
  return true;
}

static void FillInfo(const struct stat& st, PathInfo* info) {
  info->kind = S_ISREG(st.st_mode)   ? PathKind::kRegular
               : S_ISLNK(st.st_mode) ? PathKind::kLink
               : S_ISDIR(st.st_mode) ? PathKind::kDirectory
                                     : PathKind::kOther;
  info->mode = st.st_mode & 07777;
  info->device = st.st_dev;
  info->inode = st.st_ino;
  info->owner = st.st_uid;
  info->group = st.st_gid;
  info->size = st.st_size;
  info->modified =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info->links = st.st_nlink;
  info->statusChanged =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// LookAt and LookAtEntry: `look` is stat or lstat.
static bool Look(int (*look)(const char*, struct stat*), const char* path, PathInfo* info,
                 int* error) {
  struct stat st;
  if (look(path, &st) != 0) {
    *error = Failure();
    info->kind = PathKind::kMissing;
    return false;
  }
  FillInfo(st, info);
  return true;
}

bool LookAt(const char* path, PathInfo* info, int* error) {
  return Look(::stat, path, info, error);
}

bool LookAtEntry(const char* path, PathInfo* info, int* error) {
  return Look(::lstat, path, info, error);
}

bool Describe(File& file, PathInfo* info, int* error) {
  struct stat st;
  if (::fstat(static_cast<int>(file.Get()), &st) != 0) {
    *error = Failure();
    return false;
  }
  FillInfo(st, info);
  return true;
}

LockResult TryLock(File& file) {
  // flock locks the open file, which every name of it shares, and binds only other lockers.
  while (::flock(static_cast<int>(file.Get()), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::kBusy : LockResult::kUnsupported;
  }
  return LockResult::kLocked;
}

bool HeldByAnotherRun(const char* path, int* error) {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = Failure();
    return IsShortage(*error);
  }
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = Failure();
    return IsShortage(*error);
  }
  if (!S_ISREG(st.st_mode)) return false;
  // A file system without locks (ENOLCK on some network ones) has no holder to find.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return true;
    *error = Failure();
    return *error == ENOMEM;
  }
  return false;
}

// OpenForReading, with `flags` added to the open's.
static File OpenRegular(const char* path, int flags, int* error, PathInfo* info) {
  // O_NONBLOCK keeps a FIFO swapped in after the look from blocking the run; fstat then refuses it.
  // It is left set: on a regular file, which is all this opens, it changes nothing.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags);
  if (fd < 0) {
    *error = Failure();
    return File();
  }
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = Failure();
    return File();
  }
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return File();
  }
  if (info != nullptr) FillInfo(st, info);
  return file;
}

File OpenForReading(const char* path, int* error, PathInfo* info) {
  return OpenRegular(path, 0, error, info);
}

File OpenEntryForReading(const char* path, int* error, PathInfo* info) {
  return OpenRegular(path, O_NOFOLLOW, error, info);
}

bool MeasureLength(File& file, std::int64_t* length, int* error) {
  int fd = static_cast<int>(file.Get());
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  off_t end = here < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
  if (here < 0 || end < 0 || ::lseek(fd, here, SEEK_SET) < 0) {
    *error = Failure();
    return false;
  }
  *length = end;
  return true;
}

std::size_t ReadAt(File& file, std::int64_t offset, char* buffer, std::size_t count, int* error) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(static_cast<int>(file.Get()), buffer + done, count - done,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = Failure();
      break;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::int64_t NextDataAt(File& file, std::int64_t offset) {
#if defined(SEEK_DATA)
  const off_t at = ::lseek(static_cast<int>(file.Get()), static_cast<off_t>(offset), SEEK_DATA);
  if (at >= 0) return at;
  if (errno == ENXIO) return -1;
#else
  (void)file;
#endif
  // The file is read from `offset` on, as if it had no holes.
  return offset;
}

File CreateExclusive(const char* path, int* error) {
  // Owner-only from the start: the map it will hold may be private. CopyAccess widens it later.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Failure();
    return File();
  }
  return File(fd);
}

std::string DirectoryOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? std::string(".")
         : slash == path  ? std::string("/")
                          : std::string(path, static_cast<std::size_t>(slash - path));
}

// The kind of a directory's entry, asked of the entry itself where the file system leaves it.
static PathKind EntryKind(int directory, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return PathKind::kRegular;
    case DT_DIR:
      return PathKind::kDirectory;
    case DT_LNK:
      return PathKind::kLink;
    case DT_UNKNOWN:
      break;
    default:
      return PathKind::kOther;
  }
  struct stat st;
  if (::fstatat(directory, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return PathKind::kOther;
  PathInfo info;
  FillInfo(st, &info);
  return info.kind;
}

// Every entry of `directory` but . and .., which it then closes.
static bool ReadEntries(DIR* directory, std::vector<DirectoryEntry>* entries, int* error) {
  const int fd = ::dirfd(directory);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    entries->push_back({name, EntryKind(fd, *entry)});
  }
  const int readError = errno;
  ::closedir(directory);
  if (readError != 0) {
    *error = readError;
    return false;
  }
  return true;
}

bool ReadDirectory(const char* path, std::vector<DirectoryEntry>* entries, int* error) {
  DIR* directory = ::opendir(path);
  if (directory == nullptr) {
    *error = Failure();
    return false;
  }
  return ReadEntries(directory, entries, error);
}

static Folder FolderAt(int at, const char* name, int flags, int* error) {
  Folder folder;
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) {
    *error = Failure();
  } else {
    folder.file = File(fd);
  }
  return folder;
}

Folder OpenFolder(const char* path, int* error) { return FolderAt(AT_FDCWD, path, 0, error); }

Folder OpenFolderIn(Folder& parent, const std::string& name, int* error) {
  return FolderAt(static_cast<int>(parent.file.Get()), name.c_str(), O_NOFOLLOW, error);
}

Folder OpenParentOf(Folder& folder, const PathInfo& expected, int* error) {
  Folder parent = FolderAt(static_cast<int>(folder.file.Get()), "..", 0, error);
  PathInfo info;
  if (parent.IsOpen() && (!Describe(parent.file, &info, error) || !info.SameFile(expected))) {
    if (info.kind != PathKind::kMissing) *error = ENOENT;
    return Folder();
  }
  return parent;
}

bool DescribeFolder(Folder& folder, PathInfo* info, int* error) {
  return Describe(folder.file, info, error);
}

bool ReadFolder(Folder& folder, std::vector<DirectoryEntry>* entries, int* error) {
  // The stream takes a descriptor of its own, which shares the folder's reading position.
  const int fd = static_cast<int>(folder.file.Get());
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* directory = own < 0 ? nullptr : ::fdopendir(own);
  if (directory == nullptr) {
    *error = Failure();
    if (own >= 0) ::close(own);
    return false;
  }
  ::rewinddir(directory);
  return ReadEntries(directory, entries, error);
}

File CreateAnonymousBeside(const char* path, int* error) {
#ifdef O_TMPFILE
  int fd = ::open(DirectoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) return File(fd);
  *error = Failure();
#else
  *error = ENOTSUP;
#endif
  return File();
}

bool LinkAnonymous(File& file, const char* path, int* error) {
  // The descriptor's entry under /proc names the file, which linkat may then link unprivileged.
  std::string self = "/proc/self/fd/" + std::to_string(file.Get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
  *error = Failure();
  return false;
}

unsigned UsableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

bool InMemory(const char* path) {
  struct statfs about;
  if (::statfs(path, &about) != 0) return false;
  const auto type = static_cast<unsigned long>(about.f_type);
  return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

bool NamesAlike(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  return *a == *b;
}

// A file has no name here but those it was given: a name opens the entry that bears it.
bool OwnNameOf(const char* path, PathInfo* entry, std::string* ownName, int* error) {
  if (!LookAtEntry(path, entry, error)) return false;
  *ownName = LastPartOf(path);
  return true;
}

bool SameLastPart(std::string_view a, std::string_view b) { return a == b; }

// The name given is the one its directory holds: there is nothing to look up.
std::string LongNameOf(const char* path) { return path; }

std::string NameAsRead(const char* path) { return path; }

bool NamesADevice(const char*) { return false; }

// A terminal stays open after the run: nothing waits.
bool OwnsConsole() { return false; }

std::string LastPartKey(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

std::size_t OpenFilesAllowed() {
  constexpr std::size_t kMost = std::size_t{1} << 20;
  rlimit limit;
  std::size_t allowed = kMost;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kMost) {
    allowed = static_cast<std::size_t>(limit.rlim_cur);
  }
  // A new descriptor takes the lowest free number below the limit, so the files open there, those
  // inherited from the caller included, leave that much less room.
  std::size_t open = 0;
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const unsigned long fd = std::strtoul(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == 0 && static_cast<int>(fd) != own && fd < allowed) ++open;
    }
    ::closedir(listing);
  } else if (errno == EMFILE || errno == ENFILE) {
    return 0;
  } else {
    for (std::size_t fd = 0; fd < allowed && fd < 65536; ++fd) {
      if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
  }
  return allowed > open ? allowed - open : 0;
}

bool WriteAll(File& file, const char* data, std::size_t count, int* error) {
  while (count > 0) {
    ssize_t put = ::write(static_cast<int>(file.Get()), data, count);
    if (put < 0) {
      if (errno == EINTR) continue;
      *error = Failure();
      return false;
    }
    if (put == 0) {
      *error = ENOSPC;
      return false;
    }
    data += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

bool SyncToDisk(File& file, int* error) {
  if (::fsync(static_cast<int>(file.Get())) == 0) return true;
  // A file system that cannot sync has nothing more to put on the disk.
  if (errno == EINVAL || errno == ENOTSUP) return true;
  *error = Failure();
  return false;
}

bool SyncFileSystemOf(File& file, int* error) {
  if (::syncfs(static_cast<int>(file.Get())) == 0) return true;
  *error = Failure();
  return false;
}

bool WrittenBack(File& file, int* error) {
  // Waiting on the whole file reports a write-back failure of its own data, as fsync would.
  if (::sync_file_range(static_cast<int>(file.Get()), 0, 0, SYNC_FILE_RANGE_WAIT_AFTER) == 0) {
    return true;
  }
  *error = Failure();
  return false;
}

bool CopyAccess(File& file, const PathInfo& like, int* error, const PathInfo* now) {
  int fd = static_cast<int>(file.Get());
  const bool owned = now != nullptr && now->owner == like.owner && now->group == like.group;
  if (owned && now->mode == like.mode) return true;
  // The owner first: changing it may clear set-id bits, which the mode then restores.
  if (!owned && ::fchown(fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group)) != 0) {
    // Only root may give a file away; a group of one's own is still worth keeping.
    [[maybe_unused]] int ignored =
        ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(like.group));
  }
  if (::fchmod(fd, like.mode) == 0) return true;
  *error = Failure();
  // A file system whose files all have one mode (FAT, say) may refuse the call and still give the
  // converted map the bits of the original.
  struct stat st;
  return ::fstat(fd, &st) == 0 && (st.st_mode & 0777) == (like.mode & 0777);
}

bool Delete(const char* path) { return ::unlink(path) == 0; }

static bool Exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 || errno != ENOENT;
}

bool MoveNoReplace(const char* from, const char* to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // No atomic no-replace move here: a hard link fails on an existing name just the same.
  if (::link(from, to) == 0) {
    // The new name is on the disk before the old one goes, or a power cut could leave neither.
    if (SyncDirectoryOf(to) && ::unlink(from) == 0) return true;
    ::unlink(to);
    return false;
  }
  if (errno == EEXIST) return false;
  // Neither is available on this file system: look, then move.
  if (Exists(to)) return false;
  return ::rename(from, to) == 0;
}

static bool HardLinksUnsupported(int error) {
  return error == EPERM || error == ENOTSUP || error == ENOSYS || error == EXDEV || error == EMLINK;
}

// No call links over a name here: with `replace` as without, a name taken stays.
LinkResult MakeSecondName(const char* existing, const char* name, bool /*replace*/) {
  if (::link(existing, name) == 0) return LinkResult::kLinked;
  const int error = Failure();
  if (error == EEXIST) return LinkResult::kNameTaken;
  if (error == ENAMETOOLONG) return LinkResult::kNameRefused;
  return HardLinksUnsupported(error) ? LinkResult::kUnsupported : LinkResult::kFailed;
}

bool MoveReplacing(const char* from, const char* to) { return ::rename(from, to) == 0; }

bool MoveOpenFile(File&, const char* from, const char* to, bool replace) {
  return replace ? ::rename(from, to) == 0 : MoveNoReplace(from, to);
}

ExchangeResult ExchangeNames(const char* a, const char* b) {
  if (::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) {
    return ExchangeResult::kExchanged;
  }
  return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP ? ExchangeResult::kUnsupported
                                                                : ExchangeResult::kFailed;
}

bool HeldAgainstRenames(const char*) { return false; }

unsigned TakeOffReadOnly(const char*) { return 0; }

void PutBackReadOnly(const char*, unsigned) {}

namespace {

// The directory a thread synced last, held open for its next sync of the same directory: the maps
// of a folder are replaced one after another.
struct SyncedDirectory {
  std::string name;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~SyncedDirectory() { Close(); }
};
thread_local SyncedDirectory synced;

}  // namespace

// Syncs `directory` through the descriptor held for it, opened if need be: the descriptor, or -1
// when the directory could not be opened or synced. With `checked`, a held descriptor is taken
// only while the directory's name still leads to it.
static int SyncHeld(std::string directory, bool checked) {
  SyncedDirectory& held = synced;
  struct stat st;
  if (held.fd >= 0 && (held.name != directory ||
                       (checked && !(::stat(directory.c_str(), &st) == 0 &&
                                     st.st_dev == held.device && st.st_ino == held.inode)))) {
    held.Close();
  }
  if (held.fd < 0) {
    // A directory that cannot be opened (no descriptor left, say) is not on the disk for it.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      Failure();
      return -1;
    }
    if (::fstat(fd, &st) != 0) {
      Failure();
      ::close(fd);
      return -1;
    }
    held.name = std::move(directory);
    held.fd = fd;
    held.device = st.st_dev;
    held.inode = st.st_ino;
  }
  if (::fsync(held.fd) == 0 || errno == EINVAL || errno == ENOTSUP) return held.fd;
  Failure();
  // The next sync opens the directory again.
  held.Close();
  return -1;
}

bool SyncDirectoryOf(const char* path) { return SyncHeld(DirectoryOf(path), true) >= 0; }

SyncedHolds SyncDirectoryHolding(const char* name, const PathInfo& expected) {
  // The look at the name in the directory synced stands for a look at the directory's own name:
  // the file is there only where the link was made there.
  const int fd = SyncHeld(DirectoryOf(name), false);
  if (fd < 0) return SyncedHolds::kSyncFailed;
  const std::string last(LastPartOf(name));
  struct stat st;
  if (::fstatat(fd, last.c_str(), &st, 0) != 0) {
    Failure();
    return SyncedHolds::kNotHeld;
  }
  PathInfo now;
  FillInfo(st, &now);
  return now.Unchanged(expected) ? SyncedHolds::kHolds : SyncedHolds::kNotHeld;
}

bool MayCreateBeside(const char* path) {
  const std::string directory = DirectoryOf(path);
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    // EPERM: an immutable directory.
    return errno != EACCES && errno != EROFS && errno != EPERM;
  }
  const char* slash = std::strrchr(path, '/');
  long most = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  if (most > 0 &&
      std::strlen(slash == nullptr ? path : slash + 1) > static_cast<std::size_t>(most)) {
    return false;
  }
  // A file standing at the name must go first: in a sticky directory only its owner, the
  // directory's or a privileged process may delete it.
  struct stat entry, folder;
  return !(::lstat(path, &entry) == 0 && ::stat(directory.c_str(), &folder) == 0 &&
           (folder.st_mode & S_ISVTX) != 0 && ::geteuid() != 0 && entry.st_uid != ::geteuid() &&
           folder.st_uid != ::geteuid());
}

bool LinkTarget(const char* path, std::string* target) {
  std::string text(4096, '\0');
  ssize_t length = ::readlink(path, text.data(), text.size());
  if (length < 0 || static_cast<std::size_t>(length) >= text.size()) return false;
  text.resize(static_cast<std::size_t>(length));
  *target = std::move(text);
  return true;
}

std::string_view NameSeparators() { return "/"; }

std::string ErrorText(int error) { return std::strerror(error); }

// The shell has expanded any wildcards and the names are bytes, as the system takes them.
std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// Standard output already carries bytes unchanged. A descriptor from 0 to 2 left closed would be
// the number of the next file opened, and the console's text would be written into that file.
bool PrepareConsole() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, those below it being open.
    int null = ::open("/dev/null", O_RDWR);
    if (null != fd) {
      if (null >= 0) ::close(null);
      return false;
    }
  }
  return true;
}

}  // namespace korvel::platform
