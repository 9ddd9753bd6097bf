// Test helpers: exact-size aligned buffers, a fixed-seed generator, a tree
// serializer for generated trees and the read-only walk whose record two
// implementations must agree on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fdt_ops.h"

// A heap block of exactly `size` bytes at an 8-byte aligned address (plus
// `shift`), so that the address sanitizer sees any access past its end.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(size_t size, uint8_t fill = 0, size_t shift = 0);
    Buffer(const std::vector<uint8_t> &bytes, size_t shift = 0);
    uint8_t *data() { return base_.get() + shift_; }
    const uint8_t *data() const { return base_.get() + shift_; }
    size_t size() const { return size_; }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data(), data() + size_); }

private:
    struct Free {
        void operator()(uint8_t *p) const;
    };
    std::unique_ptr<uint8_t, Free> base_;
    size_t size_ = 0;
    size_t shift_ = 0;
};

// splitmix64: the same sequence on every host.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }
    bool chance(uint32_t percent) { return below(100) < percent; }

private:
    uint64_t state_;
};

struct TreeNode {
    std::string name;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> props;
    std::vector<TreeNode> children;
};

// Block order and spacing of a serialized tree.
struct TreeLayout {
    uint32_t version = 17;
    // 0: reservations, structure, strings (libfdt's order); 1: reservations,
    // strings, structure; 2: structure, strings, reservations.
    int order = 0;
    uint32_t gap = 0;  // free bytes between blocks
    uint32_t tail = 0; // free bytes behind the last block
    uint32_t boot_cpuid = 0;
    bool share_names = true; // one string per distinct property name
};

std::vector<uint8_t> serialize_tree(const TreeNode &root,
                                    const std::vector<std::pair<uint64_t, uint64_t>> &reservations,
                                    const TreeLayout &layout);
TreeNode random_tree(Rng &rng, int depth);
std::vector<std::pair<uint64_t, uint64_t>> random_reservations(Rng &rng);

// Big-endian header field i (0 = magic ... 9 = size_dt_struct).
uint32_t header_field(const uint8_t *tree, int i);
void set_header_field(uint8_t *tree, int i, uint32_t value);

// Everything the read-only functions report about a tree: walks of tags,
// nodes and properties, lookups by name and path, strings and
// reservations. Pointers are recorded as offsets from the tree's start.
std::vector<std::string> trace_read_only(const FdtOps &ops, const uint8_t *tree);

// Property and node names used by generated trees and edits.
extern const char *const property_names[];
extern const size_t property_name_count;
extern const char *const node_names[];
extern const size_t node_name_count;
