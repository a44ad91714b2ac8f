#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Does nothing when
# all of them are present; uses sudo when not run as root.
#
#   setup.sh run                                what `make run` needs: the toolchain,
#                                               the agent's and server's libraries, ssh-keygen
#   setup.sh [fuzz] [browser] [bench] [arm64] [lint] [profile]
#                                               what `make test` needs (run's packages, the
#                                               test frameworks and tools, the contract
#                                               checker from npm), and extra groups by name
#   setup.sh curl-source DIR                    Debian's curl source package, in DIR
set -euo pipefail

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)

# The source of the curl that Debian ships for this release, fetched with
# `apt-get source` through a private APT configuration (deb-src entries made
# from the system's Debian entries; no system file is touched) and unpacked
# with Debian's patches applied under DIR/pkg. DIR/source.txt then names the
# Debian version and the tree; once it exists nothing is fetched again, so
# later builds work offline.
curl_source() {
  local dir="$1"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  if [[ -f "$dir/source.txt" ]] && [[ -d "$(sed -n 2p "$dir/source.txt")/debian" ]]; then
    return 0
  fi
  fail() {
    echo "setup: cannot fetch Debian's curl source package into $dir: $*" >&2
    exit 1
  }
  command -v apt-get >/dev/null || fail "apt-get is missing (this needs Debian)"
  command -v dpkg-source >/dev/null || fail "dpkg-source is missing (install dpkg-dev)"

  local apt="$dir/apt"
  rm -rf "$apt"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
  local sourcelist sourceparts
  eval "$(apt-config shell sourcelist Dir::Etc::sourcelist/f sourceparts Dir::Etc::sourceparts/d)"
  # Debian's archive only (any mirror, the security archive included):
  # every deb entry whose URI ends in /debian or /debian-security becomes
  # the same entry as deb-src.
  local f n=0
  for f in "$sourcelist" "$sourceparts"*.list; do
    [[ -f "$f" ]] || continue
    awk '$1 == "deb" {
           sub(/^deb/, "deb-src")
           for (i = 2; i <= NF; i++) if ($i ~ /^[a-z0-9+]+:\/\//) { u = $i; break }
           sub(/\/+$/, "", u)
           if (u ~ /\/debian(-security)?$/) print }' "$f" >>"$apt/sources.list"
  done
  for f in "$sourceparts"*.sources; do
    [[ -f "$f" ]] || continue
    n=$((n + 1))
    awk -v RS= -v ORS='\n\n' '{
           debian = 0; deb = 0; enabled = 1
           k = split($0, lines, "\n")
           for (i = 1; i <= k; i++) {
             if (lines[i] ~ /^Types:/ && lines[i] ~ /[ \t]deb([ \t]|$)/) deb = 1
             if (lines[i] ~ /^Enabled:[ \t]*no/) enabled = 0
             if (lines[i] ~ /^URIs:/) {
               m = split(lines[i], uris, /[ \t]+/)
               for (j = 2; j <= m; j++) { u = uris[j]; sub(/\/+$/, "", u); if (u ~ /\/debian(-security)?$/) debian = 1 }
             }
           }
           if (!deb || !enabled || !debian) next
           out = ""
           for (i = 1; i <= k; i++) {
             line = lines[i]
             if (line ~ /^Types:/) line = "Types: deb-src"
             if (line !~ /^#/) out = out line "\n"
           }
           printf "%s\n", out }' "$f" >"$apt/sources.list.d/system-$n.sources"
  done
  if ! grep -qs '^deb-src\|^Types: deb-src' "$apt/sources.list" "$apt/sources.list.d/"*.sources; then
    fail "no Debian archive entry (a URI ending in /debian) in $sourcelist or $sourceparts"
  fi

  local opts=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/sources.list.d"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
              -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
              -o APT::Sandbox::User=root -o Acquire::Languages=none)
  echo "setup: fetching Debian's curl source package (deb-src lists in $apt)"
  apt-get "${opts[@]}" -qq update ||
    fail "apt-get update of the deb-src lists failed (is the Debian archive reachable?)"
  rm -rf "$dir/pkg"
  mkdir -p "$dir/pkg"
  (cd "$dir/pkg" && apt-get "${opts[@]}" -q source curl >"$dir/apt-get-source.log" 2>&1) ||
    fail "apt-get source curl failed ($(grep -m1 '^E: ' "$dir/apt-get-source.log" || echo no reason given);" \
         "is the Debian archive reachable?); see $dir/apt-get-source.log"
  local tree
  tree="$(find "$dir/pkg" -mindepth 3 -maxdepth 3 -path '*/debian/changelog' -printf '%h\n' | head -n 1)"
  tree="${tree%/debian}"
  [[ -n "$tree" ]] || fail "apt-get source curl unpacked no source tree; see $dir/apt-get-source.log"
  # As Debian builds its OpenSSL flavour (libcurl4): without the last two
  # patches of the series, which turn the tree into the GnuTLS and NSS
  # flavours, and with the build files regenerated (patches touch them).
  local series="$tree/debian/patches/series" p
  for p in $(grep -v '^#' "$series" | awk 'NF { print $1 }' | tail -n 2 | tac); do
    case "$p" in
      *gnutls*|*nss*) patch -s -R -p1 -d "$tree" <"$tree/debian/patches/$p" ||
                        fail "cannot take $p out of the source tree" ;;
      *) fail "the last patches of $series are not the GnuTLS and NSS flavours ($p)" ;;
    esac
  done
  command -v autoreconf >/dev/null || fail "autoreconf is missing (install autoconf, automake, libtool)"
  (cd "$tree" && autoreconf -fi >"$dir/autoreconf.log" 2>&1) ||
    fail "autoreconf of the curl source failed; see $dir/autoreconf.log"
  local version
  version="$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)"
  printf '%s\n%s\n' "$version" "$tree" >"$dir/source.txt"
  echo "setup: curl $version source in $tree"
}

