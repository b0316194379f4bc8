// The storage of one parsed JSON tree: its records, texts and element lists
// are carved out of a few large blocks, so reading a document costs a handful
// of allocations and freeing it through its root releases all at once.
#pragma once

#include <cstddef>

#include "libmcp.h"
#include "libmcp/oom.hpp"

namespace mcp {

class Arena {
  public:
    // first/first_size: a region the arena uses first and never frees (the
    // tail of the allocation that holds the tree's header).
    Arena(char *first, std::size_t first_size) noexcept
        : cur_(first), end_(first + first_size), reserved_(first_size) {}
    ~Arena();
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    // n bytes aligned to align (a power of two up to alignof(max_align_t)),
    // or NULL when memory is exhausted.
    void *try_alloc(std::size_t n, std::size_t align) noexcept {
        std::size_t pad = (align - reinterpret_cast<std::size_t>(cur_) % align) % align;
        if (n + pad <= static_cast<std::size_t>(end_ - cur_)) {
            void *p = cur_ + pad;
            cur_ += pad + n;
            return p;
        }
        return from_new_block(n, align);
    }
    // The same, ending the process with libmcp's message when memory runs out.
    void *alloc(std::size_t n, std::size_t align) noexcept {
        void *p = try_alloc(n, align);
        if (!p) out_of_memory();
        return p;
    }

    // For a text whose length is known only once it is written: the free
    // bytes where the next allocation begins, and their count. The text is
    // written there and then kept with take.
    char *spare(std::size_t &room) const noexcept {
        room = static_cast<std::size_t>(end_ - cur_);
        return cur_;
    }
    // At least n free bytes where the next allocation begins (a new block
    // when the current one lacks them), or NULL when memory is exhausted.
    char *reserve(std::size_t n) noexcept {
        if (n > static_cast<std::size_t>(end_ - cur_) && !new_block(n, 1)) return nullptr;
        return cur_;
    }
    // Keeps the first n bytes written at spare or reserve.
    void take(std::size_t n) noexcept { cur_ += n; }

  private:
    struct Block {
        Block *previous;
    };
    void *from_new_block(std::size_t n, std::size_t align) noexcept {
        return new_block(n, align) ? try_alloc(n, align) : nullptr;
    }
    // Makes a block with room for n bytes aligned to align the current one.
    bool new_block(std::size_t n, std::size_t align) noexcept;

    char *cur_;
    char *end_;
    Block *blocks_ = nullptr; // newest first
    std::size_t reserved_;       // bytes so far, so that blocks grow geometrically
};

// A parsed tree: the arena holding everything below the root, and the root
// record that mcp_parse hands out and mcp_json_free takes back.
struct Tree {
    Arena arena;
    mcp_json root;

    // A tree for a text of text_length bytes; its first region is sized
    // from that length. Ends the process when memory runs out.
    static Tree *create(std::size_t text_length) noexcept;
    // The tree whose root is value.
    static Tree *of(mcp_json *value) noexcept;
    static void destroy(Tree *tree) noexcept;
};

} // namespace mcp
