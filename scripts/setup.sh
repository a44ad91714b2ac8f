#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Does nothing when
# all of them are present; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ca-certificates
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbrotli-dev
  libfmt-dev nlohmann-json3-dev libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  procps iproute2 python3 util-linux
  scdoc lintian systemd
  # The devserver's /metrics test scrapes it with Prometheus and checks the
  # exposition with promtool.
  prometheus
)
# Extra groups, asked for by name: `setup.sh fuzz`, `setup.sh browser`.
for extra in "$@"; do
  case "$extra" in
    # clang 16, not the default 14: libstdc++ 12's <expected> needs conditionally
    # trivial destructors, which clang 14 lacks. Its runtime package has libFuzzer.
    fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
    browser) packages+=(chromium) ;;
    *) echo "setup.sh: unknown group: $extra" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
