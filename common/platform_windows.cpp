// The platform layer on Windows: every call of common/platform.h, over the Win32 calls and the
// few of the system's lower layer that give a name through an open handle.
#include <windows.h>
#include <winioctl.h>
// After windows.h, which the shell's headers need.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform.h"

namespace korvel::platform {

namespace {

HANDLE Native(const File& file) { return reinterpret_cast<HANDLE>(file.Get()); }

// Names travel through the program as UTF-8 and reach the system as UTF-16.
std::wstring Wide(const char* text) {
  int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

std::string Narrow(const wchar_t* text, int count) {
  if (count == 0) return std::string();
  int length = WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, count, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

std::string Narrow(const std::wstring& text) {
  return Narrow(text.data(), static_cast<int>(text.size()));
}

// The last error, noted when it tells of a shortage.
int LastError() {
  const int error = static_cast<int>(GetLastError());
  NoteFailure(error);
  return error;
}

void FillIdentity(const BY_HANDLE_FILE_INFORMATION& about, PathInfo* info) {
  info->kind = PathKind::kRegular;
  info->device = about.dwVolumeSerialNumber;
  info->inode = (static_cast<std::uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
  info->size = static_cast<std::int64_t>((static_cast<std::uint64_t>(about.nFileSizeHigh) << 32) |
                                         about.nFileSizeLow);
  // 100-nanosecond units.
  info->modified = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(about.ftLastWriteTime.dwHighDateTime) << 32) |
      about.ftLastWriteTime.dwLowDateTime);
  info->links = about.nNumberOfLinks;
}

// NUL, CON, COM1 and the like name devices in every directory; the system's full form of such a
// name is "\\.\" and the device.
bool IsDeviceName(const std::wstring& name) {
  wchar_t full[16];
  DWORD length = GetFullPathNameW(name.c_str(), 16, full, nullptr);
  return length >= 4 && length < 16 && std::wcsncmp(full, L"\\\\.\\", 4) == 0;
}

}  // namespace

bool File::Close(int* error) {
  if (handle_ == kNoHandle) return true;
  if (!CloseHandle(reinterpret_cast<HANDLE>(Release()))) {
    *error = LastError();
    return false;
  }
  return true;
}

bool LookAt(const char* path, PathInfo* info, int* error) {
  *info = PathInfo();
  std::wstring name = Wide(path);
  if (IsDeviceName(name)) {
    info->kind = PathKind::kOther;
    return true;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
    *error = LastError();
    return false;
  }
  info->kind = PathKind::kOther;
  // Read-only is the one permission a Windows file carries itself.
  info->mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory) info->kind = PathKind::kDirectory;
  // Only a handle tells which file this is; one without access rights reads and locks nothing.
  // A directory opens only with backup semantics.
  HANDLE handle = CreateFileW(
      name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A directory is known for one without its identity.
    if (directory) return true;
    *error = LastError();
    info->kind = PathKind::kMissing;
    return false;
  }
  BY_HANDLE_FILE_INFORMATION about;
  bool disk = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &about);
  CloseHandle(handle);
  if (disk) {
    PathKind kind = info->kind;
    FillIdentity(about, info);
    if (directory) info->kind = kind;
  }
  return true;
}

