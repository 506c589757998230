#!/usr/bin/env bash
# Fleet stage for pdsh and Ansible: takes the Debian package, starts three
# Debian nodes with sshd on a network of their own that only this machine
# reaches, and runs the docs' pdsh commands and playbook against them as
# written, with only the host list and the durations shortened. Two nodes
# have cpusets that start at CPU 0 without a gap and must end well (the load
# really pinned there, each node's verdict shown, nothing left afterwards);
# the third's cpuset is CPUs 0 and 2, so the worker for CPU 1 cannot load it,
# and pdsh's status and output and Ansible's output and recap must name that
# node and its fault.
#
# Usage: scripts/ci/74-pdsh-ansible.sh BUILD_DIR
# needs: pdsh ansible openssh-client iproute2 podman runc mmdebstrap dpkg-dev
# needs-root: podman containers on a network of the stage's own, an address for this machine on that network's bridge, and mmdebstrap
# tier: environment
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
# The style stage checks these libraries on their own.
# shellcheck disable=SC1091
source scripts/ci/lib/rootfs.sh
# shellcheck disable=SC1091
source scripts/ci/lib/readme_recipe.sh
# shellcheck disable=SC1091
source scripts/ci/lib/artefacts.sh

pod=(timeout -s KILL 60 podman --runtime runc --cgroup-manager cgroupfs)
# Named as scripts/ci/lib/sweep.sh names a run of this stage, so that the
# sweep before the next run removes what a killed one left.
prefix=hestrovane-ci-74-pdsh-ansible-$$
network=$prefix-net
work=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")
containers=()
made_network=false
recipe_pid=""

cleanup() {
  local container
  # A recipe left running in the background: timeout leads its process group.
  if [ -n "$recipe_pid" ]; then kill -TERM -- -"$recipe_pid" 2>/dev/null || true; fi
  for container in "${containers[@]}"; do "${pod[@]}" rm -f -t 0 "$container" >/dev/null 2>&1 || true; done
  # Removing the network removes its bridge, and with it this machine's address there.
  if $made_network; then "${pod[@]}" network rm -f "$network" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
  echo "duration: $((SECONDS - started)) s"
}
trap cleanup EXIT

source scripts/ci/lib/stage.sh

# ---- the package ---------------------------------------------------------------

deb=$(artefact_deb) || fail "no Debian package"
# What the docs' "build/hestrovane_*.deb" finds: the recipes run in $work,
# where build/ is the build tree that made the package.
ln -s "$(dirname "$deb")" "$work/build"
found=$(cd "$work" && printf '%s\n' build/hestrovane_*.deb)
[ "$found" = "build/$(basename "$deb")" ] || fail "build/hestrovane_*.deb finds '$found', not $(basename "$deb")"
pass "$(basename "$deb") is the one file that the docs' build/hestrovane_*.deb finds"

# ---- the nodes -------------------------------------------------------------------

allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
if ! taskset -c 0-2 true 2>/dev/null; then
  echo "SKIP: the nodes need CPUs 0 to 2, this stage may use only $allowed"
  exit 0
fi

# The nodes run the release of this machine, which the package was made for,
# with what its Depends names (first alternatives), sshd, sudo, Python and
# python3-apt for Ansible, and pdsh for pdcp's far end.
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g; /^$/d')
rootfs=$(hestrovane_rootfs "$suite" openssh-server sudo python3 python3-apt pdsh "${depends[@]}") ||
  fail "no $suite root filesystem"

containers+=("$prefix-probe")
probe_err=$("${pod[@]}" run --rm --name "$prefix-probe" --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 \
  --network none --rootfs "$rootfs:O" true 2>&1) || {
  echo "SKIP: no container starts on this machine:"
  echo "  $probe_err"
  exit 0
}

"${pod[@]}" network create --internal "$network" >/dev/null || fail "podman network create --internal $network"
made_network=true

