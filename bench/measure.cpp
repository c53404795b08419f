// Times korvel against cat on one map, in interleaved rounds.
//
//   korvel_measure [--base OPTION]... KORVEL PRISTINE_MAP WORK_DIR ROUNDS [OPTION...]
//
// Each round restores WORK_DIR/work.map from the pristine copy (untimed), runs `KORVEL work.map`
// and then `cat PRISTINE_MAP > cat.out`, both started the same way. Prints one line: the map's
// size, korvel's median wall time and throughput, cat's median, the median of the per-round
// ratios, and korvel's peak resident memory as a multiple of the map's size; then korvel's median
// processor time (user and system, all threads) and the size of the map it wrote. The peak is the
// child's own: a forked child counts its parent's pages too, and this parent is small.
// With OPTIONs, each round also runs `KORVEL OPTION... work.map` on a fresh copy, and a second
// line gives the same for it, with the medians of its per-round ratios to the plain run: of wall
// time, of processor time, and of wall time per byte written (the written size differs when the
// options keep more of the text). Each --base OPTION is given to the plain run too, and before the
// OPTIONs to the second (so "--base -k ... -b" times -k -b against -k).
// With $KORVEL_BASELINE set to another korvel (an earlier build), each round also runs
// `BASELINE work.map` (with the --base OPTIONs) on a fresh copy, and a last line gives its median,
// its ratio to cat, and the medians of the per-round ratios of korvel's wall and processor time to
// it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Run {
  double seconds;
  double cpuSeconds;
  long long peakBytes;
  int status;
};