bool LookAtEntry(const char* path, PathInfo* info, int* error) {
  *info = PathInfo();
  std::wstring name = Wide(path);
  if (IsDeviceName(name)) {
    info->kind = PathKind::kOther;
    return true;
  }
  // The name itself, a link or junction included, not what it leads to.
  HANDLE handle = CreateFileW(
      name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = LastError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION about;
  bool known = GetFileInformationByHandle(handle, &about);
  bool disk = GetFileType(handle) == FILE_TYPE_DISK;
  CloseHandle(handle);
  if (!known) {
    *error = LastError();
    return false;
  }
  info->mode = (about.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  info->kind = PathKind::kOther;
  if (disk) FillIdentity(about, info);
  if ((about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) info->kind = PathKind::kLink;
  if ((about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) info->kind = PathKind::kDirectory;
  return true;
}

bool Describe(File& file, PathInfo* info, int* error) {
  *info = PathInfo();
  BY_HANDLE_FILE_INFORMATION about;
  if (!GetFileInformationByHandle(Native(file), &about)) {
    *error = LastError();
    return false;
  }
  info->mode = (about.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  FillIdentity(about, info);
  return true;
}

namespace {

// The one byte locked by a run, far past any file's end, so that the lock binds other runs alone
// and never the reads and writes of other programs.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0;

}  // namespace

LockResult TryLock(File& file) {
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(Native(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return LockResult::kLocked;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION ? LockResult::kBusy : LockResult::kUnsupported;
}

bool IsShortage(int error) {
  switch (error) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED, which not every SDK's headers name
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_WORKING_SET_QUOTA:
    case ERROR_PAGEFILE_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
      return true;
    default:
      return false;
  }
}

bool HeldByAnotherRun(const char* path, int* error) {
  HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) return true;
    *error = LastError();
    return IsShortage(*error);
  }
  File file(reinterpret_cast<Handle>(handle));
  return GetFileType(handle) == FILE_TYPE_DISK && TryLock(file) == LockResult::kBusy;
}

File OpenForReading(const char* path, int* error, PathInfo* info) {
  std::wstring name = Wide(path);
  if (IsDeviceName(name)) {
    *error = ERROR_INVALID_FUNCTION;
    return File();
  }
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = LastError();
    return File();
  }
  File file(reinterpret_cast<Handle>(handle));
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    *error = ERROR_INVALID_FUNCTION;
    return File();
  }
  if (info != nullptr && !Describe(file, info, error)) return File();
  return file;
}

File OpenEntryForReading(const char* path, int* error, PathInfo* info) {
  PathInfo entry;
  if (!LookAtEntry(path, &entry, error)) return File();
  if (entry.kind != PathKind::kRegular) {
    *error = ERROR_INVALID_FUNCTION;
    return File();
  }
  return OpenForReading(path, error, info);
}

bool MeasureLength(File& file, std::int64_t* length, int* error) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER here;
  LARGE_INTEGER end;
  HANDLE handle = Native(file);
  if (!SetFilePointerEx(handle, zero, &here, FILE_CURRENT) ||
      !SetFilePointerEx(handle, zero, &end, FILE_END) ||
      !SetFilePointerEx(handle, here, nullptr, FILE_BEGIN)) {
    *error = LastError();
    return false;
  }
  *length = end.QuadPart;
  return true;
}

std::size_t ReadAt(File& file, std::int64_t offset, char* buffer, std::size_t count, int* error) {
  constexpr std::size_t kChunk = 1 << 30;  // ReadFile counts in 32 bits
  std::size_t done = 0;
  while (done < count) {
    // A read at an offset moves the handle's own position too; only ReadAt reads such a file.
    const auto at = static_cast<std::uint64_t>(offset) + done;
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(at);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    DWORD ask = static_cast<DWORD>(std::min(count - done, kChunk));
    if (!ReadFile(Native(file), buffer + done, ask, &got, &place)) {
      DWORD failure = GetLastError();
      if (failure != ERROR_HANDLE_EOF) *error = static_cast<int>(failure);
      break;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::int64_t NextDataAt(File& file, std::int64_t offset) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(Native(file), &length) || offset >= length.QuadPart) return -1;
  FILE_ALLOCATED_RANGE_BUFFER query{};
  query.FileOffset.QuadPart = offset;
  query.Length.QuadPart = length.QuadPart - offset;
  FILE_ALLOCATED_RANGE_BUFFER range{};
  DWORD got = 0;
  if (!DeviceIoControl(Native(file), FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &range,
                       sizeof range, &got, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    // The file is read from `offset` on, as if it had no holes.
    return offset;
  }
  if (got < sizeof range) return -1;  // nothing but holes from `offset` on
  return std::max(offset, static_cast<std::int64_t>(range.FileOffset.QuadPart));
}

File CreateExclusive(const char* path, int* error) {
  // CREATE_NEW fails on any existing name; a link planted there is not followed.
  // DELETE lets the file take the map's name through this handle, which keeps its lock.
  HANDLE handle =
      CreateFileW(Wide(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = LastError();
    return File();
  }
  return File(reinterpret_cast<Handle>(handle));
}

// Windows has no nameless files to name later; a conversion ahead of its turn stays in memory.
File CreateAnonymousBeside(const char*, int* error) {
  *error = ERROR_NOT_SUPPORTED;
  return File();
}

bool LinkAnonymous(File&, const char*, int* error) {
  *error = ERROR_NOT_SUPPORTED;
  return false;
}

// Handles have no limit of their own that a run could reach.
std::size_t OpenFilesAllowed() { return std::size_t{1} << 20; }

unsigned UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  return 1;
}

// A RAM disk is told apart by no call that every driver answers alike.
bool InMemory(const char*) { return false; }

bool WriteAll(File& file, const char* data, std::size_t count, int* error) {
  constexpr std::size_t kChunk = 1 << 30;  // WriteFile counts in 32 bits
  while (count > 0) {
    DWORD put = 0;
    if (!WriteFile(Native(file), data, static_cast<DWORD>(std::min(count, kChunk)), &put,
                   nullptr)) {
      *error = LastError();
      return false;
    }
    if (put == 0) {
      *error = ERROR_DISK_FULL;
      return false;
    }
    data += put;
    count -= put;
  }
  return true;
}

bool SyncToDisk(File& file, int* error) {
  if (FlushFileBuffers(Native(file))) return true;
  // A file system that cannot flush has nothing more to put on the disk.
  if (GetLastError() == ERROR_INVALID_FUNCTION || GetLastError() == ERROR_NOT_SUPPORTED)
    return true;
  *error = LastError();
  return false;
}

bool SyncFileSystemOf(File&, int* error) {
  *error = ERROR_NOT_SUPPORTED;
  return false;
}

bool WrittenBack(File&, int* error) {
  *error = ERROR_NOT_SUPPORTED;
  return false;
}

// Read-only is the one permission bit a Windows file holds; access lists come from the folder.
// The mark binds only later opens, so the temporary file is still written through this handle.

bool CopyAccess(File& file, const PathInfo& like, int* error, const PathInfo*) {
  if ((like.mode & 0200) != 0) return true;
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(Native(file), FileBasicInfo, &basic, sizeof basic)) {
    basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (SetFileInformationByHandle(Native(file), FileBasicInfo, &basic, sizeof basic)) return true;
  }
  *error = LastError();
  return false;
}

bool Delete(const char* path) {
  std::wstring name = Wide(path);
  if (DeleteFileW(name.c_str())) return true;
  // A name is removed whatever the file's own read-only mark says, as on POSIX systems.
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  // The mark is the file's, not the name's: it is cleared and the name deleted through one
  // handle, and where the file has other names it goes back on before the handle closes, so that
  // they keep it.
  HANDLE handle = CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION about;
  FILE_BASIC_INFO basic;
  bool deleted = false;
  if (GetFileInformationByHandle(handle, &about) &&
      GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    const DWORD marked = basic.FileAttributes;
    basic.FileAttributes = marked & ~FILE_ATTRIBUTE_READONLY;
    if (SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
      FILE_DISPOSITION_INFO disposition{TRUE};
      deleted = SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                           sizeof disposition) != 0;
      if (!deleted || about.nNumberOfLinks > 1) {
        basic.FileAttributes = marked;
        SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
      }
    }
  }
  CloseHandle(handle);
  return deleted;
}

bool MoveNoReplace(const char* from, const char* to) {
  return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

// True when another handle on the file at `name` denies others the right to delete it.
static bool HeldAgainstDelete(const std::wstring& name) {
  HANDLE handle =
      CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(handle);
  return false;
}

// The system's own name of a path ("\??\C:\maps\a.map"), as the calls on a handle take it.
static std::wstring SystemPath(const std::wstring& name) {
  DWORD room = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (room == 0) return std::wstring();
  std::wstring full(room, L'\0');
  DWORD length = GetFullPathNameW(name.c_str(), room, full.data(), nullptr);
  if (length == 0 || length >= room) return std::wstring();
  full.resize(length);
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) {
    return L"\\??\\" + full.substr(4);
  }
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Gives the file open as `handle` the name `name` through the handle itself, as its new name
// (`link` false) or a further one (`link` true), replacing what stands there where `replace`
// says so. The system has these only in its lower layer, found by name: ntdll is in every
// process, and nothing is imported from it.
static bool NameThroughHandle(HANDLE handle, const std::wstring& name, bool link, bool replace) {
  using SetInformation = LONG(WINAPI*)(HANDLE, void*, void*, ULONG, int);
  using StatusToError = ULONG(WINAPI*)(LONG);
  static const HMODULE layer = GetModuleHandleW(L"ntdll.dll");
  static const auto set = layer == nullptr
                              ? nullptr
                              : reinterpret_cast<SetInformation>(reinterpret_cast<void*>(
                                    GetProcAddress(layer, "NtSetInformationFile")));
  static const auto toError = layer == nullptr
                                  ? nullptr
                                  : reinterpret_cast<StatusToError>(reinterpret_cast<void*>(
                                        GetProcAddress(layer, "RtlNtStatusToDosError")));
  const std::wstring target = SystemPath(name);
  if (set == nullptr || target.empty()) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  // The information to rename and to link has one layout, that of FILE_RENAME_INFO.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
  struct {
    union {
      LONG status;
      void* pointer;
    };
    ULONG_PTR information;
  } io{};
  constexpr int kRenameInformation = 10;
  constexpr int kLinkInformation = 11;
  const LONG status = set(handle, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                          link ? kLinkInformation : kRenameInformation);
  if (status >= 0) return true;
  SetLastError(toError != nullptr ? toError(status) : ERROR_ACCESS_DENIED);
  return false;
}

// Gives the converted file open as `held` the map's name `map`, replacing the map. Another
// process that looks at the map (another run finding it locked, say) holds it open for an
// instant, in which its name cannot be replaced: the move is tried again, a few times.
static bool ReplaceName(HANDLE held, const std::wstring& map) {
  for (int tries = 1;; ++tries) {
    if (NameThroughHandle(held, map, false, true)) return true;
    const DWORD error = GetLastError();
    if (tries == 50 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
      return false;
    }
    Sleep(2);
  }
}

// A file about to be replaced at `name`: a read-only one takes the replacement without its mark,
// which goes back on where it stays. One that is a second name of another file only loses that
// name, and goes first (Delete keeps the mark on its other names).
class ReplacedFile {
 public:
  explicit ReplacedFile(const std::wstring& name, const char* path) : name_(name) {
    PathInfo older;
    int error = 0;
    if (!LookAtEntry(path, &older, &error) || older.kind != PathKind::kRegular) return;
    if (older.links > 1) {
      Delete(path);
      return;
    }
    attributes_ = GetFileAttributesW(name_.c_str());
    if (attributes_ == INVALID_FILE_ATTRIBUTES || (attributes_ & FILE_ATTRIBUTE_READONLY) == 0 ||
        !SetFileAttributesW(name_.c_str(), attributes_ & ~FILE_ATTRIBUTE_READONLY)) {
      attributes_ = INVALID_FILE_ATTRIBUTES;
    }
  }
  // The file stayed, the replacement not made: its mark goes back.
  void Kept() {
    if (attributes_ != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(name_.c_str(), attributes_);
  }

 private:
  std::wstring name_;
  DWORD attributes_ = INVALID_FILE_ATTRIBUTES;
};

// Where a link fails, whatever the error says, the file system is taken to have no second names
// (as FAT's refuses them): but for a name taken without `replace`.
LinkResult MakeSecondName(const char* existing, const char* name, bool replace) {
  const std::wstring target = Wide(name);
  std::optional<ReplacedFile> older;
  if (replace) older.emplace(target, name);
  HANDLE handle = CreateFileW(Wide(existing).c_str(), FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool linked = false;
  DWORD error = GetLastError();
  if (handle != INVALID_HANDLE_VALUE) {
    linked = NameThroughHandle(handle, target, true, replace);
    error = GetLastError();
    CloseHandle(handle);
  }
  if (linked) return LinkResult::kLinked;
  if (older) older->Kept();
  if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
    return LinkResult::kNameTaken;
  }
  return LinkResult::kUnsupported;
}

bool MoveReplacing(const char* from, const char* to) {
  ReplacedFile older(Wide(to), to);
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  older.Kept();
  return false;
}

// The converted file is held open, locked, without the sharing that would let a move by its name
// through: it moves through its own handle.
bool MoveOpenFile(File& file, const char*, const char* to, bool replace) {
  return replace ? ReplaceName(Native(file), Wide(to))
                 : NameThroughHandle(Native(file), Wide(to), false, false);
}

ExchangeResult ExchangeNames(const char*, const char*) { return ExchangeResult::kUnsupported; }

bool HeldAgainstRenames(const char* path) { return HeldAgainstDelete(Wide(path)); }

unsigned TakeOffReadOnly(const char* path) {
  const std::wstring name = Wide(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return 0;
  }
  SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  return attributes;
}

void PutBackReadOnly(const char* path, unsigned mark) {
  if (mark != 0) SetFileAttributesW(Wide(path).c_str(), mark);
}

// Every move is made with MOVEFILE_WRITE_THROUGH, which returns only once the new names are on the
// disk; there is no directory to flush besides.
bool SyncDirectoryOf(const char*) { return true; }

SyncedHolds SyncDirectoryHolding(const char* name, const PathInfo& expected) {
  return NameHolds(name, expected, true) ? SyncedHolds::kHolds : SyncedHolds::kNotHeld;
}

// The folder's access list is asked whether this process may add a file to it, as creating one
// would; a volume mounted read-only takes none whatever the list says.
bool MayCreateBeside(const char* path) {
  std::wstring folder = Wide(DirectoryOf(path).c_str());
  HANDLE opened =
      CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened != INVALID_HANDLE_VALUE) {
    DWORD flags = 0;
    DWORD longestPart = 0;
    const bool known = GetVolumeInformationByHandleW(opened, nullptr, 0, nullptr, &longestPart,
                                                     &flags, nullptr, 0) != 0;
    CloseHandle(opened);
    if (known && (flags & FILE_READ_ONLY_VOLUME) != 0) return false;
    // A last part longer than the volume takes cannot be created.
    const std::wstring name = Wide(path);
    const std::size_t cut = name.find_last_of(L"/\\:");
    const std::size_t part = cut == std::wstring::npos ? name.size() : name.size() - cut - 1;
    if (known && longestPart > 0 && part > longestPart) return false;
  }
  const SECURITY_INFORMATION parts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  GetFileSecurityW(folder.c_str(), parts, nullptr, 0, &needed);
  if (needed == 0) return true;
  std::vector<unsigned char> descriptor(needed);
  if (!GetFileSecurityW(folder.c_str(), parts, descriptor.data(), needed, &needed)) return true;
  // AccessCheck takes an impersonation token: the process's own, duplicated.
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own)) return true;
  HANDLE token = nullptr;
  const BOOL duplicated = DuplicateToken(own, SecurityImpersonation, &token);
  CloseHandle(own);
  if (!duplicated) return true;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges;
  DWORD privilegesSize = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  const BOOL checked = AccessCheck(descriptor.data(), token, FILE_ADD_FILE, &mapping, &privileges,
                                   &privilegesSize, &granted, &allowed);
  CloseHandle(token);
  return !checked || allowed;
}

