#!/usr/bin/env python3
"""Times korvel against cat on one map, in interleaved rounds.

Each round restores the map from a pristine copy (untimed), runs `korvel map` and then
`cat pristine > out`, both started the same way. Prints one line: the map's size, korvel's median
wall time and throughput, cat's median, the median of the per-round ratios, and korvel's peak
resident memory as a multiple of the map's size.
"""
import os
import shutil
import statistics
import sys
import time


def run(argv, stdout_path):
    """Runs argv with stdout on stdout_path; returns (seconds, peak RSS in bytes, status)."""
    out = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.dup2(out, 1)
        os.execv(argv[0], argv)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(out)
    return elapsed, usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status)


def main():
    korvel, pristine, workdir, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    cat = shutil.which("cat")
    size = os.path.getsize(pristine)
    work = os.path.join(workdir, "work.map")
    korvel_times, cat_times, ratios, peaks = [], [], [], []
    for _ in range(rounds):
        for name in ("work.map", "work.old", "work.tmp"):
            try:
                os.unlink(os.path.join(workdir, name))
            except FileNotFoundError:
                pass
        shutil.copyfile(pristine, work)
        k, peak, status = run([korvel, work], os.devnull)
        if status != 0:
            sys.exit(f"korvel failed on {work} (status {status})")
        c, _, _ = run([cat, pristine], os.path.join(workdir, "cat.out"))
        korvel_times.append(k)
        cat_times.append(c)
        ratios.append(k / c)
        peaks.append(peak)
    os.unlink(os.path.join(workdir, "cat.out"))
    k = statistics.median(korvel_times)
    c = statistics.median(cat_times)
    print(f"{size / 1e6:8.1f} MB  korvel {k * 1e3:8.2f} ms {size / 1e6 / k:7.0f} MB/s"
          f"  cat {c * 1e3:7.2f} ms  ratio {statistics.median(ratios):5.2f}"
          f"  peak RSS {max(peaks) / size:5.2f} x map")


if __name__ == "__main__":
    main()
