/*
 * Replays the system calls of a traced run on a model of names and file bytes, then asks what a
 * power cut at each moment could have left on the disk. ReplayTrace feeds the trace line by line
 * to a Replay, which turns each successful call that matters into steps of three sorts: a name set
 * or removed, a file's bytes replaced, a sync. The steps stand in the order the calls completed,
 * and each sync notes how many of them it covers. FinalFiles, NotDurableAtTheEnd and
 * CheckEveryPowerCut then work from the finished CrashModel alone, so their answers are as good as
 * the replay; what it could not follow is listed in the model's problems.
 */
#include "tests/crash_model.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace korvel::test {
namespace {

// The value Linux gives AT_FDCWD. Being negative, it cannot be mistaken for the number of an open
// descriptor.
constexpr long long kAtFdCwd = -100;

// One completed call of the trace.
struct Call {
  std::string name;
  // Trimmed of spaces but otherwise as the tracer printed them: strings keep their quotes and
  // escapes, descriptors the path shown after them.
  std::vector<std::string> args;
  // What the call returned: the new descriptor for an open, the count of bytes for a write.
  long long value = 0;
  bool failed = false;
};

// The argument list of a call and what follows it, split at its top-level commas.
bool SplitCall(const std::string& text, Call* call, std::string* why) {
  std::size_t open = text.find('(');
  // False with `why` left empty means the text is no call at all, which Line passes over in
  // silence; false with a reason becomes a problem of the model.
  if (open == std::string::npos || open == 0) return false;
  call->name = text.substr(0, open);
  for (char c : call->name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  // Commas and closing parentheses count only outside quotes and at depth 0. From write(3</d/a,b>,
  // "x,y", 3) come three arguments: 3</d/a,b> then "x,y" then 3, because the angle brackets and
  // the quotes each hide a comma.
  int depth = 0;
  bool quoted = false;
  std::string arg;
  std::size_t at = open + 1;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (quoted) {
      arg += c;
      // An escaped character is taken together with its backslash, or an escaped quote would end
      // the string early and its commas would split the argument.
      if (c == '\\' && at + 1 < text.size()) {
        arg += text[++at];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}' || c == '>') && depth > 0) {
      --depth;
    } else if (c == ')') {
      break;
    } else if (c == ',' && depth == 0) {
      call->args.push_back(arg);
      arg.clear();
      continue;
    }
    arg += c;
  }
  if (at >= text.size()) {
    *why = "no end to the arguments";
    return false;
  }
  // Empty parentheses give no argument rather than one empty one, while an empty last argument
  // after a comma is kept, so positions stay right.
  std::size_t first = arg.find_first_not_of(' ');
  if (first != std::string::npos || !call->args.empty()) call->args.push_back(arg);
  for (std::string& each : call->args) {
    std::size_t begin = each.find_first_not_of(' ');
    std::size_t end = each.find_last_not_of(' ');
    each = begin == std::string::npos ? "" : each.substr(begin, end - begin + 1);
  }
  // Searched from the closing parenthesis on, so that "= " inside an argument is not taken for the
  // result.
  std::size_t equals = text.find("= ", at);
  if (equals == std::string::npos) {
    *why = "no result";
    return false;
  }
  std::string result = text.substr(equals + 2);
  if (result.empty() || result[0] == '?') {
    *why = "the call never returned";
    return false;
  }
  // Base 0 reads decimal and 0x results alike, and the number ends at the first character that
  // does not fit: 3</d/a> gives 3.
  call->value = std::strtoll(result.c_str(), nullptr, 0);
  call->failed = result[0] == '-';
  return true;
}

// The bytes of a quoted argument, undoing the tracer's escapes; nothing when it was cut short.
std::optional<std::string> Unquote(const std::string& arg) {
  if (arg.empty() || arg[0] != '"') return std::nullopt;
  std::string bytes;
  std::size_t at = 1;
  for (; at < arg.size() && arg[at] != '"'; ++at) {
    char c = arg[at];
    if (c != '\\' || at + 1 >= arg.size()) {
      bytes += c;
      continue;
    }
    char e = arg[++at];
    switch (e) {
      case 'n':
        bytes += '\n';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 't':
        bytes += '\t';
        break;
      case 'v':
        bytes += '\v';
        break;
      case 'f':
        bytes += '\f';
        break;
      case 'x': {
        // At most two hex digits belong to the escape: \x4a is 4 * 16 + 10 = 74, and a third digit
        // would be a character of its own.
        int value = 0, digits = 0;
        while (digits < 2 && at + 1 < arg.size() &&
               std::isxdigit(static_cast<unsigned char>(arg[at + 1]))) {
          char d = arg[++at];
          value = value * 16 + (std::isdigit(static_cast<unsigned char>(d))
                                    ? d - '0'
                                    : std::tolower(static_cast<unsigned char>(d)) - 'a' + 10);
          ++digits;
        }
        bytes += static_cast<char>(value);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // An octal escape is one to three digits long, the first already in `e`: \12 gives 1 * 8
          // + 2 = 10, a newline.
          int value = e - '0';
          for (int digits = 1;
               digits < 3 && at + 1 < arg.size() && arg[at + 1] >= '0' && arg[at + 1] <= '7';
               ++digits) {
            value = value * 8 + (arg[++at] - '0');
          }
          bytes += static_cast<char>(value);
        } else {
          bytes += e;  // \" and \\ and anything else stand for themselves
        }
    }
  }
  // No closing quote, or dots right after it, mean that the tracer showed only part of the string.
  // A part must not pass for the whole, so the bytes count as unknown.
  if (at >= arg.size()) return std::nullopt;
  if (arg.compare(at + 1, 3, "...") == 0) return std::nullopt;
  return bytes;
}

// A descriptor argument: its number (or AT_FDCWD) and the path -y shows for it, if any.
struct FdArg {
  long long fd = 0;
  std::optional<std::string> path;
};

// For example 5</d/t (deleted)> gives 5 and /d/t: the note on a removed file is cut off, since it
// is no part of the path.
FdArg ParseFd(const std::string& arg) {
  FdArg parsed;
  parsed.fd = arg.rfind("AT_FDCWD", 0) == 0 ? kAtFdCwd : std::strtoll(arg.c_str(), nullptr, 10);
  std::size_t open = arg.find('<');
  if (open != std::string::npos && arg.back() == '>') {
    std::string path = arg.substr(open + 1, arg.size() - open - 2);
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    parsed.path = path;
  }
  return parsed;
}

// The directory whose sync makes a name durable: "a" for a/m.map and "." for m.map. The "."
// matches what Open and Lookup record for the run's own directory, so the two compare equal when a
// sync is matched with a name.
std::string DirectoryOf(const std::string& name) {
  std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

// Holds two views of the files. model_.inodes keeps the bytes each file had at first, and live_,
// under the same index, has them as the run sees them by now; names_ maps the names of the moment
// to those indexes. Line must be given the trace in order, because each call is resolved against
// the names and descriptors the earlier ones left. Finish comes last, once, as it moves the model
// out.
class Replay {
 public:
  Replay(const std::map<std::string, std::string>& before, const std::string& directory)
      : directory_(directory) {
    for (const auto& [name, bytes] : before) {
      CrashModel::Inode inode;
      if (bytes == "<dir>") {
        inode.kind = 'd';
      } else if (bytes.rfind("-> ", 0) == 0) {
        inode.kind = 'l';
        // A link's bytes are the whole "-> target" text, the form in which Follow records a
        // symlink made during the run.
        inode.bytes = bytes;
      } else if (bytes == "<fifo>" || bytes == "<null device>" || bytes == "<special>") {
        inode.kind = 's';
      } else {
        inode.bytes = bytes;
      }
      model_.initialNames[Normalize(name)] = NewInode(inode);
    }
    // The run changes names_ from here on, while initialNames stays as the point from which
    // CheckEveryPowerCut rebuilds each state of the disk.
    names_ = model_.initialNames;
    live_ = model_.inodes;
  }

  void Line(const std::string& raw) {
    std::string line = raw;
    std::string pid;
    if (line.rfind("[pid", 0) == 0) {
      std::size_t close = line.find(']');
      pid = line.substr(4, close - 4);
      line = close == std::string::npos ? "" : line.substr(close + 1);
    } else {
      // A trace of several processes may start its lines with a bare number: "4711 fsync(3) = 0"
      // is the call fsync(3) of 4711. Without any number the key is the empty string, which serves
      // for a single process.
      std::size_t digits = line.find_first_not_of("0123456789");
      if (digits != std::string::npos && digits > 0 && line[digits] == ' ') {
        pid = line.substr(0, digits);
        line = line.substr(digits);
      }
    }
    line.erase(0, line.find_first_not_of(' '));
    if (line.empty() || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) return;
    const std::string unfinished = " <unfinished ...>";
    if (line.size() >= unfinished.size() &&
        line.compare(line.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
      // A call of one thread broken off by another's is kept under its process until the resumed
      // part arrives. It makes no step yet: steps take the place at which their call completed.
      pending_[pid] = line.substr(0, line.size() - unfinished.size());
      // A sync put on the disk only what was done before it began, not what other threads did
      // while it ran.
      const std::string call = pending_[pid].substr(0, pending_[pid].find('('));
      if (call == "fsync" || call == "fdatasync" || call == "sync" || call == "syncfs") {
        syncBegan_[pid] = static_cast<int>(model_.steps.size());
      }
      return;
    }
    if (line.rfind("<... ", 0) == 0) {
      std::size_t resumed = line.find(" resumed>");
      if (resumed == std::string::npos || pending_.count(pid) == 0) {
        model_.problems.push_back("a resumed call without its start: " + raw);
        return;
      }
      // Joins the two halves: "fsync(3" and "<... fsync resumed>) = 0" become "fsync(3) = 0", the
      // 9 being the length of " resumed>". From here the call is treated as if it had never been
      // split.
      line = pending_[pid] + line.substr(resumed + 9);
      pending_.erase(pid);
      // If two steps were made when the sync began and another thread added step 2 while it ran,
      // the sync becomes step 3 but covers 2: steps 0 and 1 are on the disk by it, step 2 is not.
      if (auto began = syncBegan_.find(pid); began != syncBegan_.end()) {
        syncCovers_ = began->second;
        syncBegan_.erase(began);
      }
    }
    Call call;
    std::string why;
    if (!SplitCall(line, &call, &why)) {
      if (!why.empty()) model_.problems.push_back(why + ": " + raw);
      return;
    }
    if (!call.failed) Follow(call, raw);  // a failed call, injected or not, changed nothing
    // The count belongs to the one call just followed; left set, it would shorten what a later,
    // unsplit sync covers.
    syncCovers_.reset();
  }

  CrashModel Finish() {
    for (const auto& [pid, text] : pending_) {
      // Whether such a call took effect cannot be told from the trace, so it is reported rather
      // than guessed at.
      model_.problems.push_back("a call that never finished: " + text);
    }
    model_.finalNames = names_;
    return std::move(model_);
  }

 private:
  struct Fd {
    char kind = 'o';  // 'f' a file, 'd' a directory, 'o' outside the run's directory
    // Stays -1 for what lies outside and for a directory opened through Open; a directory is known
    // by its `directory` field, which is what its syncs are matched on.
    int inode = -1;
    std::string directory;
    std::size_t offset = 0;
    bool append = false;
  };

  // Adds to both lists at once, so that one index serves the model and the live view. Inodes are
  // not removed when their names go: a descriptor or another name may still lead to them, and
  // steps refer to them by index.
  int NewInode(const CrashModel::Inode& inode) {
    model_.inodes.push_back(inode);
    live_.push_back(inode);
    return static_cast<int>(model_.inodes.size()) - 1;
  }

  // `path` relative to the run's directory ("." for itself), or nothing when outside it.
  std::optional<std::string> Relative(const std::string& absolute) const {
    std::string dir = Normalize(directory_);
    std::string path = Normalize(absolute);
    if (path == dir) return std::string(".");
    // The slash keeps a neighbour apart: with /t/run as the directory, /t/run/a/m is a/m, while
    // /t/runner/m is outside.
    if (path.rfind(dir + "/", 0) != 0) return std::nullopt;
    return path.substr(dir.size() + 1);
  }

  // Works on the text alone and reads no link. /a/./b/../c becomes /a/c, ./x//y becomes x/y, and
  // an empty relative path becomes ".". Names are compared as strings throughout, so each spelling
  // must come down to one form.
  static std::string Normalize(const std::string& path) {
    std::vector<std::string> parts;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
      if (part.empty() || part == ".") continue;
      if (part == ".." && !parts.empty()) {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    }
    // A relative path is built up behind a "." that is cut off again at the end, so that one
    // without parts still comes out as "." and not as an empty string.
    std::string joined = path.rfind('/', 0) == 0 ? "" : ".";
    for (const std::string& part : parts) joined += "/" + part;
    if (joined.empty()) return "/";
    if (joined == ".") return ".";
    return joined[0] == '.' ? joined.substr(2) : joined;
  }

  // The name a path argument stands for, relative to the run's directory.
  std::optional<std::string> Resolve(const FdArg* at, const std::string& arg) {
    std::optional<std::string> path = Unquote(arg);
    if (!path) return std::nullopt;
    // An absolute path stands for itself, whatever directory descriptor is passed along with it.
    if (path->rfind('/', 0) == 0) return Relative(*path);
    std::string base;
    if (at != nullptr && at->fd != kAtFdCwd) {
      auto fd = fds_.find(at->fd);
      if (fd != fds_.end() && fd->second.kind == 'd') {
        // What the replay recorded at the open goes before the path the tracer shows, which serves
        // for descriptors the replay did not see opened.
        base = directory_ + "/" + fd->second.directory;
      } else if (at->path) {
        base = *at->path;
      } else {
        return std::nullopt;
      }
    } else {
      // Relative to the working directory: the run's, unless -y shows another.
      base = at != nullptr && at->path ? *at->path : directory_;
    }
    return Relative(base + "/" + *path);
  }

  // What a descriptor refers to: from its open, or else from the path -y shows.
  Fd Lookup(const std::string& arg) {
    FdArg parsed = ParseFd(arg);
    auto found = fds_.find(parsed.fd);
    // This is a copy: a caller that moves the offset must write it back to fds_.
    if (found != fds_.end()) return found->second;
    Fd fd;
    if (!parsed.path) return fd;
    std::optional<std::string> name = Relative(*parsed.path);
    if (!name) return fd;
    if (*name == ".") {
      fd.kind = 'd';
      fd.directory = ".";
    } else if (auto inode = names_.find(*name); inode != names_.end()) {
      fd.kind = live_[inode->second].kind == 'd' ? 'd' : 'f';
      fd.inode = inode->second;
      fd.directory = *name;
    }
    return fd;
  }

  std::string NameOf(int inode) const {
    for (const auto& [name, at] : names_) {
      if (at == inode) return name;
    }
    // Used for the wording of steps. A file with several names gets the first in sorted order, and
    // one made with O_TMPFILE has none until it is linked.
    return "an unnamed file";
  }

  // Records the change and applies it to names_, so that the steps and the live view stay
  // together. An inode below 0 removes the name. The returned index lets a second half name its
  // first in `pairedWith`, which keeps impossible halves out of the states tried.
  int SetName(const std::string& call, const std::string& name, int inode, int pairedWith = -1) {
    CrashStep step;
    step.kind = CrashStep::kName;
    step.call = call;
    step.name = name;
    step.directory = DirectoryOf(name);
    step.inode = inode;
    step.pairedWith = pairedWith;
    model_.steps.push_back(step);
    if (inode < 0) {
      names_.erase(name);
    } else {
      names_[name] = inode;
    }
    return static_cast<int>(model_.steps.size()) - 1;
  }

  // Each data step carries the file's whole contents, not the piece written. The last step before
  // a cut therefore tells all the file held, with no earlier ones to replay.
  void SetData(const std::string& call, int inode, std::optional<std::string> bytes) {
    CrashStep step;
    step.kind = CrashStep::kData;
    step.call = call;
    step.inode = inode;
    step.bytes = bytes;
    model_.steps.push_back(step);
    live_[inode].bytes = std::move(bytes);
  }

  void Sync(const std::string& call, CrashStep::Kind kind, int inode, const std::string& dir) {
    CrashStep step;
    step.kind = kind;
    step.call = call;
    step.inode = inode;
    step.directory = dir;
    // The count of steps the sync puts on the disk: step i is covered when covers > i. Unless the
    // call was split, those are all the steps before it.
    step.covers = syncCovers_.value_or(static_cast<int>(model_.steps.size()));
    model_.steps.push_back(step);
  }

  void Problem(const std::string& what, const std::string& raw) {
    model_.problems.push_back(what + ": " + raw);
  }

  // Puts `data` at `offset` of the file, or makes its bytes unknown when the trace hid them.
  void Place(const std::string& call, int inode, std::size_t offset,
             const std::optional<std::string>& data, long long count) {
    std::optional<std::string> bytes = live_[inode].bytes;
    // One hidden piece makes the whole file unknown, and later writes leave it so until an open
    // with O_TRUNC empties it.
    if (!data || static_cast<long long>(data->size()) < count || !bytes) {
      SetData(call, inode, std::nullopt);
      return;
    }
    // Cut to the count returned, since a write may take less than it was given.
    std::string put = data->substr(0, static_cast<std::size_t>(count));
    // A write beyond the end leaves a gap that reads as zeros.
    if (bytes->size() < offset) bytes->resize(offset, '\0');
    // Replaces what is there and grows the file by the rest: "XYZ" at offset 4 of "abcdef" takes
    // the place of the last two bytes and gives "abcdXYZ".
    bytes->replace(offset, std::min(put.size(), bytes->size() - offset), put);
    SetData(call, inode, bytes);
  }

  void Open(const Call& call, const FdArg* at, const std::string& pathArg, const std::string& flags,
            const std::string& raw) {
    Fd fd;
    std::optional<std::string> name = Resolve(at, pathArg);
    auto existing = name ? names_.find(*name) : names_.end();
    if (!name) {
      fd.kind = 'o';
    } else if (flags.find("O_TMPFILE") != std::string::npos) {
      // Must be tested before the directory case: the path given with O_TMPFILE is an existing
      // directory, but the descriptor is for a new file without a name. No name step is made until
      // Link gives it one.
      fd.kind = 'f';
      fd.inode = NewInode({'f', std::string()});
    } else if (*name == "." || (existing != names_.end() && live_[existing->second].kind == 'd')) {
      fd.kind = 'd';
      fd.directory = *name;
    } else if (existing != names_.end()) {
      fd.kind = 'f';
      fd.inode = existing->second;
      std::optional<std::string>& bytes = live_[fd.inode].bytes;
      // Emptying a file already known to be empty changes nothing, so it adds no step that would
      // then need a sync.
      if (flags.find("O_TRUNC") != std::string::npos && (!bytes || !bytes->empty())) {
        SetData("truncate " + *name, fd.inode, std::string());
      }
    } else if (flags.find("O_CREAT") != std::string::npos) {
      fd.kind = 'f';
      fd.inode = NewInode({'f', std::string()});
      SetName("create " + *name, *name, fd.inode);
    } else {
      Problem("opened a name the model does not hold", raw);
    }
    fd.append = flags.find("O_APPEND") != std::string::npos;
    // Stored even for a file outside the directory, so that a reused number no longer leads to the
    // file it stood for earlier.
    fds_[call.value] = fd;
  }

  void NewName(const FdArg* at, const std::string& pathArg, CrashModel::Inode inode,
               const std::string& verb) {
    if (std::optional<std::string> name = Resolve(at, pathArg)) {
      SetName(verb + " " + *name, *name, NewInode(inode));
    }
  }

  void Unlink(const FdArg* at, const std::string& pathArg, const std::string& raw) {
    std::optional<std::string> name = Resolve(at, pathArg);
    if (!name) return;
    if (names_.count(*name) == 0) return Problem("removed a name the model does not hold", raw);
    // Takes away the name alone; the file's bytes stay in reach of its other names and open
    // descriptors.
    SetName("unlink " + *name, *name, -1);
  }

  void Link(const FdArg& fromAt, const std::string& fromArg, const FdArg& toAt,
            const std::string& toArg, const std::string& flags, const std::string& raw) {
    std::optional<std::string> to = Resolve(&toAt, toArg);
    if (!to) return;
    int inode = -1;
    std::string from;
    std::string fromText = Unquote(fromArg).value_or("");
    const std::string self = "/proc/self/fd/";
    // The source can be given in three ways: as the descriptor itself with an empty path, through
    // its entry under /proc, or by name. The entry under /proc has to be caught before Resolve,
    // which would find it outside the run's directory.
    if (flags.find("AT_EMPTY_PATH") != std::string::npos && fromText.empty()) {
      auto fd = fds_.find(fromAt.fd);
      if (fd != fds_.end() && fd->second.kind == 'f') inode = fd->second.inode;
      from = "a descriptor";
    } else if (fromText.rfind(self, 0) == 0) {
      // A nameless file (O_TMPFILE) named through its descriptor's entry under /proc.
      auto fd = fds_.find(std::atoll(fromText.c_str() + self.size()));
      if (fd != fds_.end() && fd->second.kind == 'f') inode = fd->second.inode;
      from = "a nameless file";
    } else if (std::optional<std::string> name = Resolve(&fromAt, fromArg)) {
      auto found = names_.find(*name);
      if (found != names_.end()) inode = found->second;
      from = *name;
    }
    if (inode < 0) return Problem("linked a file the model does not hold", raw);
    SetName("link " + from + " " + *to, *to, inode);
  }

  void Rename(const FdArg& fromAt, const std::string& fromArg, const FdArg& toAt,
              const std::string& toArg, const std::string& flags, const std::string& raw) {
    std::optional<std::string> from = Resolve(&fromAt, fromArg);
    std::optional<std::string> to = Resolve(&toAt, toArg);
    if (!from || !to) {
      // With both names outside, the move is none of the model's business. With one inside, a file
      // would appear or vanish in a way the steps cannot express, so it is reported.
      if (from || to) Problem("moved a name into or out of the run's directory", raw);
      return;
    }
    auto source = names_.find(*from);
    if (source == names_.end()) return Problem("moved a name the model does not hold", raw);
    int moving = source->second;
    std::string call = "rename " + *from + " " + *to;
    if (flags.find("RENAME_EXCHANGE") != std::string::npos) {
      auto target = names_.find(*to);
      if (target == names_.end()) return Problem("exchanged with a missing name", raw);
      // Read before SetName, which overwrites this entry.
      int other = target->second;
      int first = SetName(call + " [" + *to + " set]", *to, moving);
      // Paired with the first half: a cut may leave neither change or the first alone or both, but
      // not the second alone.
      SetName(call + " [" + *from + " set]", *from, other, first);
      return;
    }
    auto target = names_.find(*to);
    if (target != names_.end() && target->second == moving) return;  // one file: no change
    // The new name is set before the old one goes, and the removal is paired with it. A half-done
    // rename may thus show the file under both names, while a state in which it has lost its old
    // name without gaining the new one is left out.
    int first = SetName(call + " [" + *to + " set]", *to, moving);
    SetName(call + " [" + *from + " gone]", *from, -1, first);
  }

  void Follow(const Call& call, const std::string& raw) {
    const std::string& n = call.name;
    const std::vector<std::string>& a = call.args;
    // A missing argument reads as empty, so the branches need not check how many there are.
    auto arg = [&](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
    FdArg cwd{kAtFdCwd, std::nullopt};
    if (n == "openat" || n == "openat2") {
      FdArg at = ParseFd(arg(0));
      Open(call, &at, arg(1), arg(2), raw);
    } else if (n == "open") {
      Open(call, &cwd, arg(0), arg(1), raw);
    } else if (n == "creat") {
      Open(call, &cwd, arg(0), "O_WRONLY|O_CREAT|O_TRUNC", raw);
    } else if (n == "unlink" || n == "rmdir") {
      Unlink(&cwd, arg(0), raw);
    } else if (n == "unlinkat") {
      FdArg at = ParseFd(arg(0));
      Unlink(&at, arg(1), raw);
    } else if (n == "link") {
      Link(cwd, arg(0), cwd, arg(1), "", raw);
    } else if (n == "linkat") {
      Link(ParseFd(arg(0)), arg(1), ParseFd(arg(2)), arg(3), arg(4), raw);
    } else if (n == "rename") {
      Rename(cwd, arg(0), cwd, arg(1), "", raw);
    } else if (n == "renameat" || n == "renameat2") {
      Rename(ParseFd(arg(0)), arg(1), ParseFd(arg(2)), arg(3), arg(4), raw);
    } else if (n == "symlink" || n == "symlinkat") {
      // These two take the link's target first and the directory after it, unlike the calls that
      // make directories and nodes.
      FdArg at = n == "symlink" ? cwd : ParseFd(arg(1));
      std::optional<std::string> target = Unquote(arg(0));
      NewName(&at, arg(n == "symlink" ? 1 : 2), {'l', "-> " + target.value_or("?")}, "symlink");
    } else if (n == "mkdir" || n == "mkdirat") {
      FdArg at = n == "mkdir" ? cwd : ParseFd(arg(0));
      NewName(&at, arg(n == "mkdir" ? 0 : 1), {'d', std::nullopt}, "mkdir");
    } else if (n == "mknod" || n == "mknodat") {
      FdArg at = n == "mknod" ? cwd : ParseFd(arg(0));
      NewName(&at, arg(n == "mknod" ? 0 : 1), {'s', std::nullopt}, "mknod");
    } else if (n == "write" || n == "pwrite64" || n == "writev" || n == "pwritev" ||
               n == "pwritev2") {
      Fd fd = Lookup(arg(0));
      // Writes to outputs, pipes and files outside the run's directory are of no account here.
      if (fd.kind != 'f') return;
      std::optional<std::string> data;
      if (n == "write" || n == "pwrite64") {
        data = Unquote(arg(1));
      } else {
        // The quoted buffers of the vector, in order; "..." marks a vector cut short.
        data = std::string();
        const std::string& vector = arg(1);
        // The 9 is the length of "iov_base=". Unquote stops at the closing quote of each buffer,
        // and the first one cut short ends the loop with the data unknown.
        for (std::size_t at = vector.find("iov_base="); at != std::string::npos && data;
             at = vector.find("iov_base=", at + 1)) {
          std::optional<std::string> piece = Unquote(vector.substr(at + 9));
          data = piece ? std::optional<std::string>(*data + *piece) : std::nullopt;
        }
        if (vector.find("...]") != std::string::npos) data = std::nullopt;
      }
      // The calls that start with p take their offset from the fourth argument and leave the
      // descriptor's own untouched. The others write at that offset, or at the end of the file
      // when it was opened with O_APPEND.
      bool positioned = n[0] == 'p';
      std::size_t offset = positioned
                               ? static_cast<std::size_t>(std::strtoll(arg(3).c_str(), nullptr, 0))
                           : fd.append && live_[fd.inode].bytes ? live_[fd.inode].bytes->size()
                                                                : fd.offset;
      Place("write " + NameOf(fd.inode), fd.inode, offset, data, call.value);
      if (!positioned) {
        auto open = fds_.find(ParseFd(arg(0)).fd);
        if (open != fds_.end()) open->second.offset = offset + static_cast<std::size_t>(call.value);
      }
    } else if (n == "ftruncate" || n == "truncate") {
      int inode = -1;
      if (n == "ftruncate") {
        Fd fd = Lookup(arg(0));
        if (fd.kind == 'f') inode = fd.inode;
      } else if (std::optional<std::string> name = Resolve(&cwd, arg(0))) {
        auto found = names_.find(*name);
        if (found != names_.end()) inode = found->second;
      }
      if (inode < 0) return;
      std::optional<std::string> bytes = live_[inode].bytes;
      // A shorter length cuts the bytes off, a longer one fills up with zeros; unknown bytes
      // remain unknown.
      if (bytes) bytes->resize(static_cast<std::size_t>(std::strtoll(arg(1).c_str(), nullptr, 0)));
      SetData("truncate " + NameOf(inode), inode, bytes);
    } else if (n == "fsync" || n == "fdatasync") {
      Fd fd = Lookup(arg(0));
      // The sync of a file covers its bytes and not its name, which needs a sync of the directory
      // holding it. That difference is what the checks below turn on.
      if (fd.kind == 'f') Sync(n + " " + NameOf(fd.inode), CrashStep::kSyncFile, fd.inode, "");
      if (fd.kind == 'd') Sync(n + " " + fd.directory, CrashStep::kSyncDirectory, -1, fd.directory);
    } else if (n == "sync" || (n == "syncfs" && Lookup(arg(0)).kind != 'o')) {
      Sync(n, CrashStep::kSyncAll, -1, "");
    } else if (n == "close") {
      // The number may be handed out again, and must not lead to the old file then.
      fds_.erase(ParseFd(arg(0)).fd);
    } else if (n == "dup" || n == "dup2" || n == "dup3" ||
               (n == "fcntl" && arg(1).rfind("F_DUPFD", 0) == 0)) {
      auto from = fds_.find(ParseFd(arg(0)).fd);
      if (from != fds_.end()) fds_[call.value] = from->second;
    }
    // Anything else (reads, looks, locks, permission changes) leaves names and bytes alone.
  }

  std::string directory_;
  CrashModel model_;
  std::map<std::string, int> names_;            // as the run sees them
  std::vector<CrashModel::Inode> live_;         // each file's bytes as the run sees them
  std::map<long long, Fd> fds_;                 // open descriptors
  std::map<std::string, std::string> pending_;  // unfinished calls by process
  std::map<std::string, int> syncBegan_;        // the steps made as each unfinished sync began
  std::optional<int> syncCovers_;               // for the sync being followed, when it was split
};

// What a name holds in one state after a cut.
struct Held {
  // kUnsynced is a file whose last write no sync has covered, or whose bytes the trace hid. It
  // compares equal to no expected text, so a name holding it does not satisfy a promise even if
  // the run wrote the right bytes.
  enum { kNothing, kUnsynced, kBytes, kOther } what = kNothing;
  std::string bytes;
  bool operator==(const std::string& expected) const { return what == kBytes && bytes == expected; }
};

}  // namespace

CrashModel ReplayTrace(const std::map<std::string, std::string>& before, const std::string& trace,
                       const std::string& directory) {
  Replay replay(before, directory);
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) replay.Line(line);
  return replay.Finish();
}

// Gives the files in the form ReplayTrace takes for `before`, so that the model's end can be
// compared with what is really in the directory.
std::map<std::string, std::string> FinalFiles(const CrashModel& model) {
  std::map<std::string, std::string> files;
  for (const auto& [name, at] : model.finalNames) {
    const CrashModel::Inode& initial = model.inodes[at];
    // The run's last bytes for the file: those of its last data step, else its first.
    std::optional<std::string> bytes = initial.bytes;
    for (const CrashStep& step : model.steps) {
      if (step.kind == CrashStep::kData && step.inode == at) bytes = step.bytes;
    }
    files[name] = initial.kind == 'd'   ? "<dir>"
                  : initial.kind == 's' ? "<special>"
                                        : bytes.value_or("<bytes the trace did not show>");
  }
  return files;
}

// Gives the calls, one entry for each step, that a power cut after the run could still undo. A
// name change needs a later sync of its directory, written bytes a later sync of their file; a
// sync of everything serves for both.
std::vector<std::string> NotDurableAtTheEnd(const CrashModel& model) {
  const std::vector<CrashStep>& steps = model.steps;
  std::vector<std::string> left;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const CrashStep& step = steps[i];
    bool synced = false;
    for (std::size_t j = i + 1; j < steps.size() && !synced; ++j) {
      const CrashStep& later = steps[j];
      // Coming later is not enough: the sync must also have begun after the step was made.
      synced = later.covers > static_cast<int>(i) &&
               (later.kind == CrashStep::kSyncAll ||
                (step.kind == CrashStep::kName && later.kind == CrashStep::kSyncDirectory &&
                 later.directory == step.directory) ||
                (step.kind == CrashStep::kData && later.kind == CrashStep::kSyncFile &&
                 later.inode == step.inode));
    }
    bool named = false;
    for (const auto& [name, inode] : model.finalNames) named = named || inode == step.inode;
    // Bytes matter only if the file still has a name at the end; a temporary file that was written
    // and removed leaves none to lose. Name changes count in any case, removals included.
    if (!synced && (step.kind == CrashStep::kName || (step.kind == CrashStep::kData && named))) {
      left.push_back(step.call);
    }
  }
  return left;
}

// Tries each cut between two steps, and at each one every subset of the name changes not yet
// synced, since the disk may hold any of them without the others. In each state a map's name must
// hold its original or its conversion, whole, and the original must be there or at the backup. The
// first state that breaks this is described in `violation` and ends the check.
CrashCheck CheckEveryPowerCut(const CrashModel& model, const std::vector<MapPromise>& maps,
                              CrashPromise promise) {
  // Each pending change doubles the states of a cut: 20 of them already make 1,048,576.
  constexpr std::size_t kMostPending = 20;
  const std::vector<CrashStep>& steps = model.steps;
  const int count = static_cast<int>(steps.size());
  // The step by which each name step is durable: the first later sync of its directory.
  std::vector<int> durableAfter(steps.size(), INT_MAX);
  for (int i = 0; i < count; ++i) {
    if (steps[i].kind != CrashStep::kName) continue;
    for (int j = i + 1; j < count; ++j) {
      if (steps[j].covers <= i) continue;
      if (steps[j].kind == CrashStep::kSyncAll || (steps[j].kind == CrashStep::kSyncDirectory &&
                                                   steps[j].directory == steps[i].directory)) {
        durableAfter[i] = j;
        break;
      }
    }
  }

  CrashCheck check;
  // `cut` is the number of steps done: 0 is before the first, `count` after the last, and
  // steps[cut - 1] is the latest one made.
  for (int cut = 0; cut <= count; ++cut) {
    ++check.cuts;
    // Each file's bytes on the disk at this cut.
    std::vector<Held> content(model.inodes.size());
    for (std::size_t inode = 0; inode < model.inodes.size(); ++inode) {
      int lastData = -1;
      bool synced = false;  // since the last write, by a sync begun after it
      for (int i = 0; i < cut; ++i) {
        const CrashStep& step = steps[i];
        if (step.kind == CrashStep::kData && step.inode == static_cast<int>(inode)) {
          lastData = i;
          synced = false;
        }
        // With the last write at step 4, a sync that covers 4 steps began too early to include it,
        // and one that covers 5 includes it.
        if (((step.kind == CrashStep::kSyncFile && step.inode == static_cast<int>(inode)) ||
             step.kind == CrashStep::kSyncAll) &&
            step.covers > lastData) {
          synced = true;
        }
      }
      const CrashModel::Inode& initial = model.inodes[inode];
      // A file not written before the cut has the bytes it started with, which count as on the
      // disk: its contents before the run, or nothing for one newly created.
      std::optional<std::string> bytes = lastData < 0 ? initial.bytes : steps[lastData].bytes;
      if (initial.kind == 'd' || initial.kind == 's') {
        content[inode].what = Held::kOther;
      } else if ((lastData >= 0 && !synced) || !bytes) {
        content[inode].what = Held::kUnsynced;
      } else {
        content[inode] = {Held::kBytes, *bytes};
      }
    }
    std::vector<int> pending;
    for (int i = 0; i < cut; ++i) {
      // A change at step 2 synced by step 4 is pending at cuts 3 and 4. From cut 5 on the sync has
      // completed, and the change is in every state.
      if (steps[i].kind == CrashStep::kName && durableAfter[i] >= cut) pending.push_back(i);
    }
    if (pending.size() > kMostPending) {
      // Given as a violation although no broken state was found, because a check that left states
      // out must not pass for a full one. `cut` is at least 1 here, as something is pending.
      check.violation = "too many name changes not yet synced to try every subset of (" +
                        std::to_string(pending.size()) + ") at a cut after " + steps[cut - 1].call;
      return check;
    }
    // Bit p of the mask tells whether pending[p] reached the disk, so three pending changes give
    // eight masks, from none to all.
    for (unsigned long mask = 0; mask < (1UL << pending.size()); ++mask) {
      std::vector<bool> applied(steps.size(), false);
      for (int i = 0; i < cut; ++i)
        applied[i] = steps[i].kind == CrashStep::kName && durableAfter[i] < cut;
      for (std::size_t p = 0; p < pending.size(); ++p) {
        if (mask & (1UL << p)) applied[pending[p]] = true;
      }
      bool possible = true;
      for (int i = 0; i < cut; ++i) {
        // Leaves out a second half without its first. One pending rename has four masks but three
        // states: untouched, under both names, and moved.
        if (applied[i] && steps[i].pairedWith >= 0 && !applied[steps[i].pairedWith]) {
          possible = false;
        }
      }
      if (!possible) continue;
      ++check.states;
      // The applied changes are replayed in the order of the run, so the latest one to reach the
      // disk decides what a name holds, even where an earlier change to it was lost.
      std::map<std::string, int> names = model.initialNames;
      for (int i = 0; i < cut; ++i) {
        if (!applied[i]) continue;
        if (steps[i].inode < 0) {
          names.erase(steps[i].name);
        } else {
          names[steps[i].name] = steps[i].inode;
        }
      }
      auto at = [&](const std::string& name) {
        auto found = names.find(name);
        return found == names.end() ? Held() : content[found->second];
      };
      for (const MapPromise& m : maps) {
        Held map = at(m.map), backup = at(m.backup), temp = at(m.temp);
        std::string broken;
        // Under this promise a map's name may be empty for a moment, but only while the backup
        // holds the original in full.
        bool emptyBetweenMoves = promise == CrashPromise::kNameEmptyBetweenMoves &&
                                 map.what == Held::kNothing && backup == m.original;
        if (emptyBetweenMoves) continue;
        // Either version will do at the map's name, but not a missing, unsynced or different file.
        // If it is the conversion, the original has to be at the backup, or it would be lost.
        if (!(map == m.original) && !(map == m.conversion)) {
          broken = map.what == Held::kNothing ? "nothing is at " + m.map
                                              : m.map + " holds neither version";
        } else if (!(map == m.original) && !(backup == m.original)) {
          broken = "the original is at neither " + m.map + " nor " + m.backup;
        } else {
          continue;
        }
        // The report: where the cut fell, which pending changes reached the disk, what each
        // name then holds.
        auto describe = [&](const Held& held) -> std::string {
          switch (held.what) {
            case Held::kNothing:
              return "nothing";
            case Held::kUnsynced:
              return "unsynced data";
            case Held::kOther:
              return "no regular file";
            case Held::kBytes:
              break;
          }
          // A run over several maps may leave one map's bytes under another's name, so all are
          // searched and the owner is named when there is more than one.
          for (const MapPromise& other : maps) {
            std::string of = maps.size() > 1 ? " of " + other.map : "";
            if (held.bytes == other.original) return "the original" + of;
            if (held.bytes == other.conversion) return "the conversion" + of;
          }
          for (const auto& [name, inode] : model.initialNames) {
            if (model.inodes[inode].bytes == held.bytes) return "what " + name + " held before";
          }
          return std::to_string(held.bytes.size()) + " other bytes";
        };
        std::ostringstream report;
        report << "power cut after step " << cut << " of " << count;
        if (cut > 0) report << " (" << steps[cut - 1].call << ")";
        report << ":\n";
        std::string persisted, lost;
        // Lists the pending changes on the side this state put them, which is what is needed to
        // follow the cut by hand.
        for (std::size_t p = 0; p < pending.size(); ++p) {
          std::string& into = applied[pending[p]] ? persisted : lost;
          into += (into.empty() ? "" : "; ") + steps[pending[p]].call;
        }
        report << "  not yet synced but on the disk: " << (persisted.empty() ? "none" : persisted)
               << "\n  not yet synced and lost: " << (lost.empty() ? "none" : lost) << "\n  "
               << m.map << ": " << describe(map) << "; " << m.backup << ": " << describe(backup)
               << "; " << m.temp << ": " << describe(temp) << "\n  so " << broken;
        check.violation = report.str();
        return check;
      }
    }
  }
  // Reached when no state broke the promise; `cuts` and `states` then tell how much was tried.
  return check;
}

}  // namespace korvel::test