std::string_view NameSeparators() { return "/\\:"; }

std::string DirectoryOf(const char* path) {
  std::string name = path;
  // "Z:" alone is that drive's current folder, and "Z:\" its root.
  const std::size_t drive = name.size() >= 2 && name[1] == ':' ? 2 : 0;
  std::size_t cut = name.find_last_of("/\\");
  if (cut == std::string::npos || cut < drive) return drive != 0 ? name.substr(0, 2) : ".";
  return name.substr(0, cut == drive ? cut + 1 : cut);
}

// Links are followed by the system wherever they are met here.
bool LinkTarget(const char*, std::string*) { return false; }

bool ReadDirectory(const char* path, std::vector<DirectoryEntry>* entries, int* error) {
  std::wstring pattern = Wide(path);
  // "Z:" is the current folder of drive Z:, and "Z:*" its names.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' &&
      pattern.back() != L':') {
    pattern += L'\\';
  }
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    *error = LastError();
    // A directory without entries at all (a drive's root may be one) is read whole.
    return *error == ERROR_FILE_NOT_FOUND;
  }
  do {
    const wchar_t* name = found.cFileName;
    if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
    const DWORD attributes = found.dwFileAttributes;
    // Symbolic links and junctions lead elsewhere; other reparse points (files kept in the cloud,
    // say) are the files and folders they stand for.
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                      (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                       found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
    PathKind kind = link                                           ? PathKind::kLink
                    : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kDirectory
                    : (attributes & FILE_ATTRIBUTE_DEVICE) != 0    ? PathKind::kOther
                                                                   : PathKind::kRegular;
    entries->push_back({Narrow(name, static_cast<int>(std::wcslen(name))), kind});
  } while (FindNextFileW(search, &found));
  const DWORD last = GetLastError();
  FindClose(search);
  if (last != ERROR_NO_MORE_FILES) {
    *error = static_cast<int>(last);
    return false;
  }
  return true;
}

