// The state of one block while a worker thread runs it: one fiber per emulated GPU thread, the
// barrier, the warps' pending collectives and the random order in which runnable fibers go next.
// Private to emulator/device/.
#pragma once

#include <cuda_emulator/device.h>
#include <cuda_emulator/executor.h>

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cuda_emulator::detail {

using boost::context::detail::fcontext_t;

enum class fiber_state : unsigned char { runnable, at_barrier, in_collective, exited };

// One mapping per fiber: a guard page below the usable stack catches overflows.
struct fiber_stack {
    void* mapping = nullptr;
    std::size_t mapping_bytes = 0;
    void* bottom = nullptr;  // lowest usable address
    std::size_t usable_bytes = 0;
    bool abandoned = false;  // left mid-frame by a failed block: sanitizer shadow must be cleared
};

struct emulated_thread {
    fcontext_t context = nullptr;
    fiber_stack* stack = nullptr;
    void* sanitizer_fake_stack = nullptr;
    uint3 index{0, 0, 0};
    unsigned linear = 0;
    unsigned lane = 0;
    unsigned warp = 0;
    fiber_state state = fiber_state::runnable;
    bool started = false;  // has frames on its stack that a failed block must unwind
    // Inputs and output of the collective or barrier the thread waits in.
    std::uint64_t collective_value = 0;
    int collective_operand = 0;
    std::uint64_t collective_result = 0;
    int barrier_predicate = 0;
    int barrier_result = 0;
};

struct pending_collective {
    device::collective_kind kind{};
    unsigned mask = 0;
    int variant = 0;  // shuffle width or match operand bits: must agree between lanes
    unsigned arrived = 0;
};

struct warp_state {
    unsigned gone_lanes = 0;                  // exited, or beyond the end of a partial last warp
    std::vector<pending_collective> pending;  // disjoint masks
};

struct block_state {
    const kernel_launch* launch = nullptr;
    std::uint64_t seed = 0;
    uint3 block_index{0, 0, 0};
    unsigned num_threads = 0;
    unsigned live_threads = 0;
    std::vector<emulated_thread> threads;
    std::vector<warp_state> warps;
    std::vector<unsigned> runnable;
    std::vector<unsigned> barrier_waiters;
    int barrier_count = 0;  // threads at the barrier whose predicate was non-zero
    std::uint64_t random_state = 0;
    bool failed = false;
    bool unwinding = false;  // after a failure: waiting fibers are resumed only to unwind their frames
    std::string failure;
};

// Thrown inside a fiber of a failed block so that its frames unwind (destructors run, nothing
// leaks) up to the fiber's entry, which catches it. Not a std::exception: kernels never catch it.
struct fiber_unwind {};

// The worker's view: the block it runs and the fiber now on the CPU.
struct worker_context {
    block_state block;
    std::vector<fiber_stack> stacks;
    fcontext_t scheduler = nullptr;
    emulated_thread* current = nullptr;
    const void* scheduler_stack_bottom = nullptr;  // for the sanitizer's fiber annotations
    std::size_t scheduler_stack_bytes = 0;
};

worker_context& this_worker();

// The fiber now running; aborts with a message when called outside a kernel.
emulated_thread& current_thread();

// Gives the CPU back to the block's scheduler until something makes this fiber runnable again.
// Throws fiber_unwind when the block failed meanwhile.
void suspend_current();

// Puts the current fiber back among the runnable ones and lets the scheduler pick who goes next.
void yield_current();

// Ends the block with a failure: the calling fiber unwinds (fiber_unwind) and never runs again.
[[noreturn]] void fail_block(const std::string& what);

// Makes a waiting thread runnable again.
void make_runnable(block_state& block, unsigned linear);

// Called when a thread's kernel body returns: updates the barrier and the warp's collectives.
void on_thread_exit(block_state& block, emulated_thread& thread);

// Computes a sparse tensor-core product of one warp (sparse_mma.cpp): `records` holds each lane's
// fragment record, as sparse_mma_sync handed it over, and `variant` the product's kind.
void complete_sparse_mma(int variant, const std::uint64_t (&records)[32]);

// The collectives and barrier waiting when no fiber can run: the text of a deadlock report.
std::string describe_waits(const block_state& block);

std::string describe_collective(device::collective_kind kind, unsigned mask);

// Performs the warp matrix operation that the lanes in `arrived` of `warp` wait in (each lane's
// collective_value points to its device::matrix_request); fails the block when a lane is missing
// or the requests disagree. Called by the lane that completes the collective.
void complete_warp_matrix(block_state& block, unsigned warp, unsigned arrived);

// The name of the nvcuda::wmma function of an operation code (a warp matrix collective's variant).
std::string matrix_operation_name(int operation);

// The name of the function at `address` in the full symbol table (.symtab) of the ELF file loaded
// at `load_base`, or "" when the file has none or no function starts there.
std::string symbol_in_file(const char* path, const void* load_base, const void* address);

}  // namespace cuda_emulator::detail
