#!/usr/bin/env bash
# Runs the Windows korvel.exe under Wine and holds it to the Linux build's results:
#  1. the end-to-end and fault suites built for Linux, driving korvel.exe through Wine
#     (KORVEL_WRAPPER), minus the tests listed below that cannot work there;
#  2. a set of runs made with both executables on identical scratch folders, comparing console
#     text, exit status, every file's bytes and whether it is writable. The Windows runs pass
#     "*" and "?" unexpanded, as cmd.exe and PowerShell do.
#
# Usage: tests/wine/run.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
#   e.g. tests/wine/run.sh build/default build/windows
# The Wine prefix is made once in WINDOWS_BUILD_DIR/wine-prefix and reused.
set -euo pipefail
# Wine turns the arguments and names it is given into Windows' UTF-16 by the locale's character
# set: under the C locale a name such as café.map would reach korvel.exe as another name.
export LC_ALL=C.UTF-8

linux_build=$(realpath "${1:?usage: $0 LINUX_BUILD_DIR WINDOWS_BUILD_DIR}")
windows_build=$(realpath "${2:?usage: $0 LINUX_BUILD_DIR WINDOWS_BUILD_DIR}")
linux_korvel=$linux_build/korvel
exe=$windows_build/korvel.exe
# The suites that run korvel as a program; those this build lacks are passed over.
suites=("$linux_build/tests/korvel_e2e_tests" "$linux_build/tests/korvel_fault_tests")
for file in "$linux_korvel" "${suites[0]}" "$exe"; do
  [[ -x $file ]] || { echo "missing: $file" >&2; exit 1; }
done

# The executable must run from a folder of its own: only DLLs that come with Windows.
echo "== DLLs korvel.exe imports"
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}')
echo "$dlls" | sed 's/^/   /'
if echo "$dlls" | grep -qviE '^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|shell32|user32|advapi32)\.dll$'; then
  echo "korvel.exe needs a DLL that Windows does not have" >&2
  exit 1
fi

# End-to-end tests that cannot work under Wine, as gtest name patterns, each with its reason.
# The comparisons further down cover the same ground with the error texts set aside.
excluded=(
  "EndToEnd.ANameEndingInADotLosesTheDot|Windows drops a trailing dot from every name"
  "EndToEnd.AMapThatIsNotThere|the reason in \"Error opening %s: %s\" is the system's own text, and Windows' differs"
  "EndToEnd.AMapLargerThanMemory|Wine does not tell a sparse file's holes (FSCTL_QUERY_ALLOCATED_RANGES), so the 15 TiB of NUL bytes after the text would be read to be sure that nothing else follows"
  "EndToEnd.PermissionBitsAreKept|Windows files carry no Unix permission bits, only a read-only mark (kept, see read_only below)"
  "EndToEnd.RecursiveCheckAndQuiet|the names -r finds are printed with \\ on Windows, and Wine shows a Unix symbolic link as the file it leads to (see walk_* below)"
  "EndToEnd.ListPrintsTheNamesOfTheMapsLeft|the names -r finds are printed with \\ on Windows, and the reason in \"Error opening %s: %s\" is the system's own text (see walk_list and list_fatal below)"
  "EndToEnd.RecursiveBelowTheLongestPath|the names -r finds are printed with \\ on Windows, and a Windows path has a limit of its own (see walk_* below)"
  "EndToEnd.DryRunThroughALinkToAMapConvertedEarlier|a planted Unix symbolic link: Wine shows it as the file it leads to, where Windows sees the link itself"
  "EndToEnd.DryRunFollowsLinksAsTheRealRunDoes|planted Unix symbolic links: Wine shows each as the file it leads to, where Windows sees the link itself"
  "Faults/FaultScenario.*/WalkOverAFolderWhereAMapOfTheStem*Converted|the names -r finds are printed with \\ on Windows"
  "EndToEnd.RecursiveOverAnUnreadableFolder|Windows folders carry no Unix permission bits; Wine reads a folder as the Unix user running it may"
  "EndToEnd.NoMapLosesItsTextOverTwoRuns|the names -r finds are printed with \\ on Windows (see walk_* below)"
  "EndToEnd.SpecialFilesAreRefusedWithoutBlocking|Windows has no FIFOs or device nodes in its file systems; Wine cannot look at them"
  "Faults.ConvertedMapKeepsPermissionsAndOwner|Windows files carry no Unix permission bits or owner"
  "Faults.NoSpaceLeftOnDevice|the file system is mounted in a private mount namespace, which the Wine server outside it does not see"
  "Faults.KilledOnEnteringEachFileSystemStep|strace sees the system calls of Wine, not those korvel.exe asks Windows for"
  "Faults/FaultScenario.*/DiskFull*|the reason in \"Couldn't write to %s: %s\" is the system's own text, and Windows' differs"
  "Faults/FaultScenario.*/LinkAt*|a planted Unix symbolic link: Wine's delete removes its target, where Windows deletes a link itself"
  "Faults/FaultScenario.*/LaterMapWhoseBackupNameIsALinkToAnEarlierBackup|a planted Unix symbolic link: Wine shows it as the file it leads to, where Windows sees the link itself"
  "Faults/FaultScenario.*/MapNamedThroughASymbolicLink*:Faults/FaultScenario.*/*ThroughALinkTo*:Faults/FaultScenario.*/DryRunOfALinkToAMapConvertedEarlier:Faults/FaultScenario.*/SecondRunKeepsWhatALinkedBackupLeadsTo|a planted Unix symbolic link: Wine shows it as the file it leads to, where Windows sees the link itself"
  "Faults.DryRunAndRealRunAgreeInAnImmutableFolder|the immutable flag is Linux's own: Windows' access checks, which the dry run asks, do not show it"
  "Faults/FaultScenario.*/MapThatIsAFifo|Windows has no FIFOs in its file systems; Wine cannot look at one"
  "Faults/FaultScenario.*/MapThatIsACharacterDevice|Windows has no device nodes in its file systems; Wine cannot look at one"
)

