#!/usr/bin/env bash
# One-step set-up for a fresh Debian 12 machine.
#
# Run it as yourself: it uses sudo only to install missing packages, and only
# when not root. Started through sudo anyway, it gives build/ and sandbox/
# back to the user who ran sudo.
#
#   platform/bootstrap.sh run [SECONDS]  install what building and running
#                                        need, build the programs (no tests,
#                                        no benchmarks), and run the whole
#                                        recorder on simulated devices in the
#                                        sandbox root ./sandbox (until Ctrl-C,
#                                        or for SECONDS)
#   platform/bootstrap.sh test           install those packages and the test
#                                        tools, build (warnings as
#                                        errors) and run every test, then build
#                                        with address+undefined sanitizers and
#                                        run the tests again (all but the five
#                                        longest whole-program runs, named in
#                                        SANITIZER_SKIP), then build for
#                                        the board (MIPS, with Debian's mipsel
#                                        libraries that platform/board-root
#                                        unpacks) and run the unit tests
#                                        under qemu (platform/cross-test),
#                                        and last build every fuzz target with
#                                        clang and run it over its committed
#                                        seeds (platform/fuzz-regress)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# What building and running the recorder need (the run command), and the
# clients its printed commands use (curl, ffplay, mosquitto_sub).
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  python3 python3-aiosmtpd
  util-linux procps
  lighttpd lighttpd-mod-openssl openssl
  mosquitto libmosquitto-dev
  libgstrtspserver-1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  msmtp man-db
  curl ffmpeg mosquitto-clients
)
# What the tests add: peers and oracles, the browser, the sanitizers' and
# fuzzers' compiler, the board's cross compiler and emulator.
TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev
  python3-pytest
  libjpeg-turbo-progs libjpeg62-turbo-dev
  libavcodec-dev libavutil-dev
  chromium
  clang libclang-rt-14-dev
  g++-mipsel-linux-gnu qemu-user
  faketime mandoc gstreamer1.0-tools
  linux-perf
)
# System services that these packages (or what they recommend) bring. The
# demo and the tests start their own on loopback: a service that this
# script installed is neither started nor left enabled.
SERVICES=(mosquitto lighttpd avahi-daemon)

service_known() {  # service_known NAME: its unit or init script is there
  [ -e "/lib/systemd/system/$1.service" ] || [ -e "/etc/init.d/$1" ]
}

