#!/usr/bin/env bash
# SASS instruction counts of a kernel's loops, by class, from the cuda build's libvemto.so: the
# evidence for speed without a GPU (instructions per tap against the issue rate of a real device).
#
#   usage: sass_report.sh [-l library] <architecture> <kernel>
#          sass_report.sh [-l library] -a <architecture|all> <kernels>
#     architecture  sm_75, sm_80, sm_86, sm_89, sm_90, sm_100 or sm_120
#     kernel        the demangled name, or a part of it that names one kernel, for example
#                   'das_alg2_kernel<float, float, 32, 4, 2, 64, false>'
#     -l library    default build/cuda/libvemto.so beside this script's repository
#     -a            every kernel whose name contains <kernels>, one line each, on one or all seven
#                   architectures: instructions, calls of subroutines and strong (uncached,
#                   system- or device-scope) loads; exits 1 when any kernel has a call or such a load
#
# It lists every loop of the kernel (a backward branch and its target), innermost last, then the
# instructions of the innermost loop by opcode and by class, and those of the loop around it
# without the innermost one, each with the instructions its calls execute (the called routine up
# to its return), and their loads and stores by full opcode. cuobjdump comes from the toolkit, from
# PATH, or else from the nvidia-cuda-cuobjdump and nvidia-cuda-nvdisasm packages on PyPI, installed
# (once) into ~/.cache/vemto-sass-tools.
set -euo pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
library="$script_dir/../build/cuda/libvemto.so"
summary=false
while [[ $# -gt 0 ]]; do
    case "$1" in
        -l) library=$2; shift 2 ;;
        -a) summary=true; shift ;;
        *) break ;;
    esac
