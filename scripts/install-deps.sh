#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build, run and test kelvane.
# Idempotent: packages already present are left alone.
#
#   bash scripts/install-deps.sh              the project's packages
#   bash scripts/install-deps.sh PACKAGE...   only these (Debian package names),
#                                             for tools some scripts need besides
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-dev libboost-system-dev
  libjsoncpp-dev libzmq3-dev cppzmq-dev libcurl4-openssl-dev libhiredis-dev
  librdkafka-dev libmariadb-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  redis-server mariadb-server mariadb-client
  maven openjdk-17-jre-headless
  python3 python3-pytest python3-zmq python3-pymysql python3-redis python3-confluent-kafka
  procps kcat
)
if [ $# -gt 0 ]; then
  for p in "$@"; do
    # A name, never an option for apt-get.
    [[ "$p" =~ ^[a-z0-9][a-z0-9.+-]+$ ]] || { echo "install-deps.sh: not a package name: $p" >&2; exit 2; }
  done
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # Keep package scripts from starting the system's own redis/mariadb services.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