// A folder is reached by its whole name, as the walk has always reached it here.
Folder OpenFolder(const char* path, int* error) {
  Folder folder;
  PathInfo info;
  if (!LookAt(path, &info, error)) return folder;
  if (info.kind != PathKind::kDirectory) {
    *error = ERROR_DIRECTORY;
    return folder;
  }
  folder.name = path;
  return folder;
}

Folder OpenFolderIn(Folder& parent, const std::string& name, int*) {
  Folder folder;
  folder.name = parent.name;
  if (!folder.name.empty() && NameSeparators().find(folder.name.back()) == std::string_view::npos) {
    folder.name += '\\';
  }
  folder.name += name;
  return folder;
}

Folder OpenParentOf(Folder& folder, const PathInfo&, int*) {
  Folder parent;
  parent.name = DirectoryOf(folder.name.c_str());
  return parent;
}

bool DescribeFolder(Folder& folder, PathInfo* info, int* error) {
  return LookAt(folder.name.c_str(), info, error);
}

bool ReadFolder(Folder& folder, std::vector<DirectoryEntry>* entries, int* error) {
  return ReadDirectory(folder.name.c_str(), entries, error);
}

std::string ErrorText(int error) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "Error " + std::to_string(error);
  std::string message = Narrow(text, static_cast<int>(length));
  LocalFree(text);
  // The system's texts end in ".\r\n"; the message they go into supplies its own line end.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

