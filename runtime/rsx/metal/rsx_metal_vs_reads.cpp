// Which 16-byte slots of the vertex constant block (binding 0) a vertex
// function's SPIR-V can read. A constant block is copied into the frame's
// staging space for each change of the constants; copying only the slots
// the bound function reads leaves every value it sees as it was. Anything
// the walk cannot pin to a slot (a dynamic index, a pointer handed on, an
// unknown layout) counts as reading the whole block.
#include <unordered_map>
#include <vector>

#include "runtime/rsx/metal/rsx_metal_engine_internal.h"

namespace {

enum : uint32_t {
    OP_ENTRY_POINT = 15,
    OP_NAME = 5,
    OP_MEMBER_NAME = 6,
    OP_TYPE_INT = 21,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_VECTOR = 23,
    OP_TYPE_MATRIX = 24,
    OP_TYPE_ARRAY = 28,
    OP_TYPE_STRUCT = 30,
    OP_TYPE_POINTER = 32,
    OP_CONSTANT = 43,
    OP_VARIABLE = 59,
    OP_ACCESS_CHAIN = 65,
    OP_IN_BOUNDS_ACCESS_CHAIN = 66,
    OP_DECORATE = 71,
    OP_MEMBER_DECORATE = 72,
    DEC_ARRAY_STRIDE = 6,
    DEC_MATRIX_STRIDE = 7,
    DEC_BINDING = 33,
    DEC_DESCRIPTOR_SET = 34,
    DEC_OFFSET = 35,
    SC_UNIFORM = 2,
};

struct module_facts {
    std::unordered_map<uint32_t, uint32_t> binding, set, array_stride, constant;
    std::unordered_map<uint64_t, uint32_t> member_offset;  // struct id << 32 | member
    std::unordered_map<uint32_t, std::vector<uint32_t>> type;  // id: its declaring words after the id
    std::unordered_map<uint32_t, uint32_t> type_op, pointee;
};

// The bytes a value of type `id` spans in the block; 0 when not known.
uint32_t size_of(const module_facts& m, uint32_t id, int depth = 0) {
    if (depth > 8) return 0;
    const auto op = m.type_op.find(id);
    if (op == m.type_op.end()) return 0;
    const std::vector<uint32_t>& w = m.type.at(id);
    switch (op->second) {
    case OP_TYPE_INT:
    case OP_TYPE_FLOAT: return !w.empty() && w[0] % 8 == 0 ? w[0] / 8 : 0;
    case OP_TYPE_VECTOR: return w.size() >= 2 ? size_of(m, w[0], depth + 1) * w[1] : 0;
    case OP_TYPE_MATRIX: return w.size() >= 2 ? 16 * w[1] : 0;  // columns of 16 bytes, as the block lays them
    case OP_TYPE_ARRAY: {
        const auto s = m.array_stride.find(id);
        const auto n = w.size() >= 2 ? m.constant.find(w[1]) : m.constant.end();
        return s != m.array_stride.end() && n != m.constant.end() ? s->second * n->second : 0;
    }
    default: return 0;
    }
}

void mark(eng_vs_reads* r, uint64_t first, uint64_t end) {
    if (end <= first) return;
    if ((end - 1) / 16 >= ENG_VS_READ_SLOTS) {
        r->all = 1;
        return;
    }
    for (uint64_t s = first / 16; s <= (end - 1) / 16; s++) r->slots[s / 64] |= 1ull << (s % 64);
}

// One access chain from the block: the bytes its first one or two indices
// select, or the whole block.
void read_chain(const module_facts& m, uint32_t block_type, const uint32_t* idx, uint32_t n, eng_vs_reads* r) {
    const auto member = n ? m.constant.find(idx[0]) : m.constant.end();
    const auto off = member != m.constant.end() ? m.member_offset.find((uint64_t)block_type << 32 | member->second)
                                                : m.member_offset.end();
    const auto members = m.type.find(block_type);
    if (off == m.member_offset.end() || members == m.type.end() || member->second >= members->second.size()) {
        r->all = 1;
        return;
    }
    const uint32_t member_type = members->second[member->second];
    const auto op = m.type_op.find(member_type);
    if (op != m.type_op.end() && op->second == OP_TYPE_ARRAY && n >= 2) {
        const auto stride = m.array_stride.find(member_type);
        const auto at = m.constant.find(idx[1]);
        if (stride == m.array_stride.end() || at == m.constant.end()) {
            r->all = 1;
            return;
        }
        const uint64_t first = off->second + (uint64_t)at->second * stride->second;
        mark(r, first, first + stride->second);
        return;
    }
    const uint32_t bytes = size_of(m, member_type);
    if (!bytes) {
        r->all = 1;
        return;
    }
    mark(r, off->second, (uint64_t)off->second + bytes);
}

}  // namespace