done
if [[ $# -ne 2 ]]; then
    sed -n '5,15p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
arch=$1
kernel=$2
[[ -f "$library" ]] || { echo "sass_report: no library at $library (build the cuda preset first)" >&2; exit 1; }

# ---- cuobjdump (and the nvdisasm it runs) ----------------------------------------------------
tools_dir="$HOME/.cache/vemto-sass-tools"
for candidate in "${CUDA_HOME:-/usr/local/cuda}/bin" "$tools_dir/nvidia/cu13/bin"; do
    [[ -x "$candidate/cuobjdump" && -x "$candidate/nvdisasm" ]] && PATH="$candidate:$PATH"
done
if ! command -v cuobjdump >/dev/null 2>&1 || ! command -v nvdisasm >/dev/null 2>&1; then
    echo "sass_report: installing cuobjdump and nvdisasm from PyPI into $tools_dir" >&2
    python3 -m pip install --quiet --upgrade --target "$tools_dir" nvidia-cuda-cuobjdump nvidia-cuda-nvdisasm >&2
    PATH="$tools_dir/nvidia/cu13/bin:$PATH"
fi
demangle=cat
for tool in cu++filt c++filt; do
    if command -v "$tool" >/dev/null 2>&1; then
        demangle=$tool
        break
    fi
done

# awk functions shared by both reports. SASS leaves a loop with CALL.REL.NOINC to the code after
# it, which never returns; only a CALL whose target reaches a RET before any EXIT calls a
# subroutine. calls_subroutine needs opcode[], index_of[address], call_target[] and n filled.
awk_common='
    function hex(text,    i, value) {
        value = 0
        text = tolower(text)
        sub(/^0x/, "", text)
        for (i = 1; i <= length(text); i++) value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
        return value
    }
    function calls_subroutine(k,    j) {
        if (!(k in call_target) || !(call_target[k] in index_of)) return 0
        for (j = index_of[call_target[k]]; j <= n; j++) {
            if (opcode[j] == "RET") return 1
            if (opcode[j] == "EXIT") return 0
        }
        return 0
    }
'

# Every instruction of a cuobjdump listing as "<mangled function> TAB <address> TAB <instruction>",
# the address in decimal, the predicate and the trailing ";" dropped: the one reading of the
# listing that both reports use.
instructions_of() {
    awk "$awk_common"'
        /Function : / { name = $3; next }
        name != "" && /^[[:space:]]*\/\*[0-9a-f]+\*\// {
            line = $0
            sub(/^[[:space:]]*\/\*/, "", line)
            address = hex(substr(line, 1, index(line, "*") - 1))
            sub(/^[0-9a-f]+\*\/[[:space:]]*/, "", line)
            sub(/[[:space:]]*;.*/, "", line)
            sub(/^@!?U?P[0-9T]+[[:space:]]+/, "", line)
            printf "%s\t%d\t%s\n", name, address, line
        }' "$1"
}

sass=$(mktemp)
trap 'rm -f "$sass" "$sass.kernel"' EXIT

# ---- -a: one line per matching kernel --------------------------------------------------------
if $summary; then
    archs=$arch
    [[ "$arch" == all ]] && archs="sm_75 sm_80 sm_86 sm_89 sm_90 sm_100 sm_120"
    offenders=0
    kernels_seen=0
    printf '%-7s %12s %6s %13s  %s\n' arch instructions calls strong-loads kernel
    for one_arch in $archs; do
        cuobjdump -sass -arch "$one_arch" "$library" >"$sass"
        # Per function: instructions (NOP left out), calls of subroutines, and loads whose opcode
        # carries .STRONG; names demangled in one pass.
        instructions_of "$sass" | awk -F'\t' "$awk_common"'
            function flush(   k, calls) {
                if (name == "") return
                calls = 0
                for (k = 1; k <= n; k++) if (opcode[k] == "CALL" && calls_subroutine(k)) calls++
                printf "%s\t%d\t%d\t%d\n", name, instructions, calls, strong
            }
            $1 != name {
                flush(); name = $1; instructions = 0; strong = 0; n = 0
                delete opcode; delete index_of; delete call_target
            }
            {
                split($3, words, " ")
                op = words[1]; sub(/\..*/, "", op)
                n++; opcode[n] = op; index_of[$2] = n
                if (op == "CALL" && words[length(words)] ~ /^0x/) call_target[n] = hex(words[length(words)])
                if (op != "NOP") instructions++
                if (op ~ /^LD/ && words[1] ~ /\.STRONG\./) strong++
            }
            END { flush() }' >"$sass.kernel"
        while IFS=$'\t' read -r name _ instructions calls strong; do
            [[ "$name" == *"$kernel"* ]] || continue
            kernels_seen=$((kernels_seen + 1))
            printf '%-7s %12d %6d %13d  %s\n' "$one_arch" "$instructions" "$calls" "$strong" "$name"
            if [[ $calls -ne 0 || $strong -ne 0 ]]; then offenders=$((offenders + 1)); fi
        done < <(paste <(cut -f1 "$sass.kernel" | $demangle) "$sass.kernel")
    done
    if [[ $kernels_seen -eq 0 ]]; then
        echo "sass_report: no kernel whose name contains: $kernel" >&2
        exit 1
    fi
    echo "$kernels_seen kernel(s), $offenders with a call or a strong load"
    [[ $offenders -eq 0 ]]
    exit
fi

# ---- the kernel's SASS -----------------------------------------------------------------------
cuobjdump -sass -arch "$arch" "$library" >"$sass"

# Function headers look like "Function : <mangled name>"; pick the one whose demangled name
# contains the requested text.
mapfile -t matches < <(grep -o 'Function : [^ ]*' "$sass" | sed 's/Function : //' | sort -u |
    while read -r mangled; do
        name=$(printf '%s\n' "$mangled" | $demangle)
        [[ "$name" == *"$kernel"* ]] && printf '%s\t%s\n' "$mangled" "$name"
    done)
if [[ ${#matches[@]} -eq 0 ]]; then
    echo "sass_report: no kernel for $arch whose name contains: $kernel" >&2
    exit 1
fi
if [[ ${#matches[@]} -gt 1 ]]; then
    echo "sass_report: ${#matches[@]} kernels match; be more precise:" >&2
    printf '%s\n' "${matches[@]}" | cut -f2 >&2
    exit 1
fi
mangled=${matches[0]%%$'\t'*}
echo "kernel:       ${matches[0]#*$'\t'}"
echo "architecture: $arch"

# The kernel's instructions as "<address> <instruction>", one per line.
instructions_of "$sass" | awk -F'\t' -v name="$mangled" '$1 == name { print $2, $3 }' >"$sass.kernel"

awk "$awk_common"'
    function class_of(op) {
        if (op ~ /^(LDG|LD|LDL|LDS|LDSM|LDC|LDCU|ULDC|STG|ST|STL|STS|ATOM|ATOMS|RED|LDGSTS)$/) return "memory"
        if (op ~ /^(SHFL|VOTE|VOTEU|MATCH|REDUX)$/) return "warp"
        if (op ~ /^(FFMA|FADD|FMUL|FMNMX|FSEL|FSETP|FSET|MUFU|FCHK|FRND|FSWZADD|DADD|DMUL|DFMA|DSETP)$/) return "float"
        if (op ~ /^(HFMA2|HADD2|HMUL2|HMNMX2|HSETP2|HSET2)$/) return "half"
        if (op ~ /^(F2F|F2I|I2F|I2FP|F2FP|F2IP)$/) return "conversion"
        if (op ~ /^(BRA|BRX|JMP|EXIT|RET|CALL|BSSY|BSYNC|WARPSYNC|BAR|NOP|YIELD|BMOV|BREAK|KILL)$/) return "control"
        return "integer"
    }
    # The instructions a subroutine call executes: the routine from its target up to its first
    # return, with the subroutines it calls in turn. Straight through, so a branch inside a routine
    # counts both ways.
    function add_routine(target, depth,    k, added) {
        if (depth > 8) return 0
        added = 0
        for (k = index_of[target]; k <= n; k++) {
            if (opcode[k] == "NOP") continue
            by_op[opcode[k]]++; by_class[class_of(opcode[k])]++; count_full(k); added++
            if (opcode[k] == "CALL" && calls_subroutine(k)) { calls++; added += add_routine(call_target[k], depth + 1) }
            if (opcode[k] == "RET") break
        }
        return added
    }
    # Loads and stores by their full opcode, so that a strong or uncached access shows.
    function count_full(k) {
        if (class_of(opcode[k]) == "memory") by_access[full[k]]++
    }
    {
        address[NR] = $1
        index_of[$1] = NR
        op = $2
        sub(/\..*/, "", op)
        opcode[NR] = op
        full[NR] = $2
        if (op == "CALL" && $NF ~ /^0x/) call_target[NR] = hex($NF)
        if (op == "BRA" || op == "BRA.U") {
            target = $NF
            if (target ~ /^0x/) {
                t = hex(target)
                if (t < $1) { loops++; loop_start[loops] = t; loop_end[loops] = $1 }
            }
        }
        n = NR
    }
    END {
        if (loops == 0) { print "no loop in this kernel"; exit }
        # Innermost: the loop that contains no other loop; outer: the smallest loop around it.
        inner = 0
        for (i = 1; i <= loops; i++) {
            contains = 0
            for (j = 1; j <= loops; j++)
                if (j != i && loop_start[j] >= loop_start[i] && loop_end[j] <= loop_end[i] &&
                    !(loop_start[j] == loop_start[i] && loop_end[j] == loop_end[i])) contains = 1
            if (!contains && (inner == 0 || loop_end[i] - loop_start[i] < loop_end[inner] - loop_start[inner])) inner = i
        }
        outer = 0
        for (i = 1; i <= loops; i++) {
            if (i == inner) continue
            if (loop_start[i] <= loop_start[inner] && loop_end[i] >= loop_end[inner] &&
                (outer == 0 || loop_end[i] - loop_start[i] < loop_end[outer] - loop_start[outer])) outer = i
        }
        printf "loops (backward branches):\n"
        for (i = 1; i <= loops; i++) {
            count = 0
            for (k = 1; k <= n; k++) if (address[k] >= loop_start[i] && address[k] <= loop_end[i]) count++
            printf "  0x%04x-0x%04x  %4d instructions%s\n", loop_start[i], loop_end[i], count,
                   (i == inner ? "  <- innermost" : (i == outer ? "  <- around the innermost" : ""))
        }
        for (part = 1; part <= 2; part++) {
            if (part == 2 && outer == 0) break
            delete by_op; delete by_class; delete by_access; total = 0; calls = 0; called = 0
            for (k = 1; k <= n; k++) {
                in_inner = address[k] >= loop_start[inner] && address[k] <= loop_end[inner]
                in_outer = outer && address[k] >= loop_start[outer] && address[k] <= loop_end[outer]
                if ((part == 1 && in_inner) || (part == 2 && in_outer && !in_inner)) {
                    if (opcode[k] == "NOP") continue
                    by_op[opcode[k]]++; by_class[class_of(opcode[k])]++; count_full(k); total++
                    if (opcode[k] == "CALL" && calls_subroutine(k)) { calls++; called += add_routine(call_target[k], 1) }
                }
            }
            if (part == 1) printf "innermost loop: %d instructions", total
            else printf "loop around it, without the innermost: %d instructions", total
            if (calls > 0) printf " + %d executed in %d calls = %d", called, calls, total + called
            printf " (NOP left out)\n"
            printf "  by class:"
            for (c in by_class) printf "  %s %d", c, by_class[c]
            printf "\n  by opcode:"
            for (o in by_op) printf "  %s %d", o, by_op[o]
            printf "\n  loads and stores:"
            for (o in by_access) printf "  %s %d", o, by_access[o]
            printf "\n"
        }
    }' "$sass.kernel"
