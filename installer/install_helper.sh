#!/bin/bash
# Installs or removes the Quorvanta MIDI service: the service program in its data directory and
# a systemd user unit that starts it at login.
#
#   install_helper.sh install|uninstall RESOURCE_DIR
#
# "install" copies RESOURCE_DIR/quorvanta-midi-svc; nothing else is read from RESOURCE_DIR.
# Prints MIDI_HELPER_OK as its very last line, and only when every step succeeded. Before it,
# "install" prints MIDI_HELPER_SERVICE= followed by started, next-login or staged: what became
# of the service, for the installer's window to say.
# With DESTDIR set, every path is put under that staging root and systemd is left alone.
set -euo pipefail
umask 022
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

readonly svc_name=quorvanta-midi-svc
readonly unit_name=local.kestrelund.quorvanta.midi.svc.service
readonly data_dir_final="/Library/Application Support/Kestrelund/Quorvanta/MIDI"
readonly unit_dir_final=/etc/systemd/user

fail() {
    printf 'install_helper.sh: %s\n' "$*"
    exit 1
}

usage() {
    printf 'usage: install_helper.sh install|uninstall RESOURCE_DIR\n'
    exit 2
}

[ $# -eq 2 ] || usage
action=$1
resources=$2
case $action in
install | uninstall) ;;
*) usage ;;
esac

