#!/usr/bin/env bash
# Checks a build's kernel resource report: every supported architecture was compiled, every kernel
# on each of them, no kernel or device function spills registers to local memory, and ptxas gave no
# advisory. Prints a per-architecture summary.
#   usage: check_resources.sh [report]   (default: build/cuda/resource-report.txt)
set -euo pipefail

report=${1:-build/cuda/resource-report.txt}
required_archs="sm_75 sm_80 sm_86 sm_89 sm_90 sm_100 sm_120"

if [[ ! -s "$report" ]]; then
    echo "check_resources: no resource report at $report (build the cuda preset first)" >&2
    exit 1
fi

awk -v required="$required_archs" '
/^#/ || $1 == "arch" { next }
$1 == "advisory" {
    print "ADVISORY: " substr($0, 10)
    ++advisories
    next
}
{
    arch = $1
    ++lines[arch]
    if ($8 == "kernel") {
        ++kernels[arch]
        kernel = $0; for (field = 1; field <= 8; ++field) sub(/^ *[^ ]+ +/, "", kernel)
        ++archs_of_kernel[kernel]
        if ($2 + 0 > max_registers[arch]) max_registers[arch] = $2 + 0
    }
    if ($3 + 0 > 0 || $4 + 0 > 0) {
        name = $0; for (field = 1; field <= 9; ++field) sub(/^ *[^ ]+ +/, "", name)
        printf "SPILL: %s %s: %s bytes stored, %s bytes loaded (%s)\n", arch, name, $3, $4, $9
        ++spills
    }
}
END {
    count = split(required, archs, " ")
    for (i = 1; i <= count; ++i) {
        arch = archs[i]
        if (kernels[arch] == 0) {
            printf "MISSING: no kernel compiled for %s\n", arch
            ++missing
        } else {
            printf "%-7s %5d kernels, at most %d registers\n", arch, kernels[arch], max_registers[arch]
        }
    }
    # With a whole architecture missing, every kernel would be listed; that line says enough.
    for (kernel in archs_of_kernel) {
        if (missing == 0 && archs_of_kernel[kernel] != count) {
            printf "INCOMPLETE: %s compiled for %d of %d architectures\n", kernel, archs_of_kernel[kernel], count
            ++incomplete
        }
    }
    for (arch in lines) {
        if (index(" " required " ", " " arch " ") == 0) printf "note: unexpected architecture %s\n", arch
    }
    if (missing > 0 || spills > 0 || incomplete > 0 || advisories > 0) {
        printf "check_resources: %d architecture(s) missing, %d spilling function(s), %d kernel(s) not on every architecture, %d ptxas advisory line(s)\n",
               missing, spills, incomplete, advisories
        exit 1
    }
    print "check_resources: all architectures present, no spills, no ptxas advisories"
}' "$report"
