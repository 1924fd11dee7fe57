#!/usr/bin/env bash
# Installs what the build, the run and the tests need, when it is missing.
# As root it installs Debian's packages itself; otherwise it prints the exact
# command to run. With --test it also installs the npm test tools.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libspdlog-dev libfmt-dev libsodium-dev libre2-dev libsqlite3-dev libssl-dev
  libicu-dev  # slugs of titles without an ASCII letter or digit
  prometheus-cpp-dev  # the metrics page's text format
  zlib1g-dev libbrotli-dev  # compressed replies
  chromium nodejs  # the renderer stand-in is a node script driving Chromium
)
test_packages=(googletest libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev npm wrk nginx-light curl procps python3
  prometheus)  # the real scraper, in the metrics test
# What a real RethinkDB 2.4 built for Debian 12 needs at run time, for the
# suites that run on one (PLEXORA_TEST_RETHINKDB).
test_packages+=(libprotobuf32 libre2-9 libcurl4 libssl3 zlib1g)

want=("${packages[@]}")
if [[ "${1:-}" == "--test" ]]; then want+=("${test_packages[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node, npm and python3 may come from elsewhere than Debian's packages.
filtered=()
for p in "${missing[@]+"${missing[@]}"}"; do
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
    python3) command -v python3 >/dev/null && continue ;;
  esac
  filtered+=("$p")
done
missing=("${filtered[@]+"${filtered[@]}"}")

if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing packages; run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

if [[ "${1:-}" == "--test" ]]; then
  if [[ ! -d node_modules/rethinkdb || ! -d node_modules/playwright-core || package.json -nt node_modules/.package-lock.json ]]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
