#!/usr/bin/env bash
# tests/package/package_test.sh STEP WORK_DIR BUILD_DIR VERSION CPACK
# The Debian package built from BUILD_DIR, checked as an operator would meet it. STEP:
#   build       cpack into WORK_DIR/out, then the package extracted into WORK_DIR/root
#   contents    `dpkg-deb -c` and the control fields: every file in its place
#   runs        the programs from the extracted root: --version, check-config on the
#               example settings, a format on a simulated bus with the engine beside them
#   man         every manual page renders with `man -l`, without warnings
#   completion  kovctl's bash completion offers its commands, subcommands, options, files
#               and the values of options that take a word from a list
#   lintian     lintian reports no error and no warning
# The steps after `build` read what it left in WORK_DIR (a CTest fixture).
set -euo pipefail
step=$1 work=$2 build=$3 version=$4 cpack=${5:-cpack}
deb="$work/out/kovformat_${version}_amd64.deb"
root="$work/root"

fail() { printf 'package_test %s: %s\n' "$step" "$*" >&2; exit 1; }
expect_eq() { [[ "$1" == "$2" ]] || fail "$3: expected '$2', got '$1'"; }

case $step in
build)
    rm -rf "$work"
    mkdir -p "$work/out"
    "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log" >&2; fail "cpack failed"; }
    [[ -f "$deb" ]] || fail "no $deb (cpack wrote: $(ls "$work/out"))"
    dpkg-deb -x "$deb" "$root"
    ;;

contents)
    listing=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
    files=(
        ./usr/lib/kovformat/kovctl ./usr/lib/kovformat/kovformat ./usr/lib/kovformat/kovsim
        ./usr/lib/kovformat/kovinit_SCSI.so
        "./usr/bin/kovctl -> ../lib/kovformat/kovctl"
        "./usr/bin/kovformat -> ../lib/kovformat/kovformat"
        "./usr/bin/kovsim -> ../lib/kovformat/kovsim"
        "./usr/lib/kovformat/kovctl.ini -> /etc/kovformat/kovctl.ini"
        "./usr/lib/kovformat/kovformat.ini -> /etc/kovformat/kovformat.ini"
        ./usr/lib/udev/rules.d/70-kovformat-token.rules
        ./usr/share/applications/kovformat.desktop
        ./usr/share/icons/hicolor/48x48/apps/kovformat.png
        ./usr/share/icons/hicolor/128x128/apps/kovformat.png
        ./usr/share/icons/hicolor/256x256/apps/kovformat.png
        ./usr/share/bash-completion/completions/kovctl
        ./usr/share/doc/kovformat/examples/kovformat.ini
        ./usr/share/doc/kovformat/copyright
        ./usr/share/doc/kovformat/changelog.gz
        ./usr/share/man/man1/kovctl.1.gz ./usr/share/man/man1/kovformat.1.gz
        ./usr/share/man/man1/kovsim.1.gz ./usr/share/man/man5/kovformat.ini.5.gz
    )
    for f in "${files[@]}"; do
        grep -qxF -- "$f" <<<"$listing" || fail "the package lacks $f"
    done
    # Nothing of the build tree or the tests slips in.
    if grep -E 'test|\.a$|/include/|kovformat_screenshots|kovformat_icon' <<<"$listing"; then
        fail "the package holds files it should not (above)"
    fi
    expect_eq "$(dpkg-deb -f "$deb" Package)" kovformat "Package"
    expect_eq "$(dpkg-deb -f "$deb" Version)" "$version" "Version"
    expect_eq "$(dpkg-deb -f "$deb" Architecture)" amd64 "Architecture"
    # Computed by dpkg-shlibdeps from the ELF files: the engine's, kovctl's and the GUI's.
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libssl3 libudev1 libqt6widgets6 libstdc++6 libsqlite3-0 libpq5; do
        grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
    done
    dpkg-deb -e "$deb" "$work/control"
    grep -q 'udevadm control --reload' "$work/control/postinst" ||
        fail "postinst does not reload the udev rules"
    zcat "$root/usr/share/doc/kovformat/changelog.gz" | head -n1 |
        grep -q "^kovformat ($version) " || fail "the changelog's first entry is not $version"
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$root/usr/share/applications/kovformat.desktop"
    fi
    ;;

