/* The floor's processor count: the CPUs of the affinity mask, lowered to the CPU limit of the
 * process's own control group, read with a handful of system calls and no allocation. */
#pragma once

/* Aborts when the affinity mask cannot be read. */
long ProcessorCount(void);