# A throwaway client key, and a host key per node that this stage makes, so
# that the known hosts are written before the first login and checked.
keys=$work/keys
mkdir -m 700 "$keys"
ssh-keygen -q -t ed25519 -N '' -C hestrovane-ci -f "$keys/client"
cp "$keys/client.pub" "$keys/authorized_keys"
ssh_config=$work/ssh_config
known_hosts=$work/known_hosts

# node name|its cpuset
nodes=("node01|0" "node02|0-1" "node03|0,2")

# Starts every node afresh (an empty overlay on the shared root filesystem),
# gives this machine an address on the network's bridge and writes
# ssh_config and known_hosts for the nodes.
start_nodes() {
  local entry name cpuset container ip bridge subnet gateway deadline
  for entry in "${nodes[@]}"; do "${pod[@]}" rm -f -t 0 "$prefix-${entry%%|*}" >/dev/null 2>&1 || true; done
  : >"$known_hosts"
  : >"$ssh_config"
  for entry in "${nodes[@]}"; do
    IFS='|' read -r name cpuset <<<"$entry"
    container=$prefix-$name
    [ -e "$keys/$name" ] || ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$keys/$name"
    containers+=("$container")
    "${pod[@]}" run -d --name "$container" --hostname "$name" --network "$network" --cpuset-cpus "$cpuset" \
      --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 \
      -v "$keys/$name:/etc/ssh/ci_host_key:ro" -v "$keys/authorized_keys:/etc/ssh/ci_authorized_keys:ro" \
      --rootfs "$rootfs:O" \
      sh -c 'mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -h /etc/ssh/ci_host_key -o AuthorizedKeysFile=/etc/ssh/ci_authorized_keys' \
      >/dev/null 2>"$work/run.err" || fail "podman run $container: $(cat "$work/run.err")"
    ip=$("${pod[@]}" inspect -f "{{(index .NetworkSettings.Networks \"$network\").IPAddress}}" "$container")
    [ -n "$ip" ] || fail "$container has no address on $network"
    echo "$ip $(cut -d' ' -f1-2 "$keys/$name.pub")" >>"$known_hosts"
    printf 'Host %s\n  HostName %s\n' "$name" "$ip" >>"$ssh_config"
  done
  # An internal network's bridge has no address on this machine; one from
  # its subnet that podman does not hand out (the first) makes the nodes
  # reachable from here, and from nowhere else.
  bridge=$("${pod[@]}" network inspect -f '{{.NetworkInterface}}' "$network")
  subnet=$("${pod[@]}" network inspect -f '{{range .Subnets}}{{.Subnet}}{{end}}' "$network")
  gateway=${subnet%.*/*}.1/${subnet#*/}
  ip -4 addr show dev "$bridge" | grep -q 'inet ' || ip addr add "$gateway" dev "$bridge" ||
    fail "no address $gateway on $bridge"
  cat >>"$ssh_config" <<EOF
Host *
  User root
  IdentityFile $keys/client
  IdentitiesOnly yes
  UserKnownHostsFile $known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
EOF
  # sshd listens once it has read its key; a login proves it.
  deadline=$((SECONDS + 30))
  for entry in "${nodes[@]}"; do
    name=${entry%%|*}
    while ((SECONDS < deadline)); do
      timeout 20 ssh -F "$ssh_config" "$name" true 2>"$work/ssh.err" && continue 2
      sleep 0.1
    done
    fail "no ssh login to $name: $(cat "$work/ssh.err"); sshd says: $("${pod[@]}" logs "$prefix-$name" 2>&1)"
  done
}

# The run's processes on node $1 (runner, launcher and workers) as
# "host-pid command arguments" lines.
run_processes() {
  "${pod[@]}" top "$prefix-$1" hpid comm args 2>/dev/null |
    awk 'NR > 1 && ($2 == "Hestrovane" || $2 == "hestrovane-run") { print }' || true
}

