# Sourced by the benchmark scripts: need_packages PKG... installs each
# Debian package that is missing (as root), quietly.
need_packages() {
  for pkg in "$@"; do
    if ! dpkg -s "$pkg" >/dev/null 2>&1; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$pkg" >/dev/null
    fi
  done
}