eng_vs_reads eng_vs_reads_of_spirv(const uint32_t* words, size_t count) {
    eng_vs_reads r{};
    if (!words || count < 5 || words[0] != 0x07230203u) {
        r.all = 1;
        return r;
    }
    module_facts m;
    std::vector<std::pair<uint32_t, uint32_t>> uniforms;  // variable, its pointer type
    // First the declarations and decorations.
    for (size_t i = 5; i < count;) {
        const uint32_t op = words[i] & 0xFFFF, wc = words[i] >> 16;
        if (wc == 0 || i + wc > count) {
            r.all = 1;
            return r;
        }
        const uint32_t* w = words + i + 1;
        const uint32_t n = wc - 1;
        if (op == OP_DECORATE && n >= 3) {
            if (w[1] == DEC_BINDING) m.binding[w[0]] = w[2];
            else if (w[1] == DEC_DESCRIPTOR_SET) m.set[w[0]] = w[2];
            else if (w[1] == DEC_ARRAY_STRIDE) m.array_stride[w[0]] = w[2];
        } else if (op == OP_MEMBER_DECORATE && n >= 4 && w[2] == DEC_OFFSET) {
            m.member_offset[(uint64_t)w[0] << 32 | w[1]] = w[3];
        } else if ((op == OP_TYPE_INT || op == OP_TYPE_FLOAT || op == OP_TYPE_VECTOR || op == OP_TYPE_MATRIX ||
                    op == OP_TYPE_ARRAY || op == OP_TYPE_STRUCT) &&
                   n >= 1) {
            m.type_op[w[0]] = op;
            m.type[w[0]].assign(w + 1, w + n);
        } else if (op == OP_TYPE_POINTER && n >= 3) {
            m.pointee[w[0]] = w[2];
        } else if (op == OP_CONSTANT && n >= 3) {
            m.constant[w[1]] = w[2];
        } else if (op == OP_VARIABLE && n >= 3 && w[2] == SC_UNIFORM) {
            uniforms.emplace_back(w[1], w[0]);
        }
        i += wc;
    }
    uint32_t block = 0, block_type = 0;
    for (const auto& [var, ptr] : uniforms) {
        const auto b = m.binding.find(var);
        const auto s = m.set.find(var);
        if (b == m.binding.end() || b->second != 0 || (s != m.set.end() && s->second != 0)) continue;
        if (block) {  // two blocks claim the binding: no telling which is read
            r.all = 1;
            return r;
        }
        block = var;
        const auto t = m.pointee.find(ptr);
        block_type = t != m.pointee.end() ? t->second : 0;
    }
    if (!block) return r;  // the function reads no vertex constants
    const auto bt = m.type_op.find(block_type);
    if (bt == m.type_op.end() || bt->second != OP_TYPE_STRUCT) {
        r.all = 1;
        return r;
    }
    // Then every use of the block.
    for (size_t i = 5; i < count && !r.all;) {
        const uint32_t op = words[i] & 0xFFFF, wc = words[i] >> 16;
        const uint32_t* w = words + i + 1;
        const uint32_t n = wc - 1;
        i += wc;
        if (op == OP_DECORATE || op == OP_MEMBER_DECORATE || op == OP_NAME || op == OP_MEMBER_NAME ||
            op == OP_ENTRY_POINT || (op == OP_VARIABLE && n >= 2 && w[1] == block))
            continue;
        if ((op == OP_ACCESS_CHAIN || op == OP_IN_BOUNDS_ACCESS_CHAIN) && n >= 3 && w[2] == block) {
            read_chain(m, block_type, w + 3, n - 3, &r);
            continue;
        }
        // Any other mention (a load of the whole block, a pointer handed to a
        // function) reads what it likes.
        for (uint32_t k = 0; k < n; k++)
            if (w[k] == block) r.all = 1;
    }
    return r;
}
