#!/usr/bin/env bash
# Runs scripts/install-deps.sh against stand-in dpkg-query, apt-get, sudo and id commands that
# come first in PATH, and checks which commands it calls with which arguments: as root without
# sudo, as a user with sudo, as a user without sudo, and with nothing missing.
# Usage: install_deps_test.sh PATH/TO/install-deps.sh
set -uo pipefail

script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0

# The real tools the script needs besides the stand-ins, and nothing else: no sudo, no apt-get.
tools="$work/tools"
mkdir -p "$tools"
for tool in bash env grep cat; do
    ln -s "$(command -v "$tool")" "$tools/$tool"
done

# Stand-ins. Each writes one line per call into $CALLS: its name, then its arguments.
# dpkg-query reports every package installed except those named in $MISSING.
make_stubs() {
    local dir=$1 with_sudo=$2
    mkdir -p "$dir"
    cat > "$dir/dpkg-query" <<'EOF'
#!/usr/bin/env bash
package=${!#}
for missing in $MISSING; do
    [ "$package" = "$missing" ] && exit 1
done
printf 'install ok installed'
EOF
    cat > "$dir/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $* [DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}]" >> "$CALLS"
EOF
    cat > "$dir/id" <<'EOF'
#!/usr/bin/env bash
[ "$1" = "-u" ] && echo "$FAKE_UID"
EOF
    if [ "$with_sudo" = yes ]; then
        # sudo resets the environment: the stand-in drops DEBIAN_FRONTEND as the real one does.
        cat > "$dir/sudo" <<'EOF'
#!/usr/bin/env bash
echo "sudo $*" >> "$CALLS"
exec env -u DEBIAN_FRONTEND "$@"
EOF
    fi
    chmod +x "$dir"/*
}

# run_case NAME UID WITH_SUDO MISSING EXPECTED_STATUS EXPECTED_CALLS [EXPECTED_ERROR_TEXT...]
run_case() {
    local name=$1 uid=$2 with_sudo=$3 missing=$4 expected_status=$5 expected_calls=$6
    local expected_errors=("${@:7}")
    local dir="$work/$name"
    make_stubs "$dir/bin" "$with_sudo"
    : > "$dir/calls"

    local status=0
    env -i PATH="$dir/bin:$tools" CALLS="$dir/calls" MISSING="$missing" FAKE_UID="$uid" \
        bash "$script" > "$dir/out" 2> "$dir/err" || status=$?

    local problems=()
    [ "$status" -eq "$expected_status" ] || problems+=("exit status $status, expected $expected_status")
    if [ "$(cat "$dir/calls")" != "$expected_calls" ]; then
        problems+=("calls were:" "$(cat "$dir/calls")" "expected:" "$expected_calls")
    fi
    local text
    for text in "${expected_errors[@]}"; do
        grep -qF "$text" "$dir/err" || problems+=("standard error lacks \"$text\":" "$(cat "$dir/err")")
    done

    if [ ${#problems[@]} -eq 0 ]; then
        echo "ok: $name"
        passed=$((passed + 1))
    else
        echo "FAILED: $name"
        printf '    %s\n' "${problems[@]}"
        failed=$((failed + 1))
    fi
}

root_calls="apt-get update -q [DEBIAN_FRONTEND=noninteractive]
apt-get install -y -q --no-install-recommends jackd2 sox [DEBIAN_FRONTEND=noninteractive]"

sudo_calls="sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
apt-get update -q [DEBIAN_FRONTEND=noninteractive]
sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends jackd2 sox
apt-get install -y -q --no-install-recommends jackd2 sox [DEBIAN_FRONTEND=noninteractive]"

#        name                   uid   sudo missing       status calls          error texts
run_case root-without-sudo      0     no   "jackd2 sox"  0      "$root_calls"
run_case root-with-sudo         0     yes  "jackd2 sox"  0      "$root_calls"
run_case user-with-sudo         1000  yes  "jackd2 sox"  0      "$sudo_calls"
run_case user-without-sudo      1000  no   "jackd2 sox"  1      ""             "Missing packages: jackd2 sox" \
                                                                                "Run this script as root, or install sudo"
run_case nothing-missing-user   1000  no   ""            0      ""

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
