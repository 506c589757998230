// The launcher's own parts: the command line it gives each worker and how
// it reads a worker's end into the run's result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hestrovane {

/// The worker command line for one index: "core " and the index in plain digits.
std::string WorkerCommandLine(int32_t index);

/// What Run returns when a worker could not do its work, as it is the exit
/// status: a run that loaded fewer cores than it was asked to must not look
/// like one that was ended from outside after doing its job. It lies below
/// 128, so accounting that keeps seven bits of a status shows it unchanged,
/// and it is none of 1 (usage), 2 (shell misuse) or 124-127 (timeout and the
/// shell's own), nor any other status the tool gives.
inline constexpr int32_t kWorkerFailedResult = 3;

/// Whether a worker's wait status shows an end of its own making. A worker's
/// busy loop never returns, so a worker that ended by itself either exited (a
/// refusal of its index, which the launcher never asks for), aborted after
/// its failure report (most often because the kernel refused it its CPU), or
/// was killed by a signal that its own action or its own limits raise: a
/// fault of its code (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP), a system
/// call that a filter forbids (SIGSYS), or a CPU-time or file-size limit
/// (SIGXCPU, SIGXFSZ). Any other signal came from outside, which is how a
/// run is meant to end.
bool EndedByOwnFailure(int wait_status);

/// Whether a worker killed by SIGKILL reached the CPU-time hard limit it
/// inherited (`cpu_hard_limit` seconds): where the soft limit equals the
/// hard one (`ulimit -t`, `prlimit --cpu=N`, systemd's LimitCPU=), the
/// kernel sends SIGKILL rather than SIGXCPU, and the end is the worker's
/// own limit all the same.
bool KilledAtCpuHardLimit(int wait_status, double cpu_seconds,
                          std::optional<double> cpu_hard_limit);

}  // namespace hestrovane
