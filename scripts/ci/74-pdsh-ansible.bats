#!/usr/bin/env bats
# The cases of the pdsh and Ansible stage, run by scripts/ci/74-pdsh-ansible.sh,
# which exports STAGE_LABEL (the run's name, that of everything it makes),
# STAGE_WORK (its directory), STAGE_DEB (the package) and STAGE_ROOTFS (the
# nodes' root filesystem). setup_file starts the three nodes once; each case
# runs the docs' recipe as written, with only the host list and the
# durations shortened, in STAGE_WORK, where build/ is the build tree that
# made the package. A case with a node whose good run is judged for its
# share holds the lowest CPUs alone (cpus_alone), the others share them
# (lib/cpu_lock.bash).

: "${STAGE_LABEL:?the cases run from scripts/ci/74-pdsh-ansible.sh}"
# The style stage checks these libraries on their own.
# shellcheck disable=SC1091
source "$BATS_TEST_DIRNAME/lib/checks.bash"
# shellcheck disable=SC1091
source "$BATS_TEST_DIRNAME/lib/readme_recipe.sh"
# shellcheck disable=SC1091
source "$BATS_TEST_DIRNAME/lib/cpu_lock.bash"

fleet_docs=$BATS_TEST_DIRNAME/../../docs/fleet.md
network=$STAGE_LABEL-net
keys=$STAGE_WORK/keys
ssh_config=$STAGE_WORK/ssh_config
known_hosts=$STAGE_WORK/known_hosts
# node name|its cpuset
nodes=("node01|0" "node02|0-1" "node03|0,2")

pod() { timeout -s KILL 60 podman --runtime runc --cgroup-manager cgroupfs "$@"; }

# Prints its arguments as the reason of a failed case and fails.
case_fails() {
  echo "$*" >&2
  return 1
}

# ---- the nodes -------------------------------------------------------------------

# Node $1 on the network, from an empty overlay on the shared root
# filesystem; its host key goes to known_hosts, its address to ssh_config.
start_node() {
  local name=$1 cpuset=$2 container=$STAGE_LABEL-$1 ip
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$keys/$name"
  pod run -d --name "$container" --hostname "$name" --network "$network" --cpuset-cpus "$cpuset" \
    --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 \
    -v "$keys/$name:/etc/ssh/ci_host_key:ro" -v "$keys/authorized_keys:/etc/ssh/ci_authorized_keys:ro" \
    --rootfs "$STAGE_ROOTFS:O" \
    sh -c 'mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -h /etc/ssh/ci_host_key -o AuthorizedKeysFile=/etc/ssh/ci_authorized_keys' \
    >/dev/null
  ip=$(pod inspect -f "{{(index .NetworkSettings.Networks \"$network\").IPAddress}}" "$container")
  [ -n "$ip" ] || case_fails "$container has no address on $network"
  echo "$ip $(cut -d' ' -f1-2 "$keys/$name.pub")" >>"$known_hosts"
  printf 'Host %s\n  HostName %s\n' "$name" "$ip" >>"$ssh_config"
}

# An internal network's bridge has no address on this machine; one from its
# subnet that podman does not hand out (the first) makes the nodes reachable
# from here, and from nowhere else. Written down for teardown_file.
address_on_bridge() {
  local bridge subnet gateway
  bridge=$(pod network inspect -f '{{.NetworkInterface}}' "$network")
  subnet=$(pod network inspect -f '{{range .Subnets}}{{.Subnet}}{{end}}' "$network")
  gateway=${subnet%.*/*}.1/${subnet#*/}
  if ! ip -4 addr show dev "$bridge" | grep -q 'inet '; then
    ip addr add "$gateway" dev "$bridge"
    echo "$gateway $bridge" >"$STAGE_WORK/bridge-address"
  fi
}