# libpq's development files for arm64, unpacked under DIR/usr rather than
# installed: Debian 12's libpq-dev is not Multi-Arch, so libpq-dev:arm64
# cannot be installed beside the native one. The library itself is
# libpq5:arm64 (Multi-Arch: same), installed by the arm64 group; this takes
# libpq-dev:arm64 of exactly its version, fetched from the system's APT
# sources (`apt-get download`, verified as an install would be) and unpacked
# with dpkg-deb. libpq.pc's prefix becomes DIR/usr, and libpq.so points at
# the installed libpq.so.5, so the arm64 server links the library its
# package depends on. DIR/libpq.txt names the version and DIR; while both
# match nothing is done again.
arm64_libpq() {
  local dir="$1"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  fail() {
    echo "setup: cannot unpack libpq-dev:arm64 into $dir: $*" >&2
    exit 1
  }
  local version
  version="$(dpkg-query -W -f='${Version}' libpq5:arm64 2>/dev/null)" ||
    fail "libpq5:arm64 is not installed"
  local stamp
  stamp="$(printf '%s\n%s' "$version" "$dir")"
  if [[ -f "$dir/libpq.txt" ]] && [[ "$(cat "$dir/libpq.txt")" == "$stamp" ]]; then
    return 0
  fi
  rm -rf "${dir:?}/usr" "$dir/deb" "$dir/libpq.txt"
  mkdir -p "$dir/deb"
  echo "setup: unpacking libpq-dev:arm64 $version into $dir"
  (cd "$dir/deb" && apt-get -o APT::Sandbox::User=root -q download "libpq-dev:arm64=$version" \
     >"$dir/apt-get-download.log" 2>&1) ||
    fail "apt-get download libpq-dev:arm64=$version failed" \
         "($(grep -m1 '^E: ' "$dir/apt-get-download.log" || echo no reason given)); see $dir/apt-get-download.log"
  local deb
  deb="$(find "$dir/deb" -maxdepth 1 -name 'libpq-dev_*_arm64.deb' | head -n 1)"
  [[ -n "$deb" ]] || fail "apt-get download left no libpq-dev_*_arm64.deb in $dir/deb"
  dpkg-deb -x "$deb" "$dir" || fail "dpkg-deb -x $deb failed"
  local lib="$dir/usr/lib/aarch64-linux-gnu"
  [[ -f "$lib/pkgconfig/libpq.pc" ]] || fail "$deb has no usr/lib/aarch64-linux-gnu/pkgconfig/libpq.pc"
  [[ -e /usr/lib/aarch64-linux-gnu/libpq.so.5 ]] || fail "libpq5:arm64 has no /usr/lib/aarch64-linux-gnu/libpq.so.5"
  sed -i "s|^prefix=.*|prefix=$dir/usr|" "$lib/pkgconfig/libpq.pc"
  ln -sfn /usr/lib/aarch64-linux-gnu/libpq.so.5 "$lib/libpq.so"
  rm -rf "$dir/deb"
  printf '%s\n' "$stamp" >"$dir/libpq.txt"
}