namespace {

// Name order as a folder listing shows it: letters of either case together, then exact bytes.
std::string Folded(std::string name) {
  for (char& c : name) c = AsciiLower(c);
  return name;
}

bool NameBefore(const std::string& a, const std::string& b) {
  std::string x = Folded(a);
  std::string y = Folded(b);
  return x != y ? x < y : a < b;
}

// The names one argument stands for: the argument itself unless its last component holds a
// wildcard that matches something. The folder is listed whole and matched here, because the
// system's own matching also looks at each file's short 8.3 name ("*.map" would find "a.mapx").
void ExpandArgument(const std::wstring& argument, std::vector<std::string>& out) {
  std::size_t cut = argument.find_last_of(L"\\/:");
  std::size_t start = cut == std::wstring::npos ? 0 : cut + 1;
  std::wstring folder = argument.substr(0, start);
  std::wstring pattern = argument.substr(start);
  if (pattern.find_first_of(L"*?") == std::wstring::npos) {
    out.push_back(Narrow(argument));
    return;
  }
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    std::string wanted = Narrow(pattern);
    do {
      std::string name = Narrow(found.cFileName, static_cast<int>(std::wcslen(found.cFileName)));
      if (name != "." && name != ".." && MatchesWildcard(wanted, name)) names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  if (names.empty()) {
    out.push_back(Narrow(argument));
    return;
  }
  std::sort(names.begin(), names.end(), NameBefore);
  std::string prefix = Narrow(folder);
  for (const std::string& name : names) {
    // A name found that begins with "-" would read as an option: it comes as it would have to
    // be written, "./-n".
    out.push_back((prefix.empty() && name[0] == '-' ? "./" : prefix) + name);
  }
}

// A path as the system reads its last part: without a trailing "::$DATA" (in any case), then
// without trailing dots and spaces, unless nothing of that part would be left.
std::string Significant(const char* path) {
  std::string name = path;
  constexpr std::string_view kStream = "::$data";
  if (name.size() > kStream.size() &&
      Folded(name.substr(name.size() - kStream.size())) == kStream) {
    name.resize(name.size() - kStream.size());
  }
  std::size_t end = name.find_last_not_of(". ");
  std::size_t part = name.find_last_of("\\/:");
  if (end != std::string::npos && (part == std::string::npos || end > part)) name.resize(end + 1);
  return name;
}

// Names as the file system compares them: in its own upper case, letter by letter, never by an
// ASCII fold alone ("Élan" is "élan").
bool SameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring UpperCase(const std::wstring& text) {
  if (text.empty()) return text;
  const int size = static_cast<int>(text.size());
  std::wstring upper(text.size(), L'\0');
  // The file system's casing (no linguistic rules) maps each character to one.
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(), size, upper.data(), size,
                    nullptr, nullptr, 0) != size) {
    return text;
  }
  return upper;
}

