// What the host driver of the user-mode ARM test (xz_arm_user_test.cpp) and
// the ARM program it runs under qemu-arm (arm_user_harness.cpp) send each
// other over the program's standard input and output: little-endian 32-bit
// words, then bytes.
//
// Request:  op, in_size, out_size, placement, out_lead, fill; then in_size
//           bytes of input (op_decode only).
// Answer:   status, in_pos, out_pos, faults, scratch_calls; then, when status
//           is XZ_STREAM_END, the out_pos bytes of output.
#pragma once

#include <stdint.h>

namespace arm_user {

constexpr uint32_t request_words = 6;
constexpr uint32_t answer_words = 5;

enum op : uint32_t {
    op_decode = 1,       // one xz_dec_init, xz_dec_run, xz_dec_end
    op_probe_clz = 2,    // runs an ARMv5 instruction, answers status 0
    op_probe_blx = 3,
};

// Placement bits: where each buffer lies in its pages. A buffer placed
// first starts right behind the no-access page before it (plus out_lead
// bytes for the output); otherwise it ends right at the no-access page
// after it (a scratch block at the next multiple of 8).
constexpr uint32_t input_first = 1u << 0;
constexpr uint32_t output_first = 1u << 1;
constexpr uint32_t scratch_first = 1u << 2;
constexpr uint32_t placement_all = 7;

// Fault bits of the answer.
constexpr uint32_t fault_input_changed = 1u << 0;    // the input differs afterwards
constexpr uint32_t fault_output_outside = 1u << 1;   // written beside the output room
constexpr uint32_t fault_output_tail = 1u << 2;      // written past out_pos on success
constexpr uint32_t fault_scratch_outside = 1u << 3;  // written beside a scratch block
constexpr uint32_t fault_scratch_kept = 1u << 4;     // a block not released, or released twice
constexpr uint32_t fault_scratch_size = 1u << 5;     // a negative size, or more blocks than kept
constexpr uint32_t fault_no_memory = 1u << 6;        // the program could not map a buffer

// status when xz_dec_init returned null.
constexpr uint32_t status_no_decoder = 0xffffffffu;

}  // namespace arm_user