root=${DESTDIR:-}
case $root in
'' | /*) ;;
*) fail "DESTDIR must be an absolute path" ;;
esac

readonly data_dir=$root$data_dir_final
readonly bin=$data_dir/$svc_name
readonly unit_dir=$root$unit_dir_final
readonly unit=$unit_dir/$unit_name
readonly wants=$unit_dir/default.target.wants/$unit_name

# Every folder an installation may make, parents first. The unit records those it made
# ("# made-folder=PATH"), so that removal takes them away again once they are empty; folders
# that were there before are never removed.
readonly made_candidates=(
    /Library "/Library/Application Support" "/Library/Application Support/Kestrelund"
    "/Library/Application Support/Kestrelund/Quorvanta" "$data_dir_final"
    /etc /etc/systemd "$unit_dir_final" "$unit_dir_final/default.target.wants")
readonly made_tag='# made-folder='

# Temporary files live in root-owned directories and are renamed into place, so a running
# service is never overwritten in place and a half-written file is never left behind.
tmp_bin=
tmp_unit=
made=() # folders made by this run; a failed run takes the empty ones away again
cleanup() {
    local status=$1 i
    [ -z "$tmp_bin" ] || rm -f -- "$tmp_bin"
    [ -z "$tmp_unit" ] || rm -f -- "$tmp_unit"
    [ "$status" != 0 ] || return 0
    for ((i = ${#made[@]} - 1; i >= 0; i--)); do
        rmdir -- "$root${made[i]}" 2>/dev/null || true
    done
}
trap 'cleanup $?' EXIT

# The user the service runs for: whoever asked for administrator rights.
uid=${PKEXEC_UID:-${SUDO_UID:-$(id -u)}}
case $uid in
'' | *[!0-9]*) fail "not a user id: $uid" ;;
esac
# The service runs in a desktop session: installed for root (after su, say), it would run for
# nobody who sees the window.
if [ "$action" = install ] && [ -z "$root" ] && [ "$uid" = 0 ]; then
    fail "will not install the service for root. Run the installer as the desktop user (it asks" \
        "for administrator rights through pkexec), or start it with sudo from that user's account."
fi

# Prints "name gid" of a numeric user id; fails for an unknown one.
user_of() {
    local entry
    entry=$(getent passwd "$1") || return 1
    local name _pw _uid gid _rest
    IFS=: read -r name _pw _uid gid _rest <<<"$entry"
    printf '%s %s\n' "$name" "$gid"
}

# The user's own systemd manager, when one runs (never for a staging root).
manager_reachable() {
    [ -z "$root" ] && [ -S "/run/user/$1/systemd/private" ]
}

user_systemctl() {
    local for_uid=$1 name=$2
    shift 2
    if [ "$for_uid" = "$(id -u)" ]; then
        XDG_RUNTIME_DIR=/run/user/$for_uid systemctl --user "$@"
    else
        runuser -u "$name" -- env XDG_RUNTIME_DIR="/run/user/$for_uid" systemctl --user "$@"
    fi
}

# True when the first argument is one of the others.
one_of() {
    local needle=$1 item
    shift
    for item in "$@"; do [ "$item" != "$needle" ] || return 0; done
    return 1
}

# The folders an earlier installation recorded in its unit, one a line; only known ones count.
recorded_folders() {
    [ -f "$unit" ] && [ ! -L "$unit" ] || return 0
    local line dir
    while IFS= read -r line; do
        case $line in "$made_tag"*) ;; *) continue ;; esac
        for dir in "${made_candidates[@]}"; do
            [ "$line" != "$made_tag$dir" ] || printf '%s\n' "$dir"
        done
    done <"$unit"
}

make_folders() {
    [ -z "$root" ] || mkdir -p -- "$root"
    local dir
    for dir in "${made_candidates[@]}"; do
        if [ ! -e "$root$dir" ] && [ ! -L "$root$dir" ]; then
            mkdir -- "$root$dir"
            made+=("$dir")
        fi
    done
}

# Prints the unit; its arguments are the made folders to record.
write_unit() {
    printf '%s\n' \
        '[Unit]' \
        'Description=Quorvanta MIDI service (USB/RTP-MIDI bridge and web UI)' \
        "ConditionUser=$uid" \
        '' \
        '[Service]' \
        'Type=simple' \
        "ExecStart=\"$data_dir_final/$svc_name\"" \
        'Restart=on-failure' \
        'RestartSec=3' \
        '' \
        '[Install]' \
        'WantedBy=default.target'
    [ $# -eq 0 ] || printf '\n# Folders the installation made, removed with it once empty:\n'
    local dir
    for dir in "$@"; do printf '%s%s\n' "$made_tag" "$dir"; done
}

install_service() {
    local src=$resources/$svc_name
    [ -d "$resources" ] || fail "resource directory not found: $resources"
    [ -f "$src" ] && [ -x "$src" ] || fail "$svc_name missing from $resources"
    local who name gid
    who=$(user_of "$uid") || fail "no user with id $uid"
    read -r name gid <<<"$who"

    local earlier=()
    mapfile -t earlier < <(recorded_folders)
    make_folders
    [ -d "$data_dir" ] && [ ! -L "$data_dir" ] || fail "not a directory: $data_dir"
    # The service runs as this user and keeps its settings here.
    chown -- "$uid:$gid" "$data_dir"

    tmp_bin=$(mktemp -p "${data_dir%/*}" ".$svc_name.XXXXXX")
    cp -- "$src" "$tmp_bin"
    chmod 0755 -- "$tmp_bin"
    mv -fT -- "$tmp_bin" "$bin"
    tmp_bin=
    echo "Installed $bin"

    tmp_unit=$(mktemp -p "$unit_dir" ".$unit_name.XXXXXX")
    local records=() dir
    for dir in "${made_candidates[@]}"; do
        if one_of "$dir" "${earlier[@]}" "${made[@]}"; then
            records+=("$dir")
        fi
    done
    write_unit "${records[@]}" >"$tmp_unit"
    chmod 0644 -- "$tmp_unit"
    mv -fT -- "$tmp_unit" "$unit"
    tmp_unit=
    ln -sfnT -- "$unit_dir_final/$unit_name" "$wants"
    echo "Installed $unit, started at every login of $name"

    if [ -n "$root" ]; then
        echo "Staged under $root: systemd left alone."
        echo MIDI_HELPER_SERVICE=staged
    elif manager_reachable "$uid"; then
        user_systemctl "$uid" "$name" daemon-reload
        user_systemctl "$uid" "$name" restart "$unit_name"
        echo "Service started for $name."
        echo MIDI_HELPER_SERVICE=started
    else
        echo "No systemd user manager runs for $name now: the service starts at the next login."
        echo MIDI_HELPER_SERVICE=next-login
    fi
}

# The uid the installed unit was written for, or the caller's when it names none.
unit_owner() {
    local recorded=
    [ ! -f "$unit" ] || [ -L "$unit" ] || recorded=$(sed -n 's/^ConditionUser=\([0-9][0-9]*\)$/\1/p' "$unit" | head -n 1)
    printf '%s\n' "${recorded:-$uid}"
}

uninstall_service() {
    local owner who name= recorded=()
    owner=$(unit_owner)
    mapfile -t recorded < <(recorded_folders)
    if who=$(user_of "$owner"); then
        read -r name _ <<<"$who"
    fi
    local reachable=false
    if [ -n "$name" ] && manager_reachable "$owner"; then
        reachable=true
        if user_systemctl "$owner" "$name" is-active --quiet "$unit_name"; then
            user_systemctl "$owner" "$name" stop "$unit_name"
            echo "Stopped the service of $name."
        fi
    fi

    # Only what the installation made; the user's settings, matrix, presets, password and
    # configuration stay in the data directory.
    if [ -e "$bin" ] || [ -L "$bin" ] || [ -e "$unit" ] || [ -L "$unit" ] || [ -L "$wants" ]; then
        rm -f -- "$wants" "$unit" "$bin"
        echo "Removed $bin and $unit"
    else
        echo "Nothing installed to remove."
    fi
    # The folders named after the product go when empty even if an older installation recorded
    # nothing; the others only when this installation made them.
    local own=("$data_dir_final" "${data_dir_final%/*}" "${data_dir_final%/*/*}") i dir
    for ((i = ${#made_candidates[@]} - 1; i >= 0; i--)); do
        dir=${made_candidates[i]}
        one_of "$dir" "${own[@]}" "${recorded[@]}" || continue
        [ -d "$root$dir" ] && [ ! -L "$root$dir" ] || continue
        rmdir --ignore-fail-on-non-empty -- "$root$dir"
    done
    [ ! -d "$data_dir" ] || echo "Kept the user's data in $data_dir"

    if [ "$reachable" = true ]; then
        user_systemctl "$owner" "$name" daemon-reload
    elif [ -n "$root" ]; then
        echo "Staged under $root: systemd left alone."
    fi
}

case $action in
install) install_service ;;
uninstall) uninstall_service ;;
esac
echo MIDI_HELPER_OK
