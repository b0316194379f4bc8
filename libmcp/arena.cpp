// Block storage for parsed trees: a region sized from the text first, then
// blocks that grow geometrically, all released together with the tree.
#include "libmcp/arena.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "libmcp/oom.hpp"

namespace mcp {
namespace {

constexpr std::size_t header = alignof(std::max_align_t) > sizeof(void *) ? alignof(std::max_align_t) : sizeof(void *);
constexpr std::size_t smallest_block = 4096;
constexpr std::size_t largest_first_region = std::size_t{16} << 20;

// A tree takes one to about five times the bytes of its text: texts shrink
// by their quotes and escapes, but every value is a 48-byte record, so
// documents of many small values (a model list, a streamed chunk) grow. Most
// trees fit the first region, and one large allocation that is freed whole
// is one the allocator reuses; a second block would be freed with it, and
// the allocator then gives the memory back to the system, to be faulted in
// again by the next tree. The pages of the region a tree leaves unused are
// never touched.
constexpr std::size_t growth = 6;

std::size_t first_region(std::size_t text_length) {
    if (text_length >= largest_first_region / growth) return largest_first_region;
    return growth * text_length + 512;
}

} // namespace

Arena::~Arena() {
    while (blocks_) {
        Block *previous = blocks_->previous;
        std::free(blocks_);
        blocks_ = previous;
    }
}

bool Arena::new_block(std::size_t n, std::size_t align) noexcept {
    if (n > SIZE_MAX / 2 - header - align) return false;
    std::size_t size = n + align + header;
    std::size_t grown = reserved_ > smallest_block ? reserved_ : smallest_block;
    if (size < grown) size = grown;
    auto *block = static_cast<Block *>(std::malloc(size));
    if (!block) return false;
    block->previous = blocks_;
    blocks_ = block;
    reserved_ += size;
    cur_ = reinterpret_cast<char *>(block) + header;
    end_ = reinterpret_cast<char *>(block) + size;
    return true;
}

Tree *Tree::create(std::size_t text_length) noexcept {
    std::size_t region = first_region(text_length);
    void *memory = std::malloc(sizeof(Tree) + region);
    if (!memory) out_of_memory();
    char *first = static_cast<char *>(memory) + sizeof(Tree);
    return new (memory) Tree{Arena(first, region), mcp_json{}};
}

Tree *Tree::of(mcp_json *value) noexcept {
    return reinterpret_cast<Tree *>(reinterpret_cast<char *>(value) - offsetof(Tree, root));
}

void Tree::destroy(Tree *tree) noexcept {
    tree->~Tree();
    std::free(tree);
}

} // namespace mcp