# Waits, at most 60 s and while the recipe in the background runs, until
# node $1 has a worker "Hestrovane core i" pinned to CPU i for each i below
# $2, and no other worker; $3 is the recipe's output.
check_load() {
  local name=$1 want=$2 output=$3 tenths pid comm args pinned workers status=0
  for ((tenths = 0; tenths < 600; tenths++)); do
    if ! kill -0 "$recipe_pid" 2>/dev/null; then
      wait "$recipe_pid" || status=$?
      recipe_pid=""
      fail "the recipe ended with status $status before $name ran $want pinned workers: $(cat "$output")"
    fi
    pinned=""
    workers=0
    while read -r pid comm args; do
      [[ $comm == Hestrovane && $args =~ ^(/usr/bin/)?Hestrovane\ core\ ([0-9]+)$ ]] || continue
      workers=$((workers + 1))
      [ "$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)" = "${BASH_REMATCH[2]}" ] &&
        pinned="$pinned ${BASH_REMATCH[2]}"
    done < <(run_processes "$name")
    if ((workers == want)) && [ "$(tr ' ' '\n' <<<"$pinned" | sed '/^$/d' | sort -n | tr '\n' ' ')" = "$(seq -s ' ' 0 $((want - 1))) " ]; then
      return 0
    fi
    sleep 0.1
  done
  fail "$name: $workers workers, pinned to CPUs '$pinned' within 60 s, not 0..$((want - 1)): $(run_processes "$name")"
}

nothing_left() {
  local entry left
  for entry in "${nodes[@]}"; do
    left=$(run_processes "${entry%%|*}")
    [ -z "$left" ] || fail "${entry%%|*} still runs: $left"
  done
}

# The verdict line each node prints: node01 loads CPU 0, node02 CPUs 0 and
# 1; node03 is asked for two CPUs, 0 and 1, of its 0 and 2.
loaded_line() {
  case $1 in
    node01) echo "hestrovane-run: loaded CPUs 0 of 0 asked, 0 allowed" ;;
    node02) echo "hestrovane-run: loaded CPUs 0-1 of 0-1 asked, 0-1 allowed" ;;
    node03) echo "hestrovane-run: loaded CPUs 0 of 0-1 asked, 0,2 allowed" ;;
  esac
}
gap_fault="hestrovane-run: FAULT: CPU 1 not loaded: its worker ended by SIGABRT after "

# ---- pdsh ---------------------------------------------------------------------------

# The docs' commands, with the sixteen nodes cut to those of the run and the
# ten minutes to a few seconds; nothing else is changed.
pdsh_recipe=$(readme_recipe pdsh) || fail "docs/fleet.md has no pdsh recipe"
# Writes the recipe for the nodes $1 and a load of $2 s to $work/pdsh.sh.
pdsh_script() {
  sed -e "s/'node\[01-16\]'/'$1'/g" -e "s/ 10m / ${2}s /" <<<"$pdsh_recipe" >"$work/pdsh.sh"
  if ! grep -qF "'$1'" "$work/pdsh.sh" || ! grep -qF " ${2}s " "$work/pdsh.sh"; then
    fail "the pdsh recipe no longer names 'node[01-16]' and 10m"
  fi
}
run_pdsh() {
  cd "$work" && PDSH_SSH_ARGS_APPEND="-F $ssh_config" exec timeout 120 bash -e pdsh.sh >pdsh.out 2>&1
}
# Node $1's verdict in pdsh's output ends well.
check_pdsh_ok() {
  grep -qxF "$1: $(loaded_line "$1")" "$work/pdsh.out" || fail "pdsh shows no verdict of $1: $(cat "$work/pdsh.out")"
  grep -qxF "$1: hestrovane-run: ok" "$work/pdsh.out" || fail "pdsh shows no 'ok' of $1: $(cat "$work/pdsh.out")"
  ! grep -q "^$1: .*FAULT\|^pdsh@[^:]*: $1: ssh exited" "$work/pdsh.out" || fail "pdsh shows a failure of $1: $(cat "$work/pdsh.out")"
}

start_nodes
pass "three nodes with sshd on $network, host keys known and checked"