setup_file() {
  local entry name cpuset
  cpus_shared
  # What the docs' "build/hestrovane_*.deb" finds.
  ln -s "$(dirname "$STAGE_DEB")" "$STAGE_WORK/build"
  pod network create --internal "$network" >/dev/null
  # A throwaway client key, and a host key per node that this stage makes,
  # so that the known hosts are written before the first login and checked.
  mkdir -m 700 "$keys"
  ssh-keygen -q -t ed25519 -N '' -C hestrovane-ci -f "$keys/client"
  cp "$keys/client.pub" "$keys/authorized_keys"
  : >"$known_hosts"
  : >"$ssh_config"
  for entry in "${nodes[@]}"; do
    IFS='|' read -r name cpuset <<<"$entry"
    start_node "$name" "$cpuset"
    simulated_node_runner | pod exec -i "$STAGE_LABEL-$name" \
      sh -c 'cat >/usr/local/bin/hestrovane-run && chmod 755 /usr/local/bin/hestrovane-run' ||
      case_fails "$name: no runner for a simulated node"
  done
  address_on_bridge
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
  cpus_released
}

setup() { cpus_shared; }

teardown_file() {
  local entry gateway bridge
  cpus_shared
  for entry in "${nodes[@]}"; do pod rm -f -t 0 "$STAGE_LABEL-${entry%%|*}" >/dev/null 2>&1 || true; done
  if read -r gateway bridge <"$STAGE_WORK/bridge-address" 2>/dev/null; then
    ip addr del "$gateway" dev "$bridge" 2>/dev/null || true
  fi
  pod network rm -f "$network" >/dev/null 2>&1 || true
}

# sshd listens once it has read its key; a login proves it, and that the
# name leads to its node.
ssh_login() { [ "$(timeout 20 ssh -F "$ssh_config" "$1" hostname)" = "$1" ]; }

# ---- the run on the nodes -------------------------------------------------------

# The process table of node $1: the processes that podman finds in it, as
# this machine's /proc shows them. Read here, not in the node, whose few CPUs
# its workers keep busy.
node_processes() {
  local pids pid view=$BATS_TEST_TMPDIR/proc-$1
  pids=$(pod top "$STAGE_LABEL-$1" hpid) || case_fails "podman finds no processes of $1" || return
  rm -rf "$view" && mkdir "$view" || return
  for pid in $pids; do
    [[ ! $pid =~ ^[0-9]+$ ]] || ln -s "/proc/$pid" "$view/$pid"
  done
  PROC_ROOT=$view process_table
}

