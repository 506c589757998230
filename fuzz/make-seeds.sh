#!/usr/bin/env bash
# Writes the seed corpora under fuzz/corpus/. The files are kept in the
# repository; run this again after changing the lists below.
#
# Front end: the environment and the processor count as lines of text, an
# empty line, then the arguments separated by NUL bytes (the layout is in
# frontend_input.h).
# Control groups: the sections of cgroup_fuzzer.cpp separated by NUL bytes.
set -euo pipefail
cd "$(dirname "$0")"
rm -rf corpus/frontend corpus/cgroup
mkdir -p corpus/frontend corpus/cgroup

n=0
# seed ENVIRONMENT CPUS [ARGUMENT...]: ENVIRONMENT holds "NAME=value" lines
# joined by \n (or nothing); the arguments in printf's %b form.
seed() {
  local environment=$1 cpus=$2
  shift 2
  local file
  file=$(printf 'corpus/frontend/seed-%03d' "$n")
  n=$((n + 1))
  {
    [ -z "$environment" ] || printf '%b\n' "$environment"
    printf 'cpus=%s\n\n' "$cpus"
    local first=1
    for arg in "$@"; do
      [ $first -eq 1 ] || printf '\0'
      first=0
      printf '%b' "$arg"
    done
  } >"$file"
}

seed '' 8
seed '' 8 help
seed '' 8 cor
seed '' 8 corez
seed '' 8 'core 3'
seed '' 8 CORE 3
seed '' 8 Core 3
seed '' 8 core
seed '' 8 core 1 2
seed '' 8 count
seed '' 8 count 1 2
seed '' 8 core 7
seed '' 8 core 8
seed '' 8 core -1
seed '' 8 core x
seed '' 8 core +3
seed '' 8 core 003
seed '' 8 core ' 3 '
seed '' 8 core '\t3\n'
seed '' 8 core 99999999999
seed '' 8 count -99999999999
seed '' 8 core 2147483647
seed '' 8 count -2147483648
seed '' 8 count 2147483648
seed '' 8 cores
seed '' 8 cores 1 x 3 99 -1
seed '' 8 cores 2 2
seed '' 8 cores X
seed '' 8 CoReS '' ' ' 7 '\xff' 'caf\xc3\xa9'
seed '' 8 count all
seed '' 8 count ALL
seed '' 8 count All
seed '' 8 count 'a\x01ll'
seed '' 8 count '\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x8c'
seed '' 8 count ' all'
seed '' 8 count 8
seed '' 8 count 9
seed '' 8 count +010
seed '' 8 count 0
seed '' 8 count -0
seed '' 8 count -1
seed '' 8 count abc
seed '' 8 count 1.5
seed '' 8 count 1,000
seed '' 8 count 0x10
seed '' 8 count '\xd9\xa3'
seed '' 8 count '+ 3'
seed '' 8 '\xc3' 3
seed '' 1 core 0
seed '' 4 core 3
seed '' 4 core 4
seed '' 2147483647 count 2147483647
seed 'LC_ALL=tr_TR.UTF-8' 8 CORE 3
seed 'LC_ALL=tr_TR.UTF-8' 8 COUNT ALL
seed 'LC_ALL=tr_TR.UTF-8' 8 '\xc4\xb0' 1
seed 'LC_ALL=tr_TR.UTF-8' 8 count '\xc4\xb0LL'
seed 'LC_ALL=az' 8 CORES 1 2
seed 'LC_ALL=de_DE.UTF-8@euro' 8 count 9
seed 'LC_ALL=fa_IR' 8 core '\xe2\x80\x8e+3'
seed 'LC_ALL=fa_IR' 8 count '\xe2\x80\x8e\xe2\x88\x925'
seed 'LC_ALL=fa_IR' 8 count +3
seed 'LC_ALL=fa_IR' 8 count -3
seed 'LC_ALL=ar_EG.UTF-8' 8 core '\xd8\x9c+5'
seed 'LC_ALL=ar_EG.UTF-8' 8 count '\xd8\x9c-5'
seed 'LC_ALL=he_IL.utf8' 8 cores +3 -3 '\xe2\x80\x8e+3' '\xe2\x80\x8e-0'
seed 'LC_ALL=en_US.UTF-8' 8 count 12
seed 'LC_ALL=sv_SE.UTF-8' 8 count '\xe2\x88\x921'
seed 'LC_ALL=sv_SE.UTF-8' 8 count -1
seed 'LC_ALL=sv_SE.UTF-8' 8 cores +1 '\xe2\x88\x920' -0
seed 'LC_ALL=ps_AF' 8 core '\xe2\x80\x8e+\xe2\x80\x8e2'
seed 'LC_ALL=ckb_IQ.UTF-8' 8 core '\xe2\x80\x8f-0'
seed 'LC_ALL=\nLC_MESSAGES=C\nLANG=fr_FR.UTF-8' 8 count ALL
seed 'LANG=tr_TR.UTF-8' 8 CORE 3
seed 'LC_MESSAGES=\nLANG=sv_SE.UTF-8' 8 cores '\xe2\x88\x923' 4
seed 'LC_ALL=\nLC_MESSAGES=tr\nLANG=fr_FR.UTF-8' 8 COUNT '\xc4\xb0'
seed 'LC_ALL=az_Latn_AZ' 8 COUNT ALL
seed 'LC_ALL=POSIX' 8 core 3
seed 'LC_ALL=C.UTF-8' 8 count '\xe2\x88\x921'
seed 'LANG=tr' 8 cores 1 I