pdsh_script 'node[01-02]' 4
(run_pdsh) &
recipe_pid=$!
check_load node01 1 "$work/pdsh.out"
check_load node02 2 "$work/pdsh.out"
status=0
wait "$recipe_pid" || status=$?
recipe_pid=""
[ "$status" -eq 0 ] || fail "pdsh -S exits $status on nodes that ended well: $(cat "$work/pdsh.out")"
check_pdsh_ok node01
check_pdsh_ok node02
nothing_left
pass "pdsh: the package copied and installed, each node's workers pinned to CPUs 0.., each node's verdict and 'ok', pdsh -S 0, nothing left"

# pdsh interrupted mid-run: ssh passes no signal on, so each node's run
# goes on to its deadline, and then ends with every worker of it.
pdsh_script 'node[01-02]' 6
(run_pdsh) &
recipe_pid=$!
check_load node01 1 "$work/pdsh.out"
check_load node02 2 "$work/pdsh.out"
kill -INT -- -"$recipe_pid"
wait "$recipe_pid" || true
recipe_pid=""
[ -n "$(run_processes node02)" ] || fail "node02's run ended with pdsh"
for ((tenths = 0; tenths < 300; tenths++)); do
  [ -z "$(run_processes node01)$(run_processes node02)" ] && break
  sleep 0.1
done
nothing_left
pass "pdsh interrupted mid-run: each node's run goes on and ends at its deadline, nothing left"

pdsh_script 'node[01-03]' 2
status=0
(run_pdsh) || status=$?
[ "$status" -eq 3 ] || fail "pdsh -S exits $status with a node that fell short: $(cat "$work/pdsh.out")"
grep -qxF "node03: $(loaded_line node03)" "$work/pdsh.out" || fail "pdsh shows no verdict of node03: $(cat "$work/pdsh.out")"
grep -qF "node03: $gap_fault" "$work/pdsh.out" || fail "pdsh shows no fault of node03: $(cat "$work/pdsh.out")"
grep -q "^node03: hestrovane-run: FAILED, [0-9]* fault(s)$" "$work/pdsh.out" || fail "pdsh shows no failure of node03: $(cat "$work/pdsh.out")"
grep -q "^pdsh@[^:]*: node03: ssh exited with exit code 3$" "$work/pdsh.out" ||
  fail "pdsh shows no status 3 for node03: $(cat "$work/pdsh.out")"
check_pdsh_ok node01
check_pdsh_ok node02
nothing_left
echo "note: what pdsh showed of node03:"
grep 'node03: hestrovane-run: \|node03: ssh exited' "$work/pdsh.out" | sed 's/^/  /'
pass "pdsh: node03's verdict, '$gap_fault…' and 'ssh exited with exit code 3', pdsh -S exits 3, the others 'ok'"

# ---- Ansible ---------------------------------------------------------------------------