// Runs argv with standard output on `outPath`.
Run Start(const std::vector<std::string>& argv, const std::string& outPath) {
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    std::perror(outPath.c_str());
    std::exit(1);
  }
  auto started = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    dup2(out, 1);
    execv(words[0], words.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  close(out);
  auto toSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds, toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime), usage.ru_maxrss * 1024LL,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> base;
  const char* const program = argv[0];
  while (argc >= 3 && std::string(argv[1]) == "--base") {
    base.push_back(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 5 || std::atoi(argv[4]) < 1) {
    std::fprintf(stderr,
                 "usage: %s [--base OPTION]... KORVEL PRISTINE_MAP WORK_DIR ROUNDS [OPTION...]\n",
                 program);
    return 2;
  }
  const std::vector<std::string> options(argv + 5, argv + argc);
  namespace fs = std::filesystem;
  const std::string korvel = argv[1], pristine = argv[2], dir = argv[3];
  const int rounds = std::atoi(argv[4]);
  const std::string work = dir + "/work.map", catOut = dir + "/cat.out";
  const double size = static_cast<double>(fs::file_size(pristine));
  std::vector<double> korvelTimes, catTimes, ratios;
  std::vector<double> optionTimes, optionRatios, optionToPlain;
  std::vector<double> korvelCpu, optionCpu, cpuToPlain, perByteToPlain;
  const char* baseline = std::getenv("KORVEL_BASELINE");
  if (baseline != nullptr && *baseline == 0) baseline = nullptr;
  std::vector<double> baselineTimes, baselineRatios, toBaseline, cpuToBaseline;
  long long baselinePeak = 0;
  double written = 0, optionWritten = 0;
  long long peak = 0, optionPeak = 0;
  auto fresh = [&] {
    for (const char* name : {"work.map", "work.old", "work.tmp"}) fs::remove(dir + "/" + name);
    fs::copy_file(pristine, work);
  };
  for (int round = 0; round < rounds; ++round) {
    fresh();
    std::vector<std::string> plain = {korvel};
    plain.insert(plain.end(), base.begin(), base.end());
    plain.push_back(work);
    Run k = Start(plain, "/dev/null");
    if (k.status != 0) {
      std::fprintf(stderr, "korvel failed on %s (status %d)\n", work.c_str(), k.status);
      return 1;
    }
    written = static_cast<double>(fs::file_size(work));
    Run o{};
    if (!options.empty()) {
      fresh();
      std::vector<std::string> command = {korvel};
      command.insert(command.end(), base.begin(), base.end());
      command.insert(command.end(), options.begin(), options.end());
      command.push_back(work);
      o = Start(command, "/dev/null");
      if (o.status != 0) {
        std::fprintf(stderr, "korvel with options failed on %s (status %d)\n", work.c_str(),
                     o.status);
        return 1;
      }
      optionWritten = static_cast<double>(fs::file_size(work));
    }
    Run b{};
    if (baseline != nullptr) {
      fresh();
      std::vector<std::string> earlier = {baseline};
      earlier.insert(earlier.end(), base.begin(), base.end());
      earlier.push_back(work);
      b = Start(earlier, "/dev/null");
      if (b.status != 0) {
        std::fprintf(stderr, "%s failed on %s (status %d)\n", baseline, work.c_str(), b.status);
        return 1;
      }
    }
    Run c = Start({"/bin/cat", pristine}, catOut);
    if (c.status != 0) {
      std::fprintf(stderr, "cat failed on %s (status %d)\n", pristine.c_str(), c.status);
      return 1;
    }
    korvelTimes.push_back(k.seconds);
    catTimes.push_back(c.seconds);
    ratios.push_back(k.seconds / c.seconds);
    korvelCpu.push_back(k.cpuSeconds);
    peak = std::max(peak, k.peakBytes);
    if (!options.empty()) {
      optionTimes.push_back(o.seconds);
      optionRatios.push_back(o.seconds / c.seconds);
      optionToPlain.push_back(o.seconds / k.seconds);
      optionCpu.push_back(o.cpuSeconds);
      cpuToPlain.push_back(o.cpuSeconds / k.cpuSeconds);
      perByteToPlain.push_back(o.seconds / optionWritten / (k.seconds / written));
      optionPeak = std::max(optionPeak, o.peakBytes);
    }
    if (baseline != nullptr) {
      baselineTimes.push_back(b.seconds);
      baselineRatios.push_back(b.seconds / c.seconds);
      toBaseline.push_back(k.seconds / b.seconds);
      cpuToBaseline.push_back(k.cpuSeconds / b.cpuSeconds);
      baselinePeak = std::max(baselinePeak, b.peakBytes);
    }
  }
  fs::remove(catOut);
  const double k = Median(korvelTimes), c = Median(catTimes);
  // Small maps are shown in KB, and peak memory in MB as well: for them it is the process itself.
  const bool small = size < 1e5;
  const double unit = small ? 1e3 : 1e6;
  std::string baseWords;
  for (const std::string& option : base) baseWords += " " + option;
  std::printf(
      "%8.1f %s  korvel%s %8.2f ms %7.0f MB/s  cat %7.2f ms  ratio %5.2f  peak RSS %6.1f MB = "
      "%6.2f x map  cpu %8.2f ms  wrote %6.1f %s\n",
      size / unit, small ? "KB" : "MB", baseWords.c_str(), k * 1e3, size / 1e6 / k, c * 1e3,
      Median(ratios), peak / 1e6, peak / size, Median(korvelCpu) * 1e3, written / unit,
      small ? "KB" : "MB");
  if (!options.empty()) {
    std::string words = baseWords;
    for (const std::string& option : options) words += " " + option;
    const double o = Median(optionTimes);
    std::printf(
        "%8s %s  korvel%s %8.2f ms %7.0f MB/s  ratio %5.2f  peak RSS %6.1f MB  cpu %8.2f ms  "
        "wrote %6.1f %s\n%11s  over the plain run: time %5.2f  cpu %5.2f  time per byte "
        "written %5.2f\n",
        "", small ? "KB" : "MB", words.c_str(), o * 1e3, size / 1e6 / o, Median(optionRatios),
        optionPeak / 1e6, Median(optionCpu) * 1e3, optionWritten / unit, small ? "KB" : "MB", "",
        Median(optionToPlain), Median(cpuToPlain), Median(perByteToPlain));
  }
  if (baseline != nullptr) {
    const double b = Median(baselineTimes);
    std::printf(
        "%8s %s  baseline %8.2f ms %7.0f MB/s  ratio %5.2f  peak RSS %6.1f MB  korvel over it: "
        "time %5.2f  cpu %5.2f\n",
        "", small ? "KB" : "MB", b * 1e3, size / 1e6 / b, Median(baselineRatios),
        baselinePeak / 1e6, Median(toBaseline), Median(cpuToBaseline));
  }
  return 0;
}
