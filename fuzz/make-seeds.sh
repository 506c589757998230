#!/usr/bin/env bash
# Writes the seed corpora under fuzz/corpus/. The files are kept in the
# repository; run this again after changing the list below.
#
# Front end: one byte for the locale, one for the processor count, then the
# arguments separated by NUL bytes (see frontend_fuzzer.cpp for both lists).
# Control groups: the sections of cgroup_fuzzer.cpp separated by NUL bytes.
set -euo pipefail
cd "$(dirname "$0")"
rm -rf corpus/frontend corpus/cgroup
mkdir -p corpus/frontend corpus/cgroup

n=0
# seed LOCALE-BYTE COUNT-BYTE [ARGUMENT...]; bytes in printf's \ooo or \xHH form.
seed() {
  local locale=$1 count=$2
  shift 2
  local file
  file=$(printf 'corpus/frontend/seed-%03d' "$n")
  n=$((n + 1))
  {
    printf '%b' "$locale$count"
    local first=1
    for arg in "$@"; do
      [ $first -eq 1 ] || printf '\0'
      first=0
      printf '%b' "$arg"
    done
  } >"$file"
}

# Locale bytes (in LC_ALL; add 16 for LC_MESSAGES, 32 or 48 for LANG):
# \x00 none, \x01 tr_TR, \x02 az, \x03 de_DE, \x04 fa_IR, \x05 ar_EG,
# \x06 he_IL, \x07 en_US, \x08 sv_SE, \x09 ps_AF, \x0a ckb_IQ, \x0b az_Latn_AZ,
# \x0c C, \x0d POSIX, \x0e C.UTF-8, \x0f tr.
# Count bytes: \x00 1, \x03 4, \x06 8, \x0f 2147483647.
R='\x00' C8='\x06'
seed $R $C8
seed $R $C8 help
seed $R $C8 cor
seed $R $C8 corez
seed $R $C8 'core 3'
seed $R $C8 CORE 3
seed $R $C8 Core 3
seed $R $C8 core
seed $R $C8 core 1 2
seed $R $C8 count
seed $R $C8 count 1 2
seed $R $C8 core 7
seed $R $C8 core 8
seed $R $C8 core -1
seed $R $C8 core x
seed $R $C8 core +3
seed $R $C8 core 003
seed $R $C8 core ' 3 '
seed $R $C8 core '\t3\n'
seed $R $C8 core 99999999999
seed $R $C8 count -99999999999
seed $R $C8 core 2147483647
seed $R $C8 count -2147483648
seed $R $C8 count 2147483648
seed $R $C8 cores
seed $R $C8 cores 1 x 3 99 -1
seed $R $C8 cores 2 2
seed $R $C8 cores X
seed $R $C8 CoReS '' ' ' 7 '\xff' 'caf\xc3\xa9'
seed $R $C8 count all
seed $R $C8 count ALL
seed $R $C8 count All
seed $R $C8 count 'a\x01ll'
seed $R $C8 count '\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x8c'
seed $R $C8 count ' all'
seed $R $C8 count 8
seed $R $C8 count 9
seed $R $C8 count +010
seed $R $C8 count 0
seed $R $C8 count -0
seed $R $C8 count -1
seed $R $C8 count abc
seed $R $C8 count 1.5
seed $R $C8 count 1,000
seed $R $C8 count 0x10
seed $R $C8 count '\xd9\xa3'
seed $R $C8 count '+ 3'
seed $R $C8 '\xc3' 3
seed $R '\x00' core 0
seed $R '\x03' core 3
seed $R '\x03' core 4
seed $R '\x0f' count 2147483647
seed '\x01' $C8 CORE 3
seed '\x01' $C8 COUNT ALL
seed '\x01' $C8 '\xc4\xb0' 1
seed '\x01' $C8 count '\xc4\xb0LL'
seed '\x02' $C8 CORES 1 2
seed '\x03' $C8 count 9
seed '\x04' $C8 core '\xe2\x80\x8e+3'
seed '\x04' $C8 count '\xe2\x80\x8e\xe2\x88\x925'
seed '\x04' $C8 count +3
seed '\x04' $C8 count -3
seed '\x05' $C8 core '\xd8\x9c+5'
seed '\x05' $C8 count '\xd8\x9c-5'
seed '\x06' $C8 cores +3 -3 '\xe2\x80\x8e+3' '\xe2\x80\x8e-0'
seed '\x07' $C8 count 12
seed '\x08' $C8 count '\xe2\x88\x921'
seed '\x08' $C8 count -1
seed '\x08' $C8 cores +1 '\xe2\x88\x920' -0
seed '\x09' $C8 core '\xe2\x80\x8e+\xe2\x80\x8e2'
seed '\x0a' $C8 core '\xe2\x80\x8f-0'
seed '\x1c' $C8 count ALL
seed '\x31' $C8 CORE 3
seed '\x28' $C8 cores '\xe2\x88\x923' 4
seed '\x1f' $C8 COUNT '\xc4\xb0'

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