// Whether a standard stream has a handle at all. A closed stream has none, or under Wine one that
// stands for no file and fails every write as an invalid handle: a file's is tried with a write of
// no bytes (a pipe's reader could take that for the end, so pipes and devices are not tried). A
// stream open for reading alone keeps its handle and fails, as on POSIX systems.
bool HasStream(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(handle) != FILE_TYPE_DISK) return true;
  DWORD put = 0;
  return WriteFile(handle, "", 0, &put, nullptr) || GetLastError() != ERROR_INVALID_HANDLE;
}

UINT consoleCodePage = 0;  // the console's own output code page, put back at exit

void RestoreConsole() { SetConsoleOutputCP(consoleCodePage); }

}  // namespace

bool NamesADevice(const char* path) { return IsDeviceName(Wide(path)); }

// A console that lists this process alone was made for it; one started from cmd.exe, PowerShell
// or a script shares theirs. A run whose output or input is not that console waits for no one.
bool OwnsConsole() {
  DWORD processes[2];
  DWORD mode = 0;
  return GetConsoleProcessList(processes, 2) == 1 &&
         GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) &&
         GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode);
}

bool NamesAlike(const char* a, const char* b) {
  return SameIgnoringCase(Wide(Significant(a).c_str()), Wide(Significant(b).c_str()));
}

