#!/usr/bin/env bash
# Compiler launcher for nvcc (CMAKE_CUDA_COMPILER_LAUNCHER): runs the compile command unchanged and
# keeps what ptxas says about each kernel (--resource-usage) in <object>.resource beside the object,
# one tab-separated line per function and architecture:
#   arch  registers  spill_store_bytes  spill_load_bytes  shared_bytes  stack_bytes  barriers  kind  source  mangled_name
# Those lines are taken out of the compiler's messages so that the build log keeps only warnings and
# errors; tools/resource_report.sh gathers the .resource files into the build's resource report.
# ptxas advisories (a deprecated instruction form that a newer architecture lowers to slower code)
# stay in the build log and also go to <object>.advisories, one line each:
#   arch  source  advice
# for the report, where tools/check_resources.sh counts them as defects.
# The compile's wall time goes to <object>.compile_ms, for the report's list of the slowest sources.
set -uo pipefail

object=""
source_file=""
previous=""
for argument in "$@"; do
    case "$previous" in
        -o) object="$argument" ;;
        -c) source_file="$argument" ;;
    esac
    previous="$argument"
done

messages=$(mktemp)
trap 'rm -f "$messages"' EXIT

start_ns=$(date +%s%N)
"$@" 2>"$messages"
status=$?
elapsed_ms=$((($(date +%s%N) - start_ns) / 1000000))

# Everything but the resource lines goes back to stderr, as the compiler wrote it.
grep -v -E '^ptxas info +:|^ +[0-9]+ bytes stack frame, ' "$messages" >&2

if [[ -z "$object" ]]; then
    exit "$status"
fi
if [[ $status -ne 0 ]]; then
    rm -f "$object.resource" "$object.advisories" "$object.compile_ms"
    exit "$status"
fi
printf '%s\t%s\n' "$elapsed_ms" "$source_file" >"$object.compile_ms"

# ptxas runs once per architecture and prints, for each entry function, its name and architecture,
# then "Function properties" (stack, spills) and a "Used" line (registers, barriers, shared memory).
# Non-entry functions (noinline device functions) have properties but no "Used" line; they belong
# to the architecture of the ptxas run they appear in.
awk -v source="$source_file" '
function flush_pending(   i) {
    for (i = 1; i <= pending_count; ++i)
        printf "%s\t-\t%s\t%s\t-\t%s\t-\tfunction\t%s\t%s\n", run_arch, pending_store[i], pending_load[i],
               pending_stack[i], source, pending_name[i]
    pending_count = 0
}
function emit_entry() {
    if (entry_name == "") return
    printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\tkernel\t%s\t%s\n", run_arch, registers, spill_store, spill_load,
           shared, stack, barriers, source, entry_name
    entry_name = ""
}
/^ptxas info +: [0-9]+ bytes gmem/ {
    emit_entry(); if (run_arch != "") flush_pending(); run_arch = ""; next
}
/^ptxas info +: Compiling entry function / {
    emit_entry()
    line = $0
    sub(/^ptxas info +: Compiling entry function \047/, "", line)
    entry_name = line; sub(/\047 for \047.*$/, "", entry_name)
    arch = line; sub(/^.*\047 for \047/, "", arch); sub(/\047.*$/, "", arch)
    run_arch = arch
    registers = 0; spill_store = 0; spill_load = 0; shared = 0; stack = 0; barriers = 0
    properties_for = ""
    next
}
/^ptxas info +: Function properties for / {
    properties_for = $0
    sub(/^ptxas info +: Function properties for /, "", properties_for)
    next
}
/^ +[0-9]+ bytes stack frame, / {
    frame = $1 + 0; store = $5 + 0; load = $9 + 0
    if (entry_name != "" && properties_for == entry_name) {
        stack = frame; spill_store = store; spill_load = load
    } else {
        ++pending_count
        pending_name[pending_count] = properties_for
        pending_stack[pending_count] = frame
        pending_store[pending_count] = store
        pending_load[pending_count] = load
    }
    next
}
/^ptxas info +: Used [0-9]+ registers/ {
    if (match($0, /Used [0-9]+ registers/)) { s = substr($0, RSTART, RLENGTH); split(s, f, " "); registers = f[2] }
    if (match($0, /used [0-9]+ barriers/)) { s = substr($0, RSTART, RLENGTH); split(s, f, " "); barriers = f[2] }
    if (match($0, /[0-9]+ bytes smem/)) { s = substr($0, RSTART, RLENGTH); split(s, f, " "); shared = f[1] }
    if (match($0, /[0-9]+ bytes cumulative stack size/)) {
        s = substr($0, RSTART, RLENGTH); split(s, f, " "); stack = f[1]
    }
    emit_entry()
    next
}
END { emit_entry(); if (run_arch != "") flush_pending() }
' "$messages" >"$object.resource.tmp" && mv -f "$object.resource.tmp" "$object.resource"

# "ptxas <file>.compute_NN.ptx, line L; info    : Advisory: <advice>": the architecture from the
# file name; one line per distinct advice and architecture.
awk -v source="$source_file" '
/info *: Advisory: / {
    arch = "-"
    if (match($0, /compute_[0-9]+/)) arch = "sm_" substr($0, RSTART + 8, RLENGTH - 8)
    advice = $0; sub(/^.*info *: Advisory: */, "", advice)
    printf "%s\t%s\t%s\n", arch, source, advice
}' "$messages" | sort -u >"$object.advisories.tmp" && mv -f "$object.advisories.tmp" "$object.advisories"

exit "$status"
