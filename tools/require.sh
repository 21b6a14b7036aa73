# Sourced by the project's commands: stops with a clear message when a
# Debian package of the command's list is missing or when not run as root.
# Each command names the list of what it uses: .ci/packages (everything the
# test command needs, which .ci/run installs) or .ci/packages-demo (the
# demo's build and tools only).
# Usage: require_packages_and_root LIST_FILE "<why root is needed>"
require_packages_and_root() {
  local missing=() pkg
  for pkg in $(grep -v '^#' "$1"); do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them as root with: apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 2
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "$2: run it as root (for example with sudo)" >&2
    exit 2
  fi
}
