# Sourced by run.sh and test.sh: installs the Debian packages that are missing,
# and does nothing (quickly) when all are there.
ensure_debs() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing Debian packages: ${missing[*]}" >&2
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# What building the program needs.
BUILD_DEBS=(g++ cmake ninja-build zlib1g-dev libssl-dev qt6-base-dev)
# What the tests need besides.
TEST_DEBS=(libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev python3-websockets curl xvfb chromium)

# Node.js and npm may come from outside Debian (a newer build is often
# preinstalled); Debian's packages are installed only when the commands are missing.
ensure_node() {
  local need=()
  command -v node >/dev/null 2>&1 || need+=(nodejs)
  command -v npm >/dev/null 2>&1 || need+=(npm)
  if [ ${#need[@]} -gt 0 ]; then ensure_debs "${need[@]}"; fi
}
