#!/usr/bin/env bash
# SASS instruction counts of a kernel's loops, by class, from the cuda build's libvemto.so: the
# evidence for speed without a GPU (instructions per tap against the issue rate of a real device).
#
#   usage: sass_report.sh [-l library] <architecture> <kernel>
#     architecture  sm_75, sm_80, sm_86, sm_89, sm_90, sm_100 or sm_120
#     kernel        the demangled name, or a part of it that names one kernel, for example
#                   'das_alg2_kernel<float, float, 32, 4, 2, 64, false>'
#     -l library    default build/cuda/libvemto.so beside this script's repository
#
# It lists every loop of the kernel (a backward branch and its target), innermost last, then the
# instructions of the innermost loop by opcode and by class, and those of the loop around it
# without the innermost one. cuobjdump comes from the toolkit, from PATH, or else from the
# nvidia-cuda-cuobjdump and nvidia-cuda-nvdisasm packages on PyPI, installed (once) into
# ~/.cache/vemto-sass-tools.
set -euo pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
library="$script_dir/../build/cuda/libvemto.so"
if [[ "${1:-}" == "-l" ]]; then
    library=$2
    shift 2
fi
if [[ $# -ne 2 ]]; then
    sed -n '5,11p' "$0" | sed 's/^# \{0,1\}//' >&2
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

# ---- the kernel's SASS -----------------------------------------------------------------------
sass=$(mktemp)
trap 'rm -f "$sass" "$sass.kernel"' EXIT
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

# Instructions as "<address> <opcode...>", one per line, predicates dropped.
awk -v name="$mangled" '
    function hex(text,    i, value) {
        value = 0
        text = tolower(text)
        sub(/^0x/, "", text)
        for (i = 1; i <= length(text); i++) value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
        return value
    }
    /Function : / { inside = ($3 == name); next }
    inside && /^[[:space:]]*\/\*[0-9a-f]+\*\// {
        line = $0
        sub(/^[[:space:]]*\/\*/, "", line)
        address = substr(line, 1, index(line, "*") - 1)
        sub(/^[0-9a-f]+\*\/[[:space:]]*/, "", line)
        sub(/[[:space:]]*;.*/, "", line)
        sub(/^@!?U?P[0-9T]+[[:space:]]+/, "", line)
        print hex(address), line
    }' "$sass" >"$sass.kernel"

awk '
    function hex(text,    i, value) {
        value = 0
        text = tolower(text)
        sub(/^0x/, "", text)
        for (i = 1; i <= length(text); i++) value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
        return value
    }
    function class_of(op) {
        if (op ~ /^(LDG|LD|LDL|LDS|LDSM|LDC|LDCU|ULDC|STG|ST|STL|STS|ATOM|ATOMS|RED|LDGSTS)$/) return "memory"
        if (op ~ /^(SHFL|VOTE|VOTEU|MATCH|REDUX)$/) return "warp"
        if (op ~ /^(FFMA|FADD|FMUL|FMNMX|FSEL|FSETP|FSET|MUFU|FCHK|FRND|FSWZADD|DADD|DMUL|DFMA|DSETP)$/) return "float"
        if (op ~ /^(HFMA2|HADD2|HMUL2|HMNMX2|HSETP2|HSET2)$/) return "half"
        if (op ~ /^(F2F|F2I|I2F|I2FP|F2FP|F2IP)$/) return "conversion"
        if (op ~ /^(BRA|BRX|JMP|EXIT|RET|CALL|BSSY|BSYNC|WARPSYNC|BAR|NOP|YIELD|BMOV|BREAK|KILL)$/) return "control"
        return "integer"
    }
    {
        address[NR] = $1
        op = $2
        sub(/\..*/, "", op)
        opcode[NR] = op
        full[NR] = $2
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
            delete by_op; delete by_class; total = 0
            for (k = 1; k <= n; k++) {
                in_inner = address[k] >= loop_start[inner] && address[k] <= loop_end[inner]
                in_outer = outer && address[k] >= loop_start[outer] && address[k] <= loop_end[outer]
                if ((part == 1 && in_inner) || (part == 2 && in_outer && !in_inner)) {
                    if (opcode[k] == "NOP") continue
                    by_op[opcode[k]]++; by_class[class_of(opcode[k])]++; total++
                }
            }
            if (part == 1) printf "innermost loop: %d instructions (NOP left out)\n", total
            else printf "loop around it, without the innermost: %d instructions (NOP left out)\n", total
            printf "  by class:"
            for (c in by_class) printf "  %s %d", c, by_class[c]
            printf "\n  by opcode:"
            for (o in by_op) printf "  %s %d", o, by_op[o]
            printf "\n"
        }
    }' "$sass.kernel"
