// korvel_hold: runs a program under ptrace and holds the thread that makes the nth call of one
// system call on entering it, until the test lets it go on; the race tests act meanwhile.
//
// Usage: korvel_hold CALL N REACHED GO PROGRAM [ARG]...
//   CALL, N   the call held (fsync, lseek, write, renameat2...) and which of a thread's calls of
//             it, counted in each thread from its start as strace's inject=CALL:when=N counts,
//             leaving out calls on pipes the program made (see OnOwnPipe)
//   REACHED   a FIFO the test reads: one line naming the held call once it is held; its end, with
//             no line, when the program ended without reaching it
//   GO        a FIFO the test writes a byte to, or opens and closes, to let the call go on
// Exits as the program does; a sanitized program runs without its leak checker. Every thread of the
// program is followed, as strace -f does; once the call has gone on, the program runs untraced.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

struct Call {
  const char* name;
  long number;
};

// The calls without "at" are not on every system (arm64 has only the *at forms), nor is
// renameat (riscv64 has only renameat2): a call the system lacks cannot be held.
constexpr Call kCalls[] = {
    {"read", SYS_read},
    {"write", SYS_write},
    {"lseek", SYS_lseek},
    {"fsync", SYS_fsync},
    {"fdatasync", SYS_fdatasync},
    {"openat", SYS_openat},
    {"close", SYS_close},
    {"linkat", SYS_linkat},
    {"unlinkat", SYS_unlinkat},
    {"renameat2", SYS_renameat2},
    {"flock", SYS_flock},
#ifdef SYS_link
    {"link", SYS_link},
#endif
#ifdef SYS_unlink
    {"unlink", SYS_unlink},
#endif
#ifdef SYS_rename
    {"rename", SYS_rename},
#endif
#ifdef SYS_renameat
    {"renameat", SYS_renameat},
#endif
#ifdef SYS_newfstatat
    {"newfstatat", SYS_newfstatat},
#endif
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "korvel_hold: %s: %s\n", what, std::strerror(errno));
  std::exit(125);
}

// The held call as a line for the test's messages: its arguments, and the file its first one is
// a descriptor of, if it is one.
std::string Describe(pid_t thread, const char* name, const __ptrace_syscall_info& info) {
  std::string line = name;
  line += "(";
  for (int i = 0; i < 3; ++i) {
    line += (i > 0 ? ", " : "") + std::to_string(static_cast<long long>(info.entry.args[i]));
  }
  line += ")";
  char link[4096];
  const std::string fd = "/proc/" + std::to_string(thread) + "/fd/" +
                         std::to_string(static_cast<long long>(info.entry.args[0]));
  if (const ssize_t n = readlink(fd.c_str(), link, sizeof link - 1); n > 0) {
    line += " on " + std::string(link, static_cast<std::size_t>(n));
  }
  return line + "\n";
}

// Whether the call's first argument is a descriptor of a pipe the program made itself. Korvel
// makes none; a sanitizer's runtime does, writing to one to learn whether memory can be read, and
// those calls are not the program's to count.
bool OnOwnPipe(pid_t thread, const __ptrace_syscall_info& info) {
  const long long fd = static_cast<long long>(info.entry.args[0]);
  if (fd <= 2) return false;
  char link[64];
  const std::string path = "/proc/" + std::to_string(thread) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  return n > 5 && std::strncmp(link, "pipe:", 5) == 0;
}

// Waits until the test lets the call go on: a byte on GO, or GO opened and closed.
void AwaitGo(int go) {
  for (;;) {
    pollfd wanted = {go, POLLIN, 0};
    if (poll(&wanted, 1, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    if (wanted.revents & (POLLIN | POLLHUP)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: korvel_hold CALL N REACHED GO PROGRAM [ARG]...\n");
    return 2;
  }
  long number = -1;
  for (const Call& call : kCalls) {
    if (std::strcmp(call.name, argv[1]) == 0) number = call.number;
  }
  const long nth = std::atol(argv[2]);
  if (number < 0) {
    std::fprintf(stderr, "korvel_hold: this system has no call %s to hold\n", argv[1]);
    return 2;
  }
  if (nth < 1) {
    std::fprintf(stderr, "korvel_hold: cannot hold call %s of %s\n", argv[2], argv[1]);
    return 2;
  }
  // GO is open for reading from the start, so the test's opening it never waits for us.
  const int go = open(argv[4], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (go < 0) Die(argv[4]);
  const int reached = open(argv[3], O_WRONLY | O_CLOEXEC);
  if (reached < 0) Die(argv[3]);

  const pid_t program = fork();
  if (program < 0) Die("fork");
  if (program == 0) {
    // The leak checker of a sanitized build stops the program's threads with ptrace, which it
    // cannot under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string leaksOff = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", leaksOff.c_str(), 1);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) Die("PTRACE_TRACEME");
    raise(SIGSTOP);
    execvp(argv[5], argv + 5);
    Die(argv[5]);
  }
  int status = 0;
  if (waitpid(program, &status, 0) != program || !WIFSTOPPED(status)) Die("waitpid");
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                       PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, program, nullptr, options) != 0) Die("PTRACE_SETOPTIONS");
  if (ptrace(PTRACE_SYSCALL, program, nullptr, nullptr) != 0) Die("PTRACE_SYSCALL");

  std::map<pid_t, long> calls;  // of the held call, by thread
  std::set<pid_t> started;      // threads past the stop each new one begins with
  started.insert(program);
  bool held = false;
  int exitStatus = 125;
  for (;;) {
    const pid_t thread = waitpid(-1, &status, __WALL);
    if (thread < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) break;
      Die("waitpid");
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (thread == program) {
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      continue;
    }
    // Once the call has gone on, every thread runs on untraced.
    const int restart = held ? PTRACE_CONT : PTRACE_SYSCALL;
    int signal = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info;
      if (!held && ptrace(PTRACE_GET_SYSCALL_INFO, thread, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && static_cast<long>(info.entry.nr) == number &&
          !OnOwnPipe(thread, info) && ++calls[thread] == nth) {
        const std::string line = Describe(thread, argv[1], info);
        if (write(reached, line.data(), line.size()) < 0) Die(argv[3]);
        AwaitGo(go);
        held = true;
        ptrace(PTRACE_CONT, thread, nullptr, nullptr);
        continue;
      }
    } else if (status >> 16 != 0) {
      // A new thread or process, or an exec: nothing to pass on.
    } else if (WSTOPSIG(status) == SIGSTOP && started.insert(thread).second) {
      // The stop a thread followed from its start begins with.
    } else {
      signal = WSTOPSIG(status);
    }
    ptrace(static_cast<__ptrace_request>(restart), thread, nullptr, signal);
  }
  close(reached);
  if (exitStatus > 128) {
    ::signal(exitStatus - 128, SIG_DFL);
    raise(exitStatus - 128);
  }
  return exitStatus;
}
