# Shared by scripts/demo, scripts/demo-station and scripts/gui-demo (sourced, not run):
# the demo folder with its CD-ROM image, signature file and settings, and the simulated
# bus.
#
# Expects: build_dir (the CMake build folder, whose bin/ holds kovctl, kovformat,
# kovsim and kovinit_SCSI.so). Sets: bin, demo, bus, iso, kovsim.

bin="$build_dir/bin"
demo="$build_dir/demo"
# The bus lives in /tmp: a token's socket path must fit in 108 bytes, which a checkout
# deep in a home folder might not leave room for.
bus="/tmp/kovdemo-bus.$$"
iso="$demo/kv-demo.iso"
kovsim="$bin/kovsim"
sim_pid=""

say() { printf '\n== %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# A fresh demo folder: a real ISO 9660 image with a README and an autorun file, a
# signature file (the simulated token takes any non-empty signature) and the settings.
# $1: the INI file name to write (kovctl reads it with --ini, the GUI beside itself).
make_demo_folder() {
    local ini="$1"
    rm -rf "$demo"
    mkdir -p "$demo/image"
    cat >"$demo/image/README.TXT" <<'TEXT'
Demo CD-ROM image of the kovformat rehearsal.
It was written onto every simulated token of the demo batch.
TEXT
    printf '[autorun]\r\nlabel=Kovformat demo\r\nopen=README.TXT\r\n' >"$demo/image/AUTORUN.INF"
    xorriso -as mkisofs -quiet -V KOVDEMO -J -R -o "$iso" "$demo/image" 2>/dev/null ||
        die "xorriso could not build the ISO image"
    printf 'kovformat demo signature\n' >"$demo/kv-demo.sig"
    # Relative image names resolve against the INI file's folder.
    cat >"$ini" <<'TEXT'
; Settings of the demo batch (never use these PINs on real tokens).
[Format Options]
BatchFormat=true
PKIFormat=true
UpdateISO=true

[PKI Parameters]
SOPIN=demo-so-8642
UserPIN=demo-user-1357
SOPINRetry=6
UserPINRetry=6
TokenName=KovDemo
RSACount=9

[ISOFile Options]
ISOName=kv-demo.iso
SIGName=kv-demo.sig

[Records]
; The demo's provisioning records, in the demo folder (made afresh for every demo: the
; simulated tokens' serials repeat from one demo to the next).
Store=records.db
TEXT
}

# Starts `kovsim serve` with $2 tokens (default 1) of COS version $1, further arguments
# passed on, and waits until it answers.
start_bus() {
    "$kovsim" serve --bus "$bus" --tokens "${2:-1}" --cos "$1" "${@:3}" >"$demo/kovsim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do
        if "$kovsim" list --bus "$bus" >/dev/null 2>&1; then
            return 0
        fi
        kill -0 "$sim_pid" 2>/dev/null || die "kovsim serve did not start (see $demo/kovsim.log)"
        sleep 0.1
    done
    die "kovsim serve did not answer within 10 s"
}

stop_bus() {
    if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    sim_pid=""
    rm -rf "$bus"
}

# The image SHA-256 `kovsim dump` reports for token $1, in lower case.
token_image_sha256() {
    "$kovsim" dump --bus "$bus" "$1" |
        tr -d ' \n' | grep -o '"image":{[^}]*}' | grep -o '"sha256":"[0-9A-Fa-f]*"' |
        cut -d'"' -f4 | tr 'A-F' 'a-f'
}