# Debian's wine64 package alone has the loader and the server, outside PATH; the wine package
# adds the usual commands.
if [[ -x /usr/lib/wine/wine64 ]]; then
  wine=/usr/lib/wine/wine64
else
  wine=$(command -v wine64 || command -v wine) || { echo "no wine64 found" >&2; exit 1; }
fi
if [[ -x /usr/lib/wine/wineserver64 ]]; then
  export WINESERVER=/usr/lib/wine/wineserver64
else
  WINESERVER=$(command -v wineserver) || { echo "no wineserver found" >&2; exit 1; }
  export WINESERVER
fi
wineserver() { "$WINESERVER" "$@"; }
export WINEPREFIX=$windows_build/wine-prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask for a display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "== making the Wine prefix (once)"
  rm -rf "$WINEPREFIX"
  timeout 600 "$wine" wineboot -i >/dev/null 2>&1 </dev/null
  wineserver -w
fi
# One server and one set of Wine's own background processes for every run. They are started here
# with nothing on their standard streams: started by a test's korvel.exe, they would inherit its
# pipes and keep them open after it ends.
wineserver -p >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Any message Wine has about the prefix is printed here too, not into a test's standard error.
"$wine" "$exe" >/dev/null 2>&1 </dev/null || true

filter="*"
if ((${#excluded[@]})); then
  patterns=()
  for entry in "${excluded[@]}"; do
    patterns+=("${entry%%|*}")
  done
  filter="*-$(IFS=:; echo "${patterns[*]}")"
fi
# Wine's own loader can fail as a process ends on a loaded machine, after korvel.exe has done
# its work, printing this and losing korvel.exe's exit status. A run that fails where Wine printed
# it is made once more, the tests that failed alone; any failure then stands.
wine_fault='Inconsistency detected by ld.so'
for suite in "${suites[@]}"; do
  [[ -x $suite ]] || continue
  echo "== $(basename "$suite") against korvel.exe under Wine"
  for entry in "${excluded[@]}"; do
    "$suite" --gtest_list_tests --gtest_filter="${entry%%|*}" | grep -q '^  ' &&
      echo "   not run: ${entry%%|*}: ${entry#*|}"
  done
  log=$(mktemp)
  status=0
  KORVEL_WRAPPER=$wine KORVEL_EXE=$exe timeout 1800 "$suite" --gtest_filter="$filter" --gtest_brief=1 \
    2>&1 | tee "$log" || status=$?
  if ((status)) && grep -qF "$wine_fault" "$log"; then
    failed=$(sed -nE 's/^\[  FAILED  \] ([^ ,]+\.[^ ,]+).*/\1/p' "$log" | sort -u | paste -sd: -)
    [[ -n $failed ]] || { rm -f "$log"; exit "$status"; }
    echo "== Wine's loader failed under load; running again: $failed"
    status=0
    KORVEL_WRAPPER=$wine KORVEL_EXE=$exe timeout 1800 "$suite" --gtest_filter="$failed" --gtest_brief=1 ||
      status=$?
  fi
  rm -f "$log"
  ((status == 0)) || exit "$status"
done

echo "== the same runs on Linux and under Wine"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; wineserver -k >/dev/null 2>&1 || true' EXIT
failures=0

# Names, writability and bytes of everything under a folder, in a stable order.
manifest() {
  (cd "$1" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort | while read -r kind name; do
    if [[ $kind == f ]]; then
      if [[ -w $name && $(stat -c %A "$name") == ??w* ]]; then access=rw; else access=ro; fi
      echo "$name $access $(sha256sum <"$name" | cut -c1-16)"
    else
      echo "$name <$kind>"
    fi
  done)
}

# The system's words in "Error opening NAME: REASON" differ by design; the rest must not. With
# SLASHES set, the names -r found, which Windows prints with "\", are compared with "/".
normalise() {
  if [[ -n ${SLASHES:-} ]]; then tr '\\' /; else cat; fi | sed -E 's/^(Error opening .*: ).*$/\1REASON/'
}

# check NAME SETUP [LINUX_ARGS... [-- WINDOWS_ARGS...]]: runs both executables on folders made
# by the function SETUP, once per argument list (the same list when no "--" is given). Set for
# one call: from=FOLDER runs both in that folder of the one SETUP made; windows_names=SED turns
# the names of the Windows console text into the Linux ones before the two are compared;
# stdout=closed or stdout=FILE gives both that standard output, whose text is then not compared;
# errors=1 compares both standard errors, which must otherwise be empty.
check() {
  local name=$1 setup=$2 all=("$@")
  shift 2
  local linux_args=() windows_args=() seen=0
  for arg in "$@"; do
    if [[ $arg == -- ]]; then seen=1; elif ((seen)); then windows_args+=("$arg"); else linux_args+=("$arg"); fi
  done
  ((seen)) || windows_args=("${linux_args[@]}")
  local l=$scratch/$name/linux w=$scratch/$name/windows d=$scratch/$name
  mkdir -p "$l" "$w"
  (cd "$l" && "$setup")
  (cd "$w" && "$setup")
  local ls=0 ws=0 out=${stdout:-}
  if [[ $out == closed ]]; then
    (cd "$l/${from:-.}" && "$linux_korvel" "${linux_args[@]}" >&- 2>"$d/linux.err") || ls=$?
    (cd "$w/${from:-.}" && "$wine" "$exe" "${windows_args[@]}" >&- 2>"$d/windows.err") || ws=$?
  else
    (cd "$l/${from:-.}" && "$linux_korvel" "${linux_args[@]}" >"${out:-$d/linux.out}" 2>"$d/linux.err") || ls=$?
    (cd "$w/${from:-.}" && "$wine" "$exe" "${windows_args[@]}" >"${out:-$d/windows.out}" 2>"$d/windows.err") || ws=$?
  fi
  if [[ -n $out ]]; then
    : >"$d/linux.out"
    : >"$d/windows.out"
  else
    sed -E -i "${windows_names:-}" "$d/windows.out"
  fi
  local problems=()
  [[ $ls == "$ws" ]] || problems+=("exit status $ls on Linux, $ws under Wine")
  cmp -s <(normalise <"$d/linux.out") <(normalise <"$d/windows.out") || problems+=("console text differs")
  if [[ -n ${errors:-} ]]; then
    cmp -s <(normalise <"$d/linux.err") <(normalise <"$d/windows.err") || problems+=("standard error differs")
  else
    [[ ! -s $d/linux.err && ! -s $d/windows.err ]] || problems+=("standard error is not empty")
  fi
  cmp -s <(manifest "$l") <(manifest "$w") || problems+=("files differ")
  [[ -z ${KORVEL_WINE_VERBOSE:-} ]] || { cat "$d/windows.out"; manifest "$w"; }
  if ((${#problems[@]})) && [[ -z ${again:-} ]] && grep -qF "$wine_fault" "$d/windows.err"; then
    echo "again $name: Wine's loader failed under load"
    rm -rf "$d"
    again=1 check "${all[@]}"
    return
  fi
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    echo "FAIL $name: $(IFS=';'; echo "${problems[*]}")"
    diff <(normalise <"$d/linux.out") <(normalise <"$d/windows.out") | sed 's/^/   /' || true
    diff <(manifest "$l") <(manifest "$w") | sed 's/^/   /' || true
  else
    echo "ok   $name"
  fi
}

repo=$(cd "$(dirname "$0")/../.." && pwd)
face='( 0 0 0 ) ( 64 0 0 ) ( 0 64 0 ) WALL 16 -8 3'
one_entity() { printf '{\n"classname" "worldspawn"\n{\n%s\n}\n}\n' "$face" >"$1"; }

sample() { cp "$repo/samples/start.map" .; }
several() {
  one_entity a.map
  printf '{\n{\n( 0 0 0 ) ( 1 0 0 ) WALL 1 2 3\n}\n}\n' >bad.map
  one_entity x.OLD
  printf '// only a comment\n' >empty.map
  one_entity last.map
}
twice() { one_entity a.map; one_entity a.old; printf 'stale' >a.tmp; }
# No name ending in "." here: Windows drops a trailing dot from every name it is given.
odd_names() { one_entity noext; one_entity .map; one_entity 'café.map'; one_entity 'two words.map'; }
wildcards() {
  one_entity a.map
  one_entity B.map
  one_entity c.mapx
  one_entity d.txt
  mkdir maps
  one_entity maps/e1.map
  one_entity maps/e2.map
}
fatal_midway() {
  one_entity a.map
  printf '{\n"k" "%0200d"\n}\n' 0 >long.map
  one_entity z.map
}
read_only() {
  one_entity a.map
  chmod a-w a.map
  one_entity b.map
  one_entity b.old
  chmod a-w b.old
  printf '{\n{\n( 0 0 0 ) ( 1 0 0 ) WALL 1 2 3\n}\n}\n' >c.map
  printf 'stale' >c.tmp
  chmod a-w c.map c.tmp
}
blocked() { one_entity a.map; mkdir a.old; one_entity b.map; chmod a-w b.map; mkdir b.old; }
# One map for each fatal message of the reader and the entity conversion, then one that is never
# reached.
fatal_texts() {
  printf 'x\n' >brace.map
  printf '{\n"k" "v"\n' >eof.map
  printf '{\n"k"\n"v"\n}\n' >line.map
  printf '{\n"k" // v\n}\n' >comment.map
  printf '{\n"k" "v\n}\n' >quote.map
  one_entity after.map
}
crlf_input() { printf '{\r\n"k" "v"\r\n{\r\n%s\r\n}\r\n}\r\n' "$face" >a.map; }
# A map of more than 6 MiB, read ahead and converted on several threads: face lines the direct
# path takes, with odd numbers and either line end, and some that go token by token.
large() {
  awk 'BEGIN {
    printf "{\n\"classname\" \"worldspawn\"\n"
    for (i = 0; i < 100000; i++) {
      x = i % 97 == 0 ? ".5 -" : i " -0"
      printf "{\n( %s 16 ) ( 0 %d.5 -32 ) ( 128 256 0.000000 ) W%d %d -0 %d%s\n}\n", x, -i, i % 7,
        i % 100, i % 9, i % 2 ? "\r" : ""
    }
    printf "}\n"
  }' >a.map
}

check usage sample
check sample sample start.map
check several several a.map bad.map x.OLD empty.map last.map
check second_conversion twice a.map
check odd_names odd_names noext .map café.map 'two words.map'
check twice_named sample start.map start.map
check wildcards wildcards a.map B.map maps/e1.map maps/e2.map -- '*.map' 'maps/*.map'
check question_mark wildcards maps/e1.map maps/e2.map -- 'maps/e?.map'
check no_match wildcards '*.none'
check missing sample missing.map start.map
check fatal_midway fatal_midway a.map long.map z.map
check read_only read_only a.map b.map c.map
# The read-only mark is the file's: deleting one of its names (an old backup that is another
# file's second name, or the backup name a cut-off run left on a read-only map) leaves it on the
# file's other names.
read_only_links() {
  one_entity keep.map
  chmod a-w keep.map
  ln keep.map a.old
  one_entity a.map
  one_entity r.map
  chmod a-w r.map
  ln r.map r.old
}
check read_only_links read_only_links a.map r.map
check backup_blocked blocked a.map b.map
check crlf_input crlf_input a.map
check large large a.map
for map in brace eof line comment quote; do
  check "fatal_$map" fatal_texts "$map.map" after.map
done
check directory wildcards maps a.map
# -r over nested folders with maps of every form, named with either separator on Windows.
tree() {
  mkdir -p maps/dm maps/models maps/ep.map
  one_entity maps/e1.map
  one_entity maps/dm/DM1.MAP
  printf '{\n"wad" "%0300d"\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) W [ 1 0 0 -0 ] [ 0 -1 0 2.5e1 ] 0 0.5 -1\n}\n}\n' 0 >maps/dm/axes.map
  printf '{\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) W 0 0 0 1 1\n}\n}\n' >maps/dm-x.map
  printf '{\n{\n( 0 0 0 ) ( 1 0 0 ) WALL 1 2 3\n}\n}\n' >maps/models/bad.Map
  one_entity maps/models/notes.txt
  one_entity maps/ep.map/e2.map
}
SLASHES=1 check walk tree -r maps
SLASHES=1 check walk_backslash tree -r maps/dm/ maps/e1.map -- -r 'maps\dm\' 'maps\e1.map'
SLASHES=1 check walk_check_quiet tree --check -q -r maps
SLASHES=1 check walk_jobs tree -j4 -r maps
SLASHES=1 check walk_list tree -l -r maps
errors=1 check list_fatal fatal_texts -l -j4 after.map line.map quote.map
# A map that -r finds is refused where its backup name holds the original of another map of its
# stem, converted before.
converted_sibling() {
  mkdir sub
  one_entity sub/a.txt
  "$linux_korvel" -q sub/a.txt
  printf '{\n"classname" "other"\n}\n' >sub/a.map
}
SLASHES=1 check walk_refusal converted_sibling -r sub
# "-r Z:" walks drive Z:'s current folder, as "Z:a.map" names a map in it, not the drive's root.
# A list changes nothing, should the walk go wrong.
drive_folder() { one_entity top.map; mkdir -p maps/sub; one_entity maps/a.map; one_entity maps/sub/b.map; }
from=maps windows_names='s|^Z:|./|; s|\\|/|g' check drive_current_folder drive_folder -l -r . -- \
  -l -r Z:
# A path past the name buffers' 1024 bytes is "File name too long", on Windows as on Linux.
long_path="$(printf './%.0s' $(seq 520))a.map"
check long_path sample "$long_path" -- "$long_path"
# A name that "*" finds is a map's even where it begins with "-", as "./-n" on the other side.
dash_names() { one_entity ./-n; one_entity a.map; }
check dash_names dash_names ./-n a.map -- '*'

# A stale temporary file large enough that a worker would still be reading it, had it taken it
# ahead, when the turn of a.map deletes it: a file an earlier map has at its temporary or backup
# name is left to its own turn, as one by one.
stale_listed() {
  one_entity a.map
  one_entity b.map
  awk -v face="$face" 'BEGIN { print "{"; print "\"classname\" \"worldspawn\""
    for (i = 0; i < 200000; i++) { print "{"; print face; print "}" }
    print "}" }' >a.tmp
}
check stale_listed stale_listed -j2 a.map a.tmp b.map -- -j2 '*'

# On Windows a backslash ends the extension search as "/" does, and so does a drive's ":": the
# backup and temporary file of an extension-less map stay in its own folder, beside it.
dotted_folder() {
  mkdir -p maps/v1.2
  one_entity maps/v1.2/start
  one_entity maps/v1.2/other
  printf 'unrelated\n' >maps/v1.old
  printf 'unrelated\n' >maps/v1.tmp
}
windows_names='s|\\|/|g' check dotted_folder dotted_folder maps/v1.2/other maps/v1.2/start -- \
  'maps\v1.2\*'
parent_folder() { one_entity start; one_entity end; mkdir sub; }
from=sub windows_names='s|\\|/|g' check parent_folder parent_folder ../start ../end -- \
  '..\start' '..\end'
# A drive-relative name: the names beside it are in that drive's current folder, without a
# second drive.
windows_names='s|Z:||g' check drive_relative twice a.map -- Z:a.map

# A closed standard output is the null device on both systems: the run goes on. A console whose
# writes fail makes the exit status 1.
stdout=closed check closed_output sample start.map
stdout=/dev/full check console_fails sample start.map

# Windows alone drops a trailing space or dot from a name, so "x.tmp " is the file x.tmp: the
# map's own temporary name, and "y.old." is y.old. Such a map is refused, and both files stay as
# they were, also where the file has a second name (z.old and z.map), as a run cut off after the
# backup's link leaves.
echo "== names that Windows takes for their own temporary or backup file"
aliases=$scratch/aliases
mkdir -p "$aliases"
(cd "$aliases" && one_entity x.tmp && one_entity y.old && one_entity z.old && ln z.old z.map &&
  cp x.tmp ../x.before && cp y.old ../y.before)
status=0
(cd "$aliases" && "$wine" "$exe" 'x.tmp ' 'y.old ' 'z.old ' 'y.old.' >../aliases.out 2>&1) ||
  status=$?
refused=$(grep -c 'it has the name of its own backup or temporary file$' "$scratch/aliases.out" ||
  true)
if [[ $status == 1 && $refused == 4 ]] && cmp -s "$aliases/x.tmp" "$scratch/x.before" &&
  [[ $(cd "$aliases" && LC_ALL=C ls | tr '\n' ' ') == "x.tmp y.old z.map z.old " ]] &&
  cmp -s "$aliases/y.old" "$scratch/y.before" && cmp -s "$aliases/z.old" "$scratch/x.before" &&
  [[ $(stat -c %h "$aliases/z.old") == 2 ]]; then
  echo "ok   aliases"
else
  failures=$((failures + 1))
  echo "FAIL aliases: exit status $status, $refused refusals"
  sed 's/^/   /' "$scratch/aliases.out"
  (cd "$aliases" && ls -la | sed 's/^/   /')
fi

# Windows takes A.old and a.old for one name: a dry run says what the real run does, which refuses
# a.txt because its backup would replace the one just made for A.map.
echo "== a dry run where names differ only in case"
cases=$scratch/cases
for run in dry real; do
  mkdir -p "$cases/$run"
  (cd "$cases/$run" && one_entity A.map && one_entity a.txt)
done
dry_status=0 real_status=0
(cd "$cases/dry" && "$wine" "$exe" -n A.map a.txt >../dry.out 2>&1) || dry_status=$?
(cd "$cases/real" && "$wine" "$exe" A.map a.txt >../real.out 2>&1) || real_status=$?
if [[ $dry_status == 1 && $real_status == 1 ]] && cmp -s "$cases/dry.out" "$cases/real.out" &&
  grep -qx 'Refusing a.txt: a.old holds the previous version of A.map' "$cases/real.out"; then
  echo "ok   dry_run_case"
else
  failures=$((failures + 1))
  echo "FAIL dry_run_case: exit status $dry_status (dry run), $real_status"
  diff "$cases/dry.out" "$cases/real.out" | sed 's/^/   /'
fi

# A map named by its short name (as "dir /x" shows it) has its backup and temporary file beside
# its own name: the earlier backup is replaced, and no file takes the short stem.
echo "== a map named by its short name"
short=$scratch/short
mkdir -p "$short"
(cd "$short" && one_entity longmapname.map && printf 'previous\n' >longmapname.old &&
  cp longmapname.map ../long.before)
alias=$(cd "$short" && "$wine" cmd /c 'dir /x longmapname.map' 2>/dev/null | tr -d '\r' |
  awk '$NF == "longmapname.map" && NF >= 5 { print $(NF - 1) }')
short_status=0
if [[ -n $alias && $alias != longmapname.map ]]; then
  (cd "$short" && "$wine" "$exe" "$alias" >../short.out 2>&1) || short_status=$?
fi
if [[ -n $alias && $short_status == 0 ]] &&
  [[ $(cd "$short" && LC_ALL=C ls | tr '\n' ' ') == "longmapname.map longmapname.old " ]] &&
  cmp -s "$short/longmapname.old" "$scratch/long.before"; then
  echo "ok   short_name ($alias)"
else
  failures=$((failures + 1))
  echo "FAIL short_name: short name '${alias}', exit status $short_status"
  sed 's/^/   /' "$scratch/short.out" 2>/dev/null || true
  (cd "$short" && ls -la | sed 's/^/   /')
fi

# A map named by the short name of its own backup name is refused as such, whether that name is a
# second link of another map (keepme.map) or the file's only name; nothing is deleted.
echo "== a map named by the short name of its own backup name"
for links in 2 1; do
  own=$scratch/own_backup_$links
  mkdir -p "$own"
  (cd "$own" && one_entity keepme.map && ln keepme.map previousbackup.old &&
    cp keepme.map ../own.before)
  [[ $links == 2 ]] || rm "$own/keepme.map"
  alias=$(cd "$own" && "$wine" cmd /c 'dir /x previousbackup.old' 2>/dev/null | tr -d '\r' |
    awk '$NF == "previousbackup.old" && NF >= 5 { print $(NF - 1) }')
  own_status=0
  if [[ -n $alias ]]; then
    (cd "$own" && "$wine" "$exe" "$alias" >../own.out 2>&1) || own_status=$?
  fi
  expected="keepme.map previousbackup.old "
  [[ $links == 2 ]] || expected="previousbackup.old "
  if [[ -n $alias && $own_status == 1 ]] &&
    grep -qx "Refusing $alias: it has the name of its own backup or temporary file" \
      "$scratch/own.out" &&
    [[ $(cd "$own" && LC_ALL=C ls | tr '\n' ' ') == "$expected" ]] &&
    cmp -s "$own/previousbackup.old" "$scratch/own.before" &&
    [[ $(stat -c %h "$own/previousbackup.old") == "$links" ]]; then
    echo "ok   own_backup_short_name ($alias, $links links)"
  else
    failures=$((failures + 1))
    echo "FAIL own_backup_short_name ($links links): short name '${alias}', exit status $own_status"
    sed 's/^/   /' "$scratch/own.out" 2>/dev/null || true
    (cd "$own" && ls -la | sed 's/^/   /')
  fi
done

# refused NAME FOLDER MAP MESSAGE: the dry run, --check and the real run of korvel.exe MAP in
# FOLDER all refuse it with MESSAGE (exit status 1, 2 with --check), and nothing in FOLDER changes.
refused() {
  local name=$1 folder=$2 map=$3 message=$4 before after statuses=() run
  before=$(manifest "$folder")
  for run in -n --check ""; do
    local status=0
    # shellcheck disable=SC2086
    (cd "$folder" && "$wine" "$exe" $run "$map" >"$scratch/$name.out" 2>&1) || status=$?
    grep -qxF "Refusing $map: $message" "$scratch/$name.out" || status="$status, not refused"
    statuses+=("$status")
  done
  after=$(manifest "$folder")
  if [[ ${statuses[*]} == "1 2 1" && $before == "$after" ]]; then
    echo "ok   $name"
  else
    failures=$((failures + 1))
    echo "FAIL $name: exit status (dry run, --check, real run) ${statuses[*]}"
    sed 's/^/   /' "$scratch/$name.out"
    diff <(echo "$before") <(echo "$after") | sed 's/^/   /' || true
  fi
}
# The short 8.3 name Windows gives FILE in the current folder, as "dir /x" shows it.
short_name_of() {
  "$wine" cmd /c "dir /x $1" 2>/dev/null | tr -d '\r' |
    awk -v name="$1" '$NF == name && NF >= 5 { print $(NF - 1) }'
}

# Windows folds letters beyond ASCII too: élan.txt's backup élan.old is Élan.old, the original of
# Élan.map converted before, and is kept as ASCII names are.
echo "== names that differ only in a case beyond ASCII"
folded=$scratch/folded
mkdir -p "$folded"
(cd "$folded" && one_entity 'Élan.map' && one_entity 'élan.txt' && "$wine" "$exe" -q 'Élan.map')
refused non_ascii_case "$folded" 'élan.txt' 'élan.old holds the previous version of Élan.map'

# A name korvel makes may be another file's short name: PREV~U5S.map's backup name PREV~U5S.old
# opens previousbackup.old, the backup of previousbackup.map, and NOTE~XCL.map's temporary name
# opens notes.tmpl. Such a map is refused, saying which file its name opens.
echo "== a backup or temporary name that is another file's short name"
aliased=$scratch/aliased
mkdir -p "$aliased"
(cd "$aliased" && one_entity previousbackup.map && "$wine" "$exe" -q previousbackup.map &&
  printf 'notes\n' >notes.tmpl)
for file in previousbackup.old notes.tmpl; do
  alias=$(cd "$aliased" && short_name_of "$file")
  stem=${alias%.*}
  if [[ -z $alias ]]; then
    failures=$((failures + 1))
    echo "FAIL short_alias ($file): no short name shown"
    continue
  fi
  (cd "$aliased" && one_entity "$stem.map")
  extension=old
  [[ $file == *.old ]] || extension=tmp
  refused "short_alias_$extension" "$aliased" "$stem.map" "$stem.$extension opens $file, another file"
done

# Trailing dots, and dots mixed with spaces, are dropped by Windows: "x.old." is x.old, the backup
# just made of x.map, and "x.tmp." the temporary name; each is refused as its own backup or
# temporary name, in the dry run as in the real run, and x.old keeps x.map's original.
echo "== trailing dots"
for name in 'x.old.' 'x.tmp.' 'x.Tmp..' 'x.OLD. .'; do
  dotted=$scratch/dotted
  rm -rf "$dotted"
  mkdir -p "$dotted"
  (cd "$dotted" && one_entity x.map && printf 'stale' >x.tmp && cp x.map ../dotted.before)
  outs=() statuses=()
  for run in -n ""; do
    status=0
    # shellcheck disable=SC2086
    (cd "$dotted" && "$wine" "$exe" -q $run x.map "$name" >"$scratch/dotted$run.out" 2>&1) ||
      status=$?
    statuses+=("$status")
  done
  if [[ ${statuses[*]} == "1 1" ]] && cmp -s "$scratch/dotted-n.out" "$scratch/dotted.out" &&
    grep -qxF "Refusing $name: it has the name of its own backup or temporary file" \
      "$scratch/dotted.out" &&
    [[ $(cd "$dotted" && LC_ALL=C ls | tr '\n' ' ') == "x.map x.old " ]] &&
    cmp -s "$dotted/x.old" "$scratch/dotted.before"; then
    echo "ok   trailing_dots ($name)"
  else
    failures=$((failures + 1))
    echo "FAIL trailing_dots ($name): exit status (dry run, real run) ${statuses[*]}"
    sed 's/^/   /' "$scratch/dotted.out"
    (cd "$dotted" && ls -la | sed 's/^/   /')
  fi
done

# A map that -r finds whose name opens a device on Windows (CON.map is CON in every folder) is
# skipped with the reason, and the run goes on with the other maps and ends with status 1.
echo "== device names under -r"
devices=$scratch/devices
mkdir -p "$devices/maps/sub"
device_names=('CON .map' CON.map LPT1.map com1.map con.e1.map 'conin$.map' nul.map)
(cd "$devices" && for name in "${device_names[@]}" a.map sub/b.map; do one_entity "maps/$name"; done &&
  cp maps/a.map ../devices.before)
devices_status=0
(cd "$devices" && "$wine" "$exe" -q -r maps >../devices.out 2>&1) || devices_status=$?
expected=$(for name in "${device_names[@]}"; do echo "Skipping maps\\$name: a device name on Windows"; done)
untouched=1
for name in "${device_names[@]}"; do cmp -s "$devices/maps/$name" "$scratch/devices.before" || untouched=0; done
if [[ $devices_status == 1 && $(cat "$scratch/devices.out") == "$expected" && $untouched == 1 ]] &&
  [[ -f $devices/maps/a.old && -f $devices/maps/sub/b.old ]]; then
  echo "ok   device_names"
else
  failures=$((failures + 1))
  echo "FAIL device_names: exit status $devices_status"
  sed 's/^/   /' "$scratch/devices.out"
  (cd "$devices" && ls -la maps | sed 's/^/   /')
fi

# The names -r finds are printed as the folder was typed, then "\" below it.
echo "== separators in the names -r finds"
separated=$scratch/separated
mkdir -p "$separated/maps/sub"
(cd "$separated" && one_entity maps/a.map && one_entity maps/sub/b.map)
(cd "$separated" && "$wine" "$exe" -n -r maps/ >../separated.out 2>&1 &&
  "$wine" "$exe" -n -r maps/sub >../separated_sub.out 2>&1) || true
if [[ $(grep 'map$' "$scratch/separated.out") == 'maps/a.map'$'\n''maps/sub\b.map' ]] &&
  [[ $(grep 'map$' "$scratch/separated_sub.out") == 'maps/sub\b.map' ]]; then
  echo "ok   separators"
else
  failures=$((failures + 1))
  echo "FAIL separators"
  sed 's/^/   /' "$scratch/separated.out" "$scratch/separated_sub.out"
fi

# Started from cmd.exe, korvel.exe shares the console: a folder named without -r stays the fatal
# error, nothing waits for Enter, and the run ends by itself though its input stays open. The
# console needs a terminal, which script(1) gives.
echo "== a run from cmd.exe"
if ! command -v script >/dev/null; then
  echo "   not run: from_cmd: no script(1) to give cmd.exe a terminal"
else
  shell=$scratch/shell
  mkdir -p "$shell/maps"
  (cd "$shell" && one_entity maps/a.map && cp "$exe" korvel.exe)
  for args in maps "-r maps" maps/a.map; do
    shell_status=0
    # Input open and never written: a run that waited for Enter would wait for ever. The sleep
    # that holds it open keeps no output stream of this script's, which a caller such as ctest
    # would wait on until the sleep ended.
    (cd "$shell" && timeout 300 script -qec "$wine cmd /c korvel.exe -n $args" /dev/null \
      < <(exec sleep 300 2>/dev/null) | tr -d '\r' | sed -E 's/\x1b\[[0-9]*C/ /g; s/\x1b\[[0-9;?]*[A-Za-z]//g' \
      >../shell.out) ||
      shell_status=$?
    want='is not a regular file'
    [[ $args == maps ]] || want=' 1 entities'
    if [[ $shell_status != 124 ]] && grep -q "$want" "$scratch/shell.out" &&
      ! grep -q 'Press Enter' "$scratch/shell.out"; then
      echo "ok   from_cmd ($args)"
    else
      failures=$((failures + 1))
      echo "FAIL from_cmd ($args): exit status $shell_status"
      sed 's/^/   /' "$scratch/shell.out"
    fi
  done
fi

# A dry run in a folder korvel may not write in says what the real run says: the access check
# binds only an unprivileged user, so as root both systems run as nobody, Wine with a prefix of
# that user's own.
echo "== a dry run in a read-only folder"
unprivileged=()
unreachable=""
if (($(id -u) == 0)); then
  if command -v setpriv >/dev/null; then
    nobody_home=$windows_build/wine-unprivileged
    nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env "HOME=$nobody_home"
      "WINEPREFIX=$nobody_home/prefix")
    chmod 711 "$scratch"
    # Wine and both builds must be within that user's reach, and the system's temporary folder,
    # where the Wine server puts its socket, open to it.
    if ! "${nobody[@]}" test -x "$linux_korvel" -a -r "$exe" -a -x "$windows_build"; then
      unreachable="the builds lie in a folder that user nobody cannot enter"
    elif ! "${nobody[@]}" test -x "$scratch"; then
      unreachable="the scratch folder lies in a folder that user nobody cannot enter"
    elif ! "${nobody[@]}" sh -c 'made=$(mktemp -d -p /tmp) && rmdir "$made"' >/dev/null 2>&1; then
      unreachable="the system's temporary folder is not writable by user nobody"
    fi
  fi
  if [[ -n $unreachable ]]; then
    :
  elif command -v setpriv >/dev/null; then
    if [[ ! -f $nobody_home/prefix/system.reg ]]; then
      rm -rf "$nobody_home"
      mkdir -p "$nobody_home"
      chown 65534:65534 "$nobody_home"
      timeout 600 "${nobody[@]}" "$wine" wineboot -i >/dev/null 2>&1 </dev/null || true
    fi
    "${nobody[@]}" "$WINESERVER" -p >/dev/null 2>&1 || true
    trap 'rm -rf "$scratch"; wineserver -k >/dev/null 2>&1 || true
      "${nobody[@]}" "$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
    "${nobody[@]}" "$wine" "$exe" >/dev/null 2>&1 </dev/null || true
    unprivileged=("${nobody[@]}")
    chmod 711 "$scratch"
  fi
else
  unprivileged=(env)
fi
if [[ -n $unreachable ]]; then
  echo "   not run: read_only_folder: $unreachable"
elif ((${#unprivileged[@]} == 0)); then
  echo "   not run: read_only_folder: running as root, and there is no setpriv to drop to nobody"
else
  locked=$scratch/locked
  mkdir -p "$locked/d"
  one_entity "$locked/d/a.map"
  chmod 555 "$locked/d"
  chmod 755 "$locked"
  runs=()
  for run in "linux -n d/a.map" "linux d/a.map" "windows -n d\\a.map" "windows d\\a.map"; do
    read -r side args <<<"$run"
    status=0
    if [[ $side == linux ]]; then
      # shellcheck disable=SC2086
      (cd "$locked" && "${unprivileged[@]}" "$linux_korvel" $args >../locked.out 2>&1) || status=$?
    else
      # The Windows names, with a backslash, as the Linux ones.
      # shellcheck disable=SC2086
      (cd "$locked" && "${unprivileged[@]}" "$wine" "$exe" $args 2>&1 | tr '\\' / \
        >../locked.out) || status=$?
    fi
    runs+=("$status $(sha256sum <"$scratch/locked.out" | cut -c1-16)")
    [[ ${#runs[@]} != 1 ]] || cp "$scratch/locked.out" "$scratch/locked.first"
  done
  if [[ ${runs[0]} == 1\ * ]] && [[ $(printf '%s\n' "${runs[@]}" | sort -u | wc -l) == 1 ]] &&
    grep -qx "Couldn't write to d/a.tmp" "$scratch/locked.first" &&
    [[ $(ls "$locked/d") == a.map ]]; then
    echo "ok   read_only_folder"
  else
    failures=$((failures + 1))
    echo "FAIL read_only_folder: status and console of the dry and real runs, Linux then Wine:"
    printf '   %s\n' "${runs[@]}"
    sed 's/^/   /' "$scratch/locked.out"
  fi
  chmod 755 "$locked/d"
fi

# A map that another program holds open without delete sharing cannot be replaced: it stays as it
# is, the converted map in its .tmp, and its older .old stays as it was, while it is held or after.
echo "== a map held open by another program"
hold_exe=$scratch/hold.exe
x86_64-w64-mingw32-gcc -O1 -o "$hold_exe" "$repo/tests/wine/hold.c"
held=$scratch/held
mkdir -p "$held"
(cd "$held" && one_entity a.map && cp a.map ../held.before && printf 'older\n' >a.old)
# Handshakes through two FIFOs: the holder says when it holds the map, and lets go when its input
# ends.
mkfifo "$scratch/held.ready" "$scratch/held.release"
(cd "$held" && exec "$wine" "$hold_exe" a.map <../held.release >../held.ready 2>/dev/null) &
holder=$!
exec {release}>"$scratch/held.release"
ready=$(head -n1 "$scratch/held.ready" || true)
held_status=0
(cd "$held" && "$wine" "$exe" a.map >../held.out 2>&1) || held_status=$?
while_held=$(cd "$held" && LC_ALL=C ls | tr '\n' ' ')
exec {release}>&-
wait "$holder" || true
if [[ $ready == held && $held_status == 1 && $while_held == "a.map a.old a.tmp " ]] &&
  grep -qx "Couldn't replace a.map: the converted map stays in a.tmp" "$scratch/held.out" &&
  [[ $(cd "$held" && LC_ALL=C ls | tr '\n' ' ') == "a.map a.old a.tmp " ]] &&
  [[ $(cat "$held/a.old") == older ]] &&
  cmp -s "$held/a.map" "$scratch/held.before" && [[ $(stat -c %h "$held/a.map") == 1 ]]; then
  echo "ok   held_map"
else
  failures=$((failures + 1))
  echo "FAIL held_map: exit status $held_status; while held: $while_held"
  sed 's/^/   /' "$scratch/held.out"
  (cd "$held" && ls -la | sed 's/^/   /')
fi

# Runs started together on one map: one converts it, every other is refused as held, or finds
# it converted; no run says it failed, and no message names a file that is not there. The map
# ends converted, its original in a.old, with no a.tmp left. Under a heavy load Wine has once let
# a korvel.exe end with status 1 and no output at all, before it did anything: a try that goes
# wrong is told with each run's whole output and made again, and counts as a problem only when
# it goes wrong again (the fault this checks struck most tries, and so still fails it).
echo "== runs at once on one map"
# One try of $1 runs at once: its problems go to `said`, their number is the status.
race_try() {
  local runs=$1 racing=$scratch/racing run status text found=0
  rm -rf "$racing"
  mkdir -p "$racing"
  (cd "$racing" && one_entity a.map && cp a.map ../racing.before)
  local pids=()
  for run in $(seq "$runs"); do
    (cd "$racing" && exec "$wine" "$exe" -q a.map >"../race$run.out" 2>&1) &
    pids+=($!)
  done
  for run in $(seq "$runs"); do
    status=0
    wait "${pids[run - 1]}" || status=$?
    text=$(grep -vx -e '--------------' -e 'a.map' "$scratch/race$run.out" | tr '\n' '|' || true)
    if [[ "$status $text" != "0 " &&
      "$status $text" != "1 Refusing a.map: another program or run holds it|" ]]; then
      found=$((found + 1))
      said+=("exit status $status, all it printed: $(tr '\n' '|' <"$scratch/race$run.out")")
    fi
  done
  if [[ $(cd "$racing" && LC_ALL=C ls | tr '\n' ' ') != "a.map a.old " ]] ||
    ! cmp -s "$racing/a.old" "$scratch/racing.before" ||
    cmp -s "$racing/a.map" "$scratch/racing.before"; then
    found=$((found + 1))
    said+=("files $(cd "$racing" && LC_ALL=C ls | tr '\n' ' ')")
  fi
  return "$found"
}
for runs in 2 6; do
  tries=$((runs == 2 ? 40 : 15))
  problems=0 again=0 said=()
  for try in $(seq "$tries"); do
    race_try "$runs" && continue
    said+=("(try $try, made again)")
    again=$((again + 1))
    race_try "$runs" || problems=$((problems + 1))
  done
  if ((problems == 0)); then
    echo "ok   runs_at_once ($runs runs, $tries tries, $again made again)"
    ((${#said[@]} == 0)) || printf '   %s\n' "${said[@]}" | head -20
  else
    failures=$((failures + 1))
    echo "FAIL runs_at_once ($runs runs): $problems tries went wrong twice in $tries"
    printf '   %s\n' "${said[@]}" | head -20
  fi
done

if ((failures)); then
  echo "$failures comparison(s) failed"
  exit 1
fi
echo "== korvel.exe under Wine matches the Linux build"
