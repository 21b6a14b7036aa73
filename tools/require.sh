# Sourced by the project's commands: stops with a clear message when a
# Debian package of .ci/packages is missing or when not run as root.
# Usage: require_packages_and_root "<why root is needed>"
require_packages_and_root() {
  local missing=() pkg
  for pkg in $(cat .ci/packages); do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 2
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "$1: run it with sudo" >&2
    exit 2
  fi
}
