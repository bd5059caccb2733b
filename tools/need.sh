# Sourced by the build scripts: need COMMAND DEBIAN-PACKAGE makes sure that
# COMMAND is on PATH, installing the package with apt-get where KESTRANE_APT=1
# (as CI sets it), and stops the script with status 2 otherwise.
need() {
    command -v "$1" >/dev/null && return
    if [ "${KESTRANE_APT:-0}" = 1 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$2" >/dev/null
    else
        echo "missing $1 (Debian package $2); KESTRANE_APT=1 installs it" >&2
        exit 2
    fi
}
