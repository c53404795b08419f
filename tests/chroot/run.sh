#!/usr/bin/env bash
# Runs the README's test command on a fresh minimal Debian 12 root, as a new user's machine has
# it: a debootstrap minbase root in a chroot, with only the packages the README's set-up names
# and strace, and the source copied in without any build folder. Four passes, each of which must
# pass, with the reason of every test that skipped printed after it:
#   root        as root, /proc and /dev mounted as usual
#   no-proc     as root, no /proc at all
#   hidden-proc as root, /proc mounted with hidepid=invisible,subset=pid
#   user        as an unprivileged user of the root, in a copy of the source of its own
# The three root passes share one copy of the source and its build. A chroot's root is no mount
# point, so the tests that mount a file system in a private mount namespace skip in every pass;
# those whose strace names the files of descriptors skip without /proc, and those that need root
# skip as the user.
#
# Usage (as root): tests/chroot/run.sh DIR [PASS]...
#   DIR is made by debootstrap the first time (a few minutes) and reused after; no PASS runs all.
set -euo pipefail
root=$(realpath -m "${1:?usage: $0 DIR [PASS]...}")
shift
passes=("$@")
((${#passes[@]})) || passes=(root no-proc hidden-proc user)
repo=$(cd "$(dirname "$0")/../.." && pwd)
[[ $(id -u) == 0 ]] || { echo "needs root: debootstrap, chroot and mount" >&2; exit 1; }

# The packages of the README's set-up, as .ci/run reads them.
packages=$(awk '
  $0 == "## Set-up on a fresh Debian 12 machine" { inside = 1; next }
  inside && /^## / { exit }
  inside' "$repo/README.md" | grep -oE 'apt-get install( -y)? [^&]*' |
  sed -E 's/apt-get install( -y)? //' | tr ' ' '\n' | grep -v '^$' | tr '\n' ' ')
[[ -n $packages ]] || { echo "the README's set-up names no package" >&2; exit 1; }

if [[ ! -x $root/usr/bin/apt-get ]]; then
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
  fi
  echo "== debootstrap --variant=minbase bookworm $root"
  debootstrap --variant=minbase bookworm "$root" >"$root.debootstrap.log" 2>&1 ||
    { tail "$root.debootstrap.log"; exit 1; }
fi

unmount() {
  if mountpoint -q "$root/proc"; then umount "$root/proc"; fi
  if mountpoint -q "$root/dev"; then umount -R "$root/dev"; fi
}
trap unmount EXIT
mount_proc() {  # mount_proc [OPTIONS]: /proc as the pass wants it, or none without OPTIONS
  if mountpoint -q "$root/proc"; then umount "$root/proc"; fi
  (($#)) && mount -t proc -o "$1" proc "$root/proc"
  return 0
}
unmount
# The machine's /dev, as a slave: nothing mounted under it here reaches the machine's own.
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount_proc rw
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "== apt-get install $packages strace"
chroot "$root" apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq --no-install-recommends \
  $packages strace >/dev/null
chroot "$root" id -u korvel-user >/dev/null 2>&1 || chroot "$root" useradd -m korvel-user

# The tracked files of the work tree, as a clone would hold them, taken once for every pass.
rm -rf "${root:?}/src.all"
mkdir -p "$root/src.all"
(cd "$repo" && git ls-files -z | xargs -0 cp --parents -t "$root/src.all")
copy_source() {  # copy_source DEST OWNER
  rm -rf "${root:?}$1"
  cp -a "$root/src.all" "$root$1"
  chroot "$root" chown -R "$2" "$1"
}

failed=0
as() {  # as USER COMMAND...: COMMAND in the root, as USER
  local user=$1
  shift
  if [[ $user == root ]]; then chroot "$root" "$@"; else chroot "$root" runuser -u "$user" -- "$@"; fi
}
run_pass() {  # run_pass NAME USER SOURCE
  local name=$1 user=$2 source=$3 status=0
  echo "== $name: cmake --workflow --preset default, as $user"
  as "$user" bash -c "cd $source && cmake --workflow --preset default" >"$root.$name.log" 2>&1 ||
    status=$?
  grep -E '^[0-9]+% tests passed' "$root.$name.log" || tail -n 30 "$root.$name.log"
  if ((status)); then
    echo "FAIL $name: the workflow exited $status (log: $root.$name.log)"
    failed=1
    return
  fi
  # The tests ctest skipped, run again for the reasons they give.
  local skipped
  skipped=$(sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*\(Skipped\)$/\1/p' "$root.$name.log" | paste -sd:)
  echo "   skipped, with the reason given:"
  [[ -n $skipped ]] || return 0
  for suite in unit e2e fault; do
    as "$user" "$source/build/default/tests/korvel_${suite}_tests" --gtest_filter="$skipped" 2>&1 ||
      true
  done | grep -A1 ': Skipped$' | grep -vE ': Skipped$|^--$' | sort | uniq -c | sed 's/^/   /'
}

copied=0
root_copy() { ((copied)) || copy_source /src root; copied=1; }
for pass in "${passes[@]}"; do
  case $pass in
    # The root passes share one copy, and so one build, that the first of them makes.
    root) mount_proc rw; root_copy; run_pass root root /src ;;
    no-proc) mount_proc; root_copy; run_pass no-proc root /src ;;
    hidden-proc) mount_proc hidepid=invisible,subset=pid; root_copy; run_pass hidden-proc root /src ;;
    user) mount_proc rw; copy_source /home/korvel-user/src korvel-user
      run_pass user korvel-user /home/korvel-user/src ;;
    *) echo "no such pass: $pass" >&2; exit 2 ;;
  esac
done
exit "$failed"