# The docs' inventory and playbook, saved as the docs say, beside build/; the
# sixteen nodes cut to those of the run, the ten minutes to a few seconds and
# the look every 15 s to one every second.
readme_recipe ansible-playbook >"$work/playbook.in" || fail "docs/fleet.md has no playbook"
readme_recipe ansible-inventory >"$work/inventory.in" || fail "docs/fleet.md has no inventory"
ansible_command=$(readme_recipe ansible) || fail "docs/fleet.md has no ansible-playbook command"
export ANSIBLE_SSH_ARGS="-F $ssh_config -o ControlMaster=no" ANSIBLE_HOME=$work/ansible ANSIBLE_NOCOLOR=1
# Writes the playbook and the inventory for the nodes $1 and a load of $2 s.
ansible_files() {
  local hosts=$1 seconds=$2
  sed -e "s/ 10m / ${seconds}s /" -e 's/poll: 15$/poll: 1/' "$work/playbook.in" >"$work/hestrovane-load.yml"
  sed "s/^node\[01:16\]$/$hosts/" "$work/inventory.in" >"$work/loadgen.ini"
  if ! grep -qF " ${seconds}s " "$work/hestrovane-load.yml" || ! grep -q 'poll: 1$' "$work/hestrovane-load.yml" ||
    ! grep -qxF "$hosts" "$work/loadgen.ini"; then
    fail "the Ansible recipe no longer names node[01:16], 10m and poll: 15"
  fi
}
run_ansible() { cd "$work" && exec timeout 300 bash -e <<<"$ansible_command" >ansible.out 2>&1; }
# Node $1's line of the recap, without its padding.
recap() { sed -n "s/^$1 *: //p" "$work/ansible.out" | tr -s ' '; }
# What the verdict task printed for node $1: the lines of its block.
verdict_block() { sed -n "/^ok: \[$1\] => {\$/,/^}\$/p" "$work/ansible.out"; }
# Node $1 ended well, and the verdict task shows its verdict and 'ok'.
check_ansible_ok() {
  local block
  # A second run finds the package copied and installed: fewer changes.
  [[ $(recap "$1") =~ ^ok=5\ changed=[1-3]\ unreachable=0\ failed=0\  ]] || fail "$1's recap: $(recap "$1")"
  block=$(verdict_block "$1")
  grep -qF "\"$(loaded_line "$1")\"" <<<"$block" || fail "the verdict task shows no verdict of $1: $(cat "$work/ansible.out")"
  grep -qF '"hestrovane-run: ok"' <<<"$block" || fail "the verdict task shows no 'ok' of $1: $(cat "$work/ansible.out")"
}

start_nodes
ansible_files 'node[01:02]' 4
(run_ansible) &
recipe_pid=$!
check_load node01 1 "$work/ansible.out"
check_load node02 2 "$work/ansible.out"
status=0
wait "$recipe_pid" || status=$?
recipe_pid=""
[ "$status" -eq 0 ] || fail "ansible-playbook exits $status on nodes that ended well: $(cat "$work/ansible.out")"
! grep -q FAILED "$work/ansible.out" || fail "the good end shows FAILED: $(cat "$work/ansible.out")"
sum=$(sha256sum <"$deb")
for name in node01 node02; do
  check_ansible_ok "$name"
  [ "$("${pod[@]}" exec "$prefix-$name" sh -c 'sha256sum </tmp/hestrovane.deb')" = "$sum" ] ||
    fail "$name's /tmp/hestrovane.deb is not the package cpack made"
  # shellcheck disable=SC2016 # dpkg-query's own fields
  [ "$("${pod[@]}" exec "$prefix-$name" dpkg-query -W -f '${Status} ${Version}' hestrovane)" = \
    "install ok installed $(dpkg-deb -f "$deb" Version)" ] || fail "$name has no hestrovane installed"
done
nothing_left
pass "Ansible: the package copied and installed, each node's workers pinned, its verdict and 'ok' shown, no FAILED, recap failed=0, nothing left"

ansible_files 'node[01:03]' 2
status=0
(run_ansible) || status=$?
[ "$status" -eq 2 ] || fail "ansible-playbook exits $status with a node that fell short: $(cat "$work/ansible.out")"
[[ $(recap node03) == *" failed=1 "* ]] || fail "node03's recap: $(recap node03)"
fatal=$(grep '^fatal: \[node03\]: FAILED! ' "$work/ansible.out") || fail "node03's load task does not fail: $(cat "$work/ansible.out")"
grep -qF '"rc": 3,' <<<"$fatal" || fail "node03's load task does not fail with status 3: $fatal"
grep -qF "$gap_fault" <<<"$fatal" || fail "node03's failure does not name its fault: $fatal"
check_ansible_ok node01
check_ansible_ok node02
! grep -q '^fatal: \[node0[12]\]' "$work/ansible.out" || fail "a good node failed: $(cat "$work/ansible.out")"
nothing_left
echo "note: what Ansible showed of node03:"
grep '\[node03\]\|^node03 ' "$work/ansible.out" | sed 's/^/  /'
pass "Ansible: node03's load task fails with rc 3 and '$gap_fault…', recap node03 failed=1, node01 and node02 'ok' and failed=0"