std::string NameAsRead(const char* path) { return Significant(path); }

bool SameLastPart(std::string_view a, std::string_view b) {
  return SameIgnoringCase(Wide(std::string(a).c_str()), Wide(std::string(b).c_str()));
}

bool OwnNameOf(const char* path, PathInfo* entry, std::string* ownName, int* error) {
  if (!LookAtEntry(path, entry, error)) return false;
  ownName->clear();
  // A device has no entry in a folder, and a name holding a wildcard would be taken for a pattern.
  if ((entry->kind == PathKind::kOther && entry->inode == 0) ||
      std::strpbrk(path, "*?") != nullptr) {
    return true;
  }
  // The folder's entry for the name holds the file's long name, whichever name found it: a short
  // name, another case, trailing dots. A link there is the link's own entry.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(Wide(path).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    // A drive's root, say, has no entry of its own: the name given stands.
    return true;
  }
  FindClose(search);
  *ownName = Narrow(found.cFileName, static_cast<int>(std::wcslen(found.cFileName)));
  return true;
}

std::string LongNameOf(const char* path) {
  const std::string_view given = LastPartOf(path);
  // A folder's own name is not that of "." or "..", nor of a drive's current folder ("Z:").
  if (given.empty() || given == "." || given == "..") return path;
  PathInfo entry;
  std::string own;
  int error = 0;
  if (!OwnNameOf(path, &entry, &own, &error) || own.empty()) return NameAsRead(path);
  if (SameLastPart(own, given)) return path;
  // Only the last part is taken, so that the folders stay as they were written.
  const std::string_view whole = path;
  return std::string(whole.substr(0, whole.size() - given.size())) + own;
}

std::string LastPartKey(const char* path) {
  std::string name = Significant(path);
  std::size_t part = name.find_last_of("\\/:");
  if (part != std::string::npos) name = name.substr(part + 1);
  return Narrow(UpperCase(Wide(name.c_str())));
}

// The narrow arguments are in the ANSI code page and lose what it cannot show; the wide command
// line holds every name exactly.
std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    if (i == 0) {
      arguments.push_back(Narrow(words[0], static_cast<int>(std::wcslen(words[0]))));
    } else {
      ExpandArgument(words[i], arguments);
    }
  }
  LocalFree(words);
  return arguments;
}

// A closed standard stream has no number that a file opened later could take here. A closed
// standard output or error takes the null device, as on POSIX systems, so that the run goes on as
// if its text were written and read by no one.
bool PrepareConsole() {
  for (auto [which, stream] : {std::pair{STD_OUTPUT_HANDLE, stdout}, {STD_ERROR_HANDLE, stderr}}) {
    if (HasStream(GetStdHandle(which))) continue;
    if (std::freopen("NUL", "wb", stream) == nullptr) return false;
  }
  // Text mode would write every "\n" as "\r\n"; the console text is the same bytes as elsewhere,
  // on standard error too.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return true;
  UINT current = GetConsoleOutputCP();
  if (current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    consoleCodePage = current;
    std::atexit(RestoreConsole);
  }
  return true;
}

}  // namespace korvel::platform