if [[ "${1:-}" == curl-source ]]; then
  [[ $# -eq 2 ]] || { echo "usage: setup.sh curl-source DIR" >&2; exit 2; }
  curl_source "$2"
  exit 0
fi

# What building and running the agent and the server needs (`make run`):
# the toolchain, what fetching and building Debian's curl source takes, the
# libraries both programs use, and scdoc for the manual pages the configure
# step sets up.
packages=(
  build-essential cmake pkg-config ca-certificates openssl dpkg-dev
  autoconf automake libtool
  # The agent is linked with lld, for its symbol ordering file (lld-14 on
  # Debian 12; it links the arm64 build too).
  lld
  libssl-dev zlib1g-dev libbrotli-dev
  libfmt-dev nlohmann-json3-dev libcpp-httplib-dev
  # vantu-server's HTTP: Boost.Beast on Asio (header-only).
  libboost-dev
  # vantu-server's two store engines.
  libsqlite3-dev libpq-dev
  scdoc
  # ssh-keygen: the agent checks signed tasks with it, vantu-task-sign signs
  # with it, the tests sign with it.
  openssh-client
)
# The rest of what `make test` needs, unless only `run` is asked for.
profile=test
if [[ "${1:-}" == run ]]; then
  profile=run
  shift
fi
if [[ "$profile" == test ]]; then
  packages+=(
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    procps iproute2 python3 util-linux mount
    lintian systemd
    # make format-check, the first step of make test.
    clang-format
    # make thread-safety, the second: clang 16, as libstdc++ 12's <expected>
    # needs conditionally trivial destructors, which clang 14 lacks.
    clang-16
    # The server's /metrics test scrapes it with Prometheus and checks the
    # exposition with promtool.
    prometheus
    # The backend contract's test validates the recorded requests and answers
    # against docs/openapi.yaml.
    python3-jsonschema python3-yaml
    # The server's store tests start a PostgreSQL of their own (initdb,
    # pg_ctl) besides SQLite.
    postgresql
    # The replica test puts three server processes behind HAProxy (TLS with
    # a certificate openssl makes).
    haproxy
  )
  # Node and npm for the OpenAPI linter (installed below into build/npm);
  # Debian's when the machine has none of its own.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi
# Extra groups, asked for by name: `setup.sh fuzz`, `setup.sh browser`.
for extra in "$@"; do
  case "$extra" in
    # clang 16, not the default 14: libstdc++ 12's <expected> needs conditionally
    # trivial destructors, which clang 14 lacks. Its runtime package has libFuzzer.
    fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
    # A CJK font, so that the screenshots show the agent's Chinese texts.
    browser) packages+=(chromium fonts-wqy-microhei) ;;
    # make lint: clang-tidy 16, as libstdc++ 12's <expected> is beyond
    # clang-tidy 14.
    lint) packages+=(clang-tidy-16) ;;
    # Debian's node_exporter, whose memory bench/compare.sh shows beside the agent's.
    bench) packages+=(prometheus-node-exporter) ;;
    # valgrind's callgrind, for scripts/gen_symbol_order.py.
    profile) packages+=(valgrind) ;;
    # The arm64 build: Debian's cross toolchain, the arm64 libraries the build
    # links (multiarch; the architecture is added below), pkg-config for them
    # (pkgconf:arm64 is /usr/bin/aarch64-linux-gnu-pkg-config), and the
    # user-mode emulator the arm64 tests run under.
    arm64)
      arm64=1
      packages+=(crossbuild-essential-arm64 g++-aarch64-linux-gnu qemu-user-static
                 pkgconf:arm64 libc6:arm64 libstdc++6:arm64 libssl-dev:arm64 zlib1g-dev:arm64 libbrotli-dev:arm64
                 libfmt-dev:arm64 libcpp-httplib-dev:arm64 libboost-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
                 # Both store engines: libpq5:arm64 here, its development files
                 # unpacked into build/arm64-libpq below (arm64_libpq).
                 libsqlite3-dev:arm64 libpq5:arm64) ;;
    *) echo "setup.sh: unknown group: $extra" >&2; exit 2 ;;
  esac
done

# Packages of another architecture need it added to dpkg, and the lists
# fetched again for it.
update_needed=0
if [[ -n "${arm64:-}" ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup: adding the arm64 architecture to dpkg"
  "${sudo[@]}" dpkg --add-architecture arm64
  update_needed=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ] || [ "$update_needed" -eq 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

# The arm64 preset finds libpq through build/arm64-libpq (CMAKE_PREFIX_PATH).
if [[ -n "${arm64:-}" ]]; then
  arm64_libpq "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/arm64-libpq"
fi

# The npm tools of the tests (the OpenAPI linter), at the exact versions of
# tests/docs/package-lock.json, in build/npm: installed again only when the
# lock file changes.
if [[ "$profile" == test ]]; then
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  lock="$root/tests/docs/package-lock.json"
  npm_dir="$root/build/npm"
  if ! cmp -s "$lock" "$npm_dir/package-lock.json" || [ ! -x "$npm_dir/node_modules/.bin/redocly" ]; then
    echo "setup: installing the npm tools of tests/docs into $npm_dir"
    rm -rf "$npm_dir"
    mkdir -p "$npm_dir"
    cp "$root/tests/docs/package.json" "$lock" "$npm_dir/"
    (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error) || {
      rm -f "$npm_dir/package-lock.json"
      echo "setup: npm ci in $npm_dir failed (is the npm registry reachable?)" >&2
      exit 1
    }
  fi
fi