# Nothing of the tool runs on the nodes $@ (by default all).
nothing_left() {
  local node table
  [ $# -gt 0 ] || set -- node01 node02 node03
  for node in "$@"; do
    table=$(node_processes "$node") || return
    nothing_of_the_tool <<<"$table" || case_fails "$node still runs the above" || return
  done
}

# A recipe in the background, $recipe_pid: timeout leads its process group,
# which the case's teardown ends should the case fail before it did.
start_recipe() {
  ("$@") 3>&- &
  recipe_pid=$!
  rm -f "$BATS_TEST_TMPDIR"/recipe-ended "$BATS_TEST_TMPDIR"/pinned-*
}
end_recipe() {
  recipe_status=0
  wait "$recipe_pid" || recipe_status=$?
  recipe_pid=""
}
teardown() {
  if [ -n "${recipe_pid-}" ]; then
    kill -TERM -- -"$recipe_pid" 2>/dev/null || kill -TERM "$recipe_pid" 2>/dev/null || true
    end_recipe
  fi
  cpus_released
}

# Ctrl+C for the recipe's process group; succeeds once the recipe has ended.
# pdsh ends on a second one within a second, and two signals sent close
# together may arrive as one, so the caller repeats it.
recipe_interrupted() {
  kill -INT -- -"$recipe_pid" 2>/dev/null || true
  sleep 0.3
  ! kill -0 "$recipe_pid" 2>/dev/null
}

# Succeeds once each node of the pairs NODE CPUS... has been seen with one
# worker pinned to each of its CPUS and no other (a node seen so is marked),
# or once the recipe has ended (marked as well).
recipe_ended_or_pinned() {
  local node cpus unseen=0
  while [ $# -gt 1 ]; do
    node=$1 cpus=$2
    shift 2
    [ ! -e "$BATS_TEST_TMPDIR/pinned-$node" ] || continue
    if node_processes "$node" | workers_pinned "$cpus"; then
      touch "$BATS_TEST_TMPDIR/pinned-$node"
    else
      echo "(of $node, not yet seen loaded)"
      unseen=1
    fi
  done
  [ "$unseen" -eq 1 ] || return 0
  kill -0 "$recipe_pid" 2>/dev/null && return 1
  touch "$BATS_TEST_TMPDIR/recipe-ended"
}
# Waits while the recipe runs until each node of the pairs NODE CPUS... is
# seen with one worker pinned to each of its CPUS and no other, whichever
# loads first; $1 is the recipe's output.
loads_pinned() {
  local out=$1
  shift
  wait_until 60 "the workers pinned on each node" recipe_ended_or_pinned "$@" || return
  [ ! -e "$BATS_TEST_TMPDIR/recipe-ended" ] || {
    end_recipe
    case_fails "the recipe ended with status $recipe_status before each node ran its pinned workers: $(cat "$out")"
  }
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

# Shows, beside the case's result, the lines of FILE $3 that match $2: what
# tool $1 showed of node03's fault.
note_of_node03() {
  {
    echo "# note: what $1 showed of node03:"
    grep "$2" "$3" | sed 's/^/#   /'
  } >&3
}

# ---- pdsh ---------------------------------------------------------------------------

# Writes the docs' commands for the nodes $1 and a load of $2 s (in place of
# the sixteen nodes and ten minutes; nothing else is changed) to pdsh.sh.
pdsh_script() {
  local recipe
  recipe=$(readme_recipe pdsh "$fleet_docs")
  sed -e "s/'node\[01-16\]'/'$1'/g" -e "s/ 10m / ${2}s /" <<<"$recipe" >"$STAGE_WORK/pdsh.sh"
  if ! grep -qF "'$1'" "$STAGE_WORK/pdsh.sh" || ! grep -qF " ${2}s " "$STAGE_WORK/pdsh.sh"; then
    case_fails "the pdsh recipe no longer names 'node[01-16]' and 10m"
  fi
}
run_pdsh() {
  cd "$STAGE_WORK" && PDSH_SSH_ARGS_APPEND="-F $ssh_config" exec timeout 120 bash -e pdsh.sh >pdsh.out 2>&1
}
# Node $1's verdict in pdsh's output ends well.
pdsh_shows_ok() {
  local out=$STAGE_WORK/pdsh.out
  grep -qxF "$1: $(loaded_line "$1")" "$out" || case_fails "pdsh shows no verdict of $1: $(cat "$out")"
  grep -qxF "$1: hestrovane-run: ok" "$out" || case_fails "pdsh shows no 'ok' of $1: $(cat "$out")"
  ! grep -q "^$1: .*FAULT\|^pdsh@[^:]*: $1: ssh exited" "$out" || case_fails "pdsh shows a failure of $1: $(cat "$out")"
}

# pdsh's output shows node03's verdict, its fault, its failure and ssh's
# status 3.
pdsh_shows_gap_fault() {
  local out=$STAGE_WORK/pdsh.out
  grep -qxF "node03: $(loaded_line node03)" "$out" || case_fails "pdsh shows no verdict of node03: $(cat "$out")"
  grep -qF "node03: $gap_fault" "$out" || case_fails "pdsh shows no fault of node03: $(cat "$out")"
  grep -q "^node03: hestrovane-run: FAILED, [0-9]* fault(s)$" "$out" || case_fails "pdsh shows no failure of node03: $(cat "$out")"
  grep -q "^pdsh@[^:]*: node03: ssh exited with exit code 3$" "$out" || case_fails "pdsh shows no status 3 for node03: $(cat "$out")"
}

# The docs' report recipe for the nodes $1 and a load of $2 s, run from
# STAGE_WORK with the build's hestrovane-run first on PATH; its output goes
# to report.out, its status to $report_status.
run_report_recipe() {
  local recipe
  recipe=$(readme_recipe pdsh-report "$fleet_docs")
  sed -e "s/'node\[01-16\]'/'$1'/g" -e "s/ 10m / ${2}s /" <<<"$recipe" >"$STAGE_WORK/report.sh"
  grep -qF "'$1'" "$STAGE_WORK/report.sh" || case_fails "the pdsh-report recipe no longer names 'node[01-16]'"
  report_status=0
  (cd "$STAGE_WORK" && PATH=$STAGE_WORK/build:$PATH PDSH_RCMD_TYPE=ssh PDSH_SSH_ARGS_APPEND="-F $ssh_config" \
    timeout 120 bash -e report.sh >report.out 2>&1) 3>&- || report_status=$?
}

# ---- Ansible ---------------------------------------------------------------------------

# Saves the docs' playbook and inventory beside build/, for the nodes $1 and
# a load of $2 s that is looked at every second (in place of the sixteen
# nodes, ten minutes and a look every 15 s).
ansible_files() {
  readme_recipe ansible-playbook "$fleet_docs" |
    sed -e "s/ 10m / ${2}s /" -e 's/poll: 15$/poll: 1/' >"$STAGE_WORK/hestrovane-load.yml"
  readme_recipe ansible-inventory "$fleet_docs" | sed "s/^node\[01:16\]$/$1/" >"$STAGE_WORK/loadgen.ini"
  if ! grep -qF " ${2}s " "$STAGE_WORK/hestrovane-load.yml" || ! grep -q 'poll: 1$' "$STAGE_WORK/hestrovane-load.yml" ||
    ! grep -qxF "$1" "$STAGE_WORK/loadgen.ini"; then
    case_fails "the Ansible recipe no longer names node[01:16], 10m and poll: 15"
  fi
}
run_ansible() {
  local command
  command=$(readme_recipe ansible "$fleet_docs")
  cd "$STAGE_WORK" && ANSIBLE_SSH_ARGS="-F $ssh_config -o ControlMaster=no" ANSIBLE_HOME=$STAGE_WORK/ansible \
    ANSIBLE_NOCOLOR=1 exec timeout 300 bash -e <<<"$command" >ansible.out 2>&1
}
# The docs' records playbook and report recipe for the nodes $1 and a load
# of $2 s looked at every second, run from STAGE_WORK with the build's
# hestrovane-run first on PATH; the output goes to ansible-report.out, the
# status to $report_status.
run_ansible_report() {
  local command
  readme_recipe ansible-records-playbook "$fleet_docs" |
    sed -e "s/ 10m / ${2}s /" -e 's/poll: 15$/poll: 1/' >"$STAGE_WORK/hestrovane-records.yml"
  readme_recipe ansible-inventory "$fleet_docs" | sed "s/^node\[01:16\]$/$1/" >"$STAGE_WORK/loadgen.ini"
  if ! grep -qF " --for ${2}s " "$STAGE_WORK/hestrovane-records.yml" || ! grep -q 'poll: 1$' "$STAGE_WORK/hestrovane-records.yml"; then
    case_fails "the Ansible records recipe no longer names 10m and poll: 15"
  fi
  command=$(readme_recipe ansible-report "$fleet_docs")
  report_status=0
  (cd "$STAGE_WORK" && PATH=$STAGE_WORK/build:$PATH ANSIBLE_SSH_ARGS="-F $ssh_config -o ControlMaster=no" \
    ANSIBLE_HOME=$STAGE_WORK/ansible ANSIBLE_NOCOLOR=1 timeout 300 bash -e <<<"$command" >ansible-report.out 2>&1) 3>&- ||
    report_status=$?
}
# Node $1's line of the recap in FILE $2 (ansible.out), without its padding.
recap() { sed -n "s/^$1 *: //p" "${2:-$STAGE_WORK/ansible.out}" | tr -s ' '; }
# Node $1 ended well, and the verdict task shows its verdict and 'ok'.
ansible_shows_ok() {
  local out=$STAGE_WORK/ansible.out block
  # A node that had the package already counts fewer changes.
  [[ $(recap "$1") =~ ^ok=5\ changed=[1-3]\ unreachable=0\ failed=0\  ]] || case_fails "$1's recap: $(recap "$1")"
  block=$(sed -n "/^ok: \[$1\] => {\$/,/^}\$/p" "$out")
  grep -qF "\"$(loaded_line "$1")\"" <<<"$block" || case_fails "the verdict task shows no verdict of $1: $(cat "$out")"
  grep -qF '"hestrovane-run: ok"' <<<"$block" || case_fails "the verdict task shows no 'ok' of $1: $(cat "$out")"
}
# node03's load task failed with status 3 and its fault, and the recap
# counts it failed.
ansible_shows_gap_fault() {
  local out=$STAGE_WORK/ansible.out fatal
  [[ $(recap node03) == *" failed=1 "* ]] || case_fails "node03's recap: $(recap node03)"
  fatal=$(grep '^fatal: \[node03\]: FAILED! ' "$out") || case_fails "node03's load task does not fail: $(cat "$out")"
  grep -qF '"rc": 3,' <<<"$fatal" || case_fails "node03's load task does not fail with status 3: $fatal"
  grep -qF "$gap_fault" <<<"$fatal" || case_fails "node03's failure does not name its fault: $fatal"
}
# Node $1 has the package that cpack made in /tmp and installed.
node_has_package() {
  [ "$(pod exec "$STAGE_LABEL-$1" sh -c 'sha256sum </tmp/hestrovane.deb')" = "$(sha256sum <"$STAGE_DEB")" ] ||
    case_fails "$1's /tmp/hestrovane.deb is not the package cpack made"
  # shellcheck disable=SC2016 # dpkg-query's own fields
  [ "$(pod exec "$STAGE_LABEL-$1" dpkg-query -W -f '${Status} ${Version}' hestrovane)" = \
    "install ok installed $(dpkg-deb -f "$STAGE_DEB" Version)" ] || case_fails "$1 has no hestrovane installed"
}

# ---- the cases ------------------------------------------------------------------------

@test "build/hestrovane_*.deb of the docs finds the one package" {
  found=$(cd "$STAGE_WORK" && printf '%s\n' build/hestrovane_*.deb)
  [ "$found" = "build/$(basename "$STAGE_DEB")" ] || case_fails "build/hestrovane_*.deb finds '$found', not $(basename "$STAGE_DEB")"
}

@test "three nodes with sshd on the run's network, host keys known and checked" {
  for node in node01 node02 node03; do
    wait_until 30 "an ssh login to $node" ssh_login "$node" ||
      case_fails "sshd of $node says: $(pod logs "$STAGE_LABEL-$node" 2>&1)"
  done
}

# ssh passes no signal on, so each node's run goes on to its deadline, and
# then ends with every worker of it. The load lasts long enough for the runs
# to outlast the looks before and after the interrupt on a busy machine.
@test "pdsh interrupted mid-run: each node's run goes on and ends at its deadline, nothing left" {
  pdsh_script 'node[01-02]' 15
  start_recipe run_pdsh
  loads_pinned "$STAGE_WORK/pdsh.out" node01 0 node02 0-1
  wait_until 10 "pdsh ending on Ctrl+C" recipe_interrupted
  end_recipe
  # One node's run going on shows that the interrupt reached none.
  [ -n "$(node_processes node02 | tool_processes)" ] || case_fails "node02's run ended with pdsh: $(cat "$STAGE_WORK/pdsh.out")"
  wait_until 30 "the runs of node01 and node02 at their end" nothing_left node01 node02
  nothing_left
}

@test "pdsh: package installed, workers pinned, each node's verdict and 'ok', pdsh -S 0, nothing left" {
  cpus_alone
  pdsh_script 'node[01-02]' 4
  start_recipe run_pdsh
  loads_pinned "$STAGE_WORK/pdsh.out" node01 0 node02 0-1
  end_recipe
  [ "$recipe_status" -eq 0 ] || case_fails "pdsh -S exits $recipe_status on nodes that ended well: $(cat "$STAGE_WORK/pdsh.out")"
  pdsh_shows_ok node01
  pdsh_shows_ok node02
  nothing_left
}

@test "pdsh: node03's verdict, its CPU 1 fault and ssh's exit code 3, pdsh -S exits 3, the others 'ok'" {
  cpus_alone
  pdsh_script 'node[01-03]' 2
  exit_status=0
  (run_pdsh) 3>&- || exit_status=$?
  [ "$exit_status" -eq 3 ] || case_fails "pdsh -S exits $exit_status with a node that fell short: $(cat "$STAGE_WORK/pdsh.out")"
  pdsh_shows_gap_fault
  pdsh_shows_ok node01
  pdsh_shows_ok node02
  nothing_left
  note_of_node03 pdsh 'node03: hestrovane-run: \|node03: ssh exited' "$STAGE_WORK/pdsh.out"
}

@test "pdsh with the fleet report over three nodes: node03 FAILED, node01 and node02 'ok', the report exits 3" {
  cpus_alone
  run_report_recipe 'node[01-03]' 3
  out=$STAGE_WORK/report.out
  [ "$report_status" -eq 3 ] || case_fails "the report exits $report_status, not 3: $(cat "$out")"
  grep -Eq '^node03 +1/2 .* failed \(status 3\)$' "$out" || case_fails "the report does not name node03 failed: $(cat "$out")"
  for node in node01 node02; do
    grep -Eq "^$node +[0-9]+/[0-9]+ .* ok$" "$out" || case_fails "the report has no good line of $node: $(cat "$out")"
  done
  nothing_left
  { echo "# note: the report:"; sed 's/^/#   /' "$out"; } >&3
}

@test "Ansible: package copied and installed, workers pinned, verdict and 'ok', no FAILED, failed=0, nothing left" {
  cpus_alone
  out=$STAGE_WORK/ansible.out
  # The nodes without the package again, as they started, so that it is the
  # playbook that copies and installs it.
  for node in node01 node02 node03; do pod exec "$STAGE_LABEL-$node" dpkg --purge hestrovane >/dev/null; done
  ansible_files 'node[01:02]' 4
  start_recipe run_ansible
  loads_pinned "$out" node01 0 node02 0-1
  end_recipe
  [ "$recipe_status" -eq 0 ] || case_fails "ansible-playbook exits $recipe_status on nodes that ended well: $(cat "$out")"
  ! grep -q FAILED "$out" || case_fails "the good end shows FAILED: $(cat "$out")"
  for node in node01 node02; do
    ansible_shows_ok "$node"
    node_has_package "$node"
  done
  nothing_left
}

@test "Ansible: node03's load task fails with rc 3 and its CPU 1 fault, recap failed=1, the others 'ok' and failed=0" {
  cpus_alone
  out=$STAGE_WORK/ansible.out
  ansible_files 'node[01:03]' 2
  exit_status=0
  (run_ansible) 3>&- || exit_status=$?
  [ "$exit_status" -eq 2 ] || case_fails "ansible-playbook exits $exit_status with a node that fell short: $(cat "$out")"
  ansible_shows_gap_fault
  ansible_shows_ok node01
  ansible_shows_ok node02
  ! grep -q '^fatal: \[node0[12]\]' "$out" || case_fails "a good node failed: $(cat "$out")"
  nothing_left
  note_of_node03 Ansible '\[node03\]\|^node03 ' "$out"
}

@test "Ansible with the fleet report over three nodes: every node's records kept, node03 FAILED, the others 'ok', the report exits 3" {
  cpus_alone
  out=$STAGE_WORK/ansible-report.out
  run_ansible_report 'node[01:03]' 3
  [ "$report_status" -eq 3 ] || case_fails "the recipe exits $report_status, not the report's 3: $(cat "$out")"
  for node in node01 node02 node03; do
    [[ $(recap "$node" "$out") == *" failed=0 "* ]] || case_fails "$node's recap: $(recap "$node" "$out")"
    [ -s "$STAGE_WORK/runs/$node.jsonl" ] || case_fails "no records of $node kept: $(cat "$out")"
  done
  grep -Eq '^node03 +1/2 .* failed \(status 3\)$' "$out" || case_fails "the report does not name node03 failed: $(cat "$out")"
  for node in node01 node02; do
    grep -Eq "^$node +[0-9]+/[0-9]+ .* ok$" "$out" || case_fails "the report has no good line of $node: $(cat "$out")"
  done
  nothing_left
  { echo "# note: the report:"; grep -A4 '^NODE ' "$out" | sed 's/^/#   /'; } >&3
}