install_packages() {  # install_packages PACKAGE...
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "bootstrap: missing packages: ${missing[*]}" >&2
      echo "bootstrap: install them as root (apt-get install ...), or install sudo, then run this again" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  local logs=$here/build-logs log s
  mkdir -p "$logs"
  log=$logs/apt.log
  local before=()
  for s in "${SERVICES[@]}"; do service_known "$s" && before+=("$s"); done
  # Debian's way of keeping packages from starting their services: a
  # policy-rc.d that says no, for the time of the installation (one the
  # machine has already is left as it is).
  local policy=/usr/sbin/policy-rc.d ours=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    ours=1
  fi
  echo "== apt: installing ${#missing[@]} packages (its log: build-logs/apt.log)"
  local ok=1
  { "${sudo[@]}" apt-get update -q &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"; } \
    >"$log" 2>&1 || ok=0
  [ "$ours" -eq 1 ] && "${sudo[@]}" rm -f "$policy"
  for s in "${SERVICES[@]}"; do
    service_known "$s" || continue
    [[ " ${before[*]} " == *" $s "* ]] && continue
    if command -v systemctl >/dev/null; then
      "${sudo[@]}" systemctl disable --quiet "$s.service" >>"$log" 2>&1 || true
    fi
    "${sudo[@]}" update-rc.d "$s" disable >>"$log" 2>&1 || true
    echo "== apt: $s came as a system service: not started, left disabled"
  done
  if [ "$ok" -eq 0 ]; then
    tail -n 30 "$log" >&2
    echo "bootstrap: apt failed (build-logs/apt.log)" >&2
    exit 1
  fi
}

# The board's libraries beyond the C and C++ libraries (libmosquitto,
# GStreamer, libavcodec, libjpeg), Debian's mipsel builds unpacked into their
# own folder (platform/board-root says why not through dpkg's multiarch); for
# the test path's cross build only.
install_board_root() {
  platform/board-root --check && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "bootstrap: run platform/board-root as root, then this again" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  "${sudo[@]}" "$here/platform/board-root"
}

# Started as "sudo bash platform/bootstrap.sh ...": what it made belongs to
# the user who ran sudo, not to root.
give_back() {
  [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] || return 0
  local d
  for d in "$@"; do
    [ -e "$here/$d" ] && chown -R "$SUDO_USER:$(id -gn "$SUDO_USER")" "$here/$d" || true
  done
}

build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  echo "== building $dir"
  cmake -S . -B "$dir" -G Ninja -DDV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

# Tests at once. Two here, where a build runs beside them: with three, the
# builds beside starved and the real-time tests lost their margins. Alone (the
# day-to-day form in docs/development.md) three fit.
TEST_JOBS=${TEST_JOBS:-2}
# Under the sanitizers every wait of a system test is four times as long and
# the tests mostly wait: three at a time there, beside the board's build.
SANITIZER_TEST_JOBS=${SANITIZER_TEST_JOBS:-3}

# A test that fails is run once more, alone, before the stage fails: the
# system tests drive real-time daemons on a machine shared with builds, and a
# missed deadline there is not a fault of the recorder. A test that passes only
# the second time is named loudly with its first failure, never passed over.
FLAKY=
run_tests() {  # run_tests DIR [CTEST OPTION ...]
  local dir=$1
  shift
  echo "== testing $dir"
  tests/run_in_ns ctest --test-dir "$dir" --output-on-failure -j"$TEST_JOBS" "$@" && return 0
  tests/failure-digest "$dir" | tee "$dir/first-failures.txt" || true
  local failed
  failed=$(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" | paste -sd' ' -)
  echo "== running again, alone: $failed"
  if tests/run_in_ns ctest --test-dir "$dir" --output-on-failure --rerun-failed; then
    echo "== FLAKY (failed once, passed alone; first failure above and in $dir/first-failures.txt): $failed"
    FLAKY+=" $failed"
    return 0
  fi
  tests/failure-digest "$dir" || true
  return 1
}

# System tests left out of the sanitizer stage to keep the whole command
# within CI's time: each takes minutes under the sanitizers, and every
# program they drive is also run there by other tests (the recorder by the
# crash, drop, fault-sweep and archive tests; qvsget, dvclient and dvexport by
# their unit tests and fuzz targets; the demo is all of them at once). The
# normal build runs them all.
SANITIZER_SKIP='^sys\.test_(demo|recorder|dvclient_archive|dvexport|qvsget|load)$'

case "${1:-}" in
  run)
    install_packages "${RUN_PACKAGES[@]}"
    trap 'give_back build build-logs sandbox' EXIT
    # The programs only: no unit tests, no benchmarks.
    build build -DDV_TESTS=OFF
    give_back build build-logs
    # Ctrl-C or SIGTERM stops the demo, which then prints its summary; this
    # script passes the signal on as SIGTERM (the demo, a background job
    # here, cannot take SIGINT), waits for that and tidies up.
    platform/run-system "$here/sandbox" "${2:-0}" &
    demo=$!
    trap 'kill -TERM "$demo" 2>/dev/null || true' INT TERM
    rc=0
    while kill -0 "$demo" 2>/dev/null; do
      wait "$demo" && rc=0 || rc=$?
    done
    exit "$rc"
    ;;
  test)
    install_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    install_board_root
    trap 'give_back build build-asan build-mipsel build-fuzz build-logs' EXIT
    t0=$(date +%s)
    # Each step's line also says how busy the processors were since the step
    # before (from /proc/stat): the figure that decides whether more tests
    # at a time would finish sooner.
    cpu_ticks() { awk '/^cpu /{print $2+$3+$4+$7+$8+$9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat; }
    read -r busy0 all0 < <(cpu_ticks)
    stage() {
      local busy all
      read -r busy all < <(cpu_ticks)
      echo "== $1 done after $(( $(date +%s) - t0 )) s" \
        "(processors busy $(( 100 * (busy - busy0) / (all - all0 + 1) ))%)"
      busy0=$busy all0=$all
    }
    # The builds that follow the first run beside the tests of the one
    # before, at a lower priority: the system tests mostly wait on the real
    # time of their daemons, and the builds fill the processors meanwhile
    # without taking them from the tests. A background step's output goes to
    # its log and is shown when it fails.
    logs=$here/build-logs
    mkdir -p "$logs"
    behind() {  # behind NAME COMMAND...: runs COMMAND niced in the background
      local name=$1
      shift
      echo "== beside the tests: $name (log: build-logs/$name.log)"
      # renice, not nice: COMMAND may be one of this script's functions.
      ( renice -n 10 -p "$BASHPID" >/dev/null && "$@" ) >"$logs/$name.log" 2>&1 &
    }
    finished() {  # finished PID NAME: waits for a background step
      if ! wait "$1"; then
        tail -n 60 "$logs/$2.log" >&2
        echo "== $2 failed (build-logs/$2.log)" >&2
        exit 1
      fi
      stage "$2"
    }
    echo "== checking the layers"
    platform/check-layers
    build build -DDV_TESTS=ON
    platform/check-layers build/compile_commands.json
    stage "build"
    behind sanitizer-build build build-asan -DDV_SANITIZE=ON
    asan=$!
    run_tests build
    stage "tests"
    finished "$asan" sanitizer-build
    behind board bash platform/cross-test build-mipsel
    board=$!
    behind fuzz bash platform/fuzz-regress
    fuzz=$!
    TEST_JOBS=$SANITIZER_TEST_JOBS run_tests build-asan -E "$SANITIZER_SKIP"
    stage "sanitizer tests"
    finished "$board" board
    grep -E '^ +[0-9]+ programs|same bytes|tests passed' "$logs/board.log" || true
    finished "$fuzz" fuzz
    grep -E 'passed|targets' "$logs/fuzz.log" | tail -n 2 || true
    [ -z "$FLAKY" ] || echo "== passed only at a second run (see first-failures.txt):$FLAKY"
    echo "== all tests passed"
    ;;
  *)
    echo "usage: $0 run [SECONDS] | test" >&2
    exit 2
    ;;
esac