m=0
# cgroup SECTION...; the sections in %b form, joined by NUL bytes.
cgroup() {
  local file
  file=$(printf 'corpus/cgroup/seed-%03d' "$m")
  m=$((m + 1))
  local first=1
  for part in "$@"; do
    [ $first -eq 1 ] || printf '\0'
    first=0
    printf '%b' "$part"
  done >"$file"
}

V2_MOUNT='24 31 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n'
V1_MOUNTS='32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n40 32 0:37 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n41 32 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n'
V1_JOINED='25 24 0:23 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n30 25 0:28 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:14 master:3 - cgroup cgroup rw,cpu,cpuacct\n'

cgroup "$V2_MOUNT" '0::/user.slice/session-1.scope\n' '200000 100000\n' '' '' '200000 100000'
cgroup "$V2_MOUNT" '0::/\n' 'max 100000\n' '' '' 'max 100000'
cgroup "$V2_MOUNT" '0::/a\n' '150000 100000\n' '' '' '150000 100000'
cgroup "$V2_MOUNT" '0::/a\n' '50000 100000\n' '' '' '50000 100000'
cgroup "$V2_MOUNT" '0::/a\n' '100000 100000' '' '' '100000 100000'
cgroup "$V2_MOUNT" '0::/a\n' '9223372036854775807 1\n' '' '' '9223372036854775807 1'
cgroup "$V2_MOUNT" '0::/a\n' '-5 100000\n' '' '' '0 0'
cgroup "$V2_MOUNT" '0::/a\n' '100001 100000\n' '' '' '100001 100000'
cgroup "$V1_MOUNTS" '9:name=systemd:/\n3:cpuset:/\n1:cpu:/limited\n0::/\n' '' '150000\n' '100000\n' '150000 100000'
cgroup "$V1_MOUNTS" '1:cpu:/limited\n' '' '-1\n' '100000\n' '-1 100000'
cgroup "$V1_MOUNTS" '1:cpu:/limited\n' '' '50000\n' '100000\n' '50000 100000'
cgroup "$V1_MOUNTS" '1:cpu:/limited\n' '' '100000\n' '0\n' '100000 0'
cgroup "$V1_JOINED" '12:cpu,cpuacct:/docker/abc\n0::/docker/abc\n' '' '250000\n' '100000\n' '250000 100000'
cgroup "$V1_JOINED" '12:cpu,cpuacct:/docker/abc/inner\n' '' '300000\n' '100000\n'
cgroup "$V1_JOINED" '12:cpu,cpuacct:/elsewhere\n' '' '300000\n' '100000\n'
cgroup '36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n' '0::/\n'
cgroup '24 31 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n40 24 0:40 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n' '0::/x\n1:cpu:/x\n'
cgroup '24 31 0:22 /with\\040blank /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n' '0::/with blank/child\n' '400000 100000\n'
cgroup '24 31 0:22 / /sys/fs/cgroup rw shared:1 shared:2 - cgroup2 none rw\n' '0::/../../etc\n' '200000 100000\n'
cgroup '1 2 3 4 5 6 - \n- - - - - - - -\n' '::\n:\n0:cpu\n'
cgroup '' '' '' '' '' '\xff\xff\xff\xff\xff\xff\xff\x7f\x01\x00\x00\x00\x00\x00\x00\x00'
