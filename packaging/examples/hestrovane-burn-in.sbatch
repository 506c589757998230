#!/bin/sh
#SBATCH --job-name=hestrovane-burn-in
#SBATCH --nodes=1
#SBATCH --exclusive
#SBATCH --time=15
#SBATCH --output=hestrovane-burn-in-%N-%j.out
# Loads every CPU of one whole node for the time given as the script's
# argument (10m unless told: 90s, 10m, 1h). hestrovane-run ends the load
# itself, and its status is the job's: 0 when every CPU was loaded to the
# end, 3 when one was not (its FAULT lines in the output say which and why).
# --time is only a bound, should the run stall: keep it above the duration.
exec hestrovane-run --for "${1:-10m}" count all