runs)
    bin="$root/usr/bin"
    for program in kovctl kovsim kovformat; do
        expect_eq "$("$bin/$program" --version)" "$program $version" "$program --version"
    done
    example="$root/usr/share/doc/kovformat/examples/kovformat.ini"
    "$bin/kovctl" check-config --ini "$example" >"$work/check-config.out" ||
        { cat "$work/check-config.out" >&2; fail "check-config refused the example"; }
    grep -qx OK "$work/check-config.out" || fail "check-config did not say OK"

    bus=$(mktemp -d /tmp/kovpkg.XXXXXX)
    sim_pid=""
    cleanup() {
        [[ -n "$sim_pid" ]] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" || true
        rm -rf "$bus"
    }
    trap cleanup EXIT
    "$bin/kovsim" serve --bus "$bus" --tokens 1 >"$work/kovsim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do
        "$bin/kovsim" list --bus "$bus" >/dev/null 2>&1 && break
        sleep 0.1
    done
    # Records of the run go to the test's own folder, not the user's data folder.
    export XDG_DATA_HOME="$work/data"
    # No library path: the engine can only come from beside the program.
    status=0
    env -u LD_LIBRARY_PATH KOVINIT_SIMBUS="$bus" "$bin/kovctl" format --ini "$example" \
        --once --log "$work/provisioning.log" >"$work/format.out" 2>&1 || status=$?
    expect_eq "$status" 0 "kovctl format exit status ($(cat "$work/format.out"))"
    grep -q '"result_name":"Success"' "$work/provisioning.log" || fail "no success logged"
    # The token holds the example's user PIN (the simulator keeps PINs as MD5 digests).
    user_pin=$(sed -n 's/^UserPIN=//p' "$example" | tr -d '\r')
    pin_md5=$(printf '%s' "$user_pin" | md5sum | cut -d' ' -f1 | tr a-f A-F)
    "$bin/kovsim" dump --bus "$bus" 1 | grep -q "\"hash\": \"$pin_md5\"" ||
        fail "the token does not hold the example's user PIN"

    # The same programs without the engine beside them find none (exit 3): the run above
    # used the packaged engine.
    cp -a "$root" "$work/root-without-engine"
    rm "$work/root-without-engine/usr/lib/kovformat/kovinit_SCSI.so"
    status=0
    env -u LD_LIBRARY_PATH KOVINIT_SIMBUS="$bus" \
        "$work/root-without-engine/usr/bin/kovctl" format --ini "$example" --once \
        >"$work/format-without-engine.out" 2>&1 || status=$?
    rm -rf "$work/root-without-engine"
    expect_eq "$status" 3 "kovctl format without the engine beside it"
    ;;

man)
    for page in man1/kovctl.1 man1/kovformat.1 man1/kovsim.1 man5/kovformat.ini.5; do
        file="$root/usr/share/man/$page.gz"
        name=$(basename "$page" | sed 's/\.[0-9]$//')
        out=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>"$work/man.err") ||
            fail "man -l $page failed: $(cat "$work/man.err")"
        [[ ! -s "$work/man.err" ]] || fail "man -l $page warns: $(cat "$work/man.err")"
        grep -q "^NAME" <<<"$out" || fail "$page has no NAME section"
        grep -qE "^ +$name[ ,]" <<<"$out" || fail "$page does not name $name"
        grep -q "kovformat $version" <<<"$out" || fail "$page does not carry version $version"
    done
    ;;

completion)
    mkdir -p "$work/files"
    : >"$work/files/station.ini"
    complete_words() {  # the words offered for the command line "$@" (last word: the cursor's)
        bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kovctl
                 printf "%s\n" "${COMPREPLY[@]}"' \
            _ "$root/usr/share/bash-completion/completions/kovctl" "$@"
    }
    kovctl="$root/usr/bin/kovctl"
    offered=$(complete_words "$kovctl" "")
    for word in format info list watch apdu check-config --version; do
        grep -qx -- "$word" <<<"$offered" || fail "'kovctl <TAB>' lacks $word: $offered"
    done
    offered=$(complete_words "$kovctl" format --)
    for word in --ini --pki --no-pki --cdrom --no-cdrom --auto --once --count --json --log; do
        grep -qx -- "$word" <<<"$offered" || fail "'kovctl format --<TAB>' lacks $word"
    done
    offered=$(complete_words "$kovctl" check-config --s)
    expect_eq "$offered" --show-secrets "'kovctl check-config --s<TAB>'"
    offered=$(complete_words "$kovctl" records "")
    for word in list show export summary sync; do
        grep -qx -- "$word" <<<"$offered" || fail "'kovctl records <TAB>' lacks $word: $offered"
    done
    offered=$(complete_words "$kovctl" records export --)
    for word in --csv --json --since --until --station --result --store --ini; do
        grep -qx -- "$word" <<<"$offered" || fail "'kovctl records export --<TAB>' lacks $word"
    done
    offered=$(complete_words "$kovctl" records list --result Pki)
    expect_eq "$offered" PkiInitFailed "'kovctl records list --result Pki<TAB>'"
    offered=$(complete_words "$kovctl" format --already-provisioned a)
    expect_eq "$offered" again "'kovctl format --already-provisioned a<TAB>'"
    offered=$(complete_words "$kovctl" format --ini "$work/files/st")
    expect_eq "$offered" "$work/files/station.ini" "'kovctl format --ini <TAB>'"
    ;;

lintian)
    lintian --fail-on error,warning "$deb"
    ;;

*)
    fail "unknown step"
    ;;
esac
