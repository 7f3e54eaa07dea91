/*
 * Keeps two process-wide tables of SPIR-V words, one keyed by MSL text and one by function name
 * plus MSL text, and rewrites a module so that its float results are not contracted. A lookup
 * returns the full word count whatever it copied, so a caller can ask for the size first and for
 * the words second. One mutex guards both tables. The rewrite works on the caller's own vector and
 * takes no lock.
 */
#include "platform/mtl_spirv.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::mutex s_mu;

std::unordered_map<std::string, std::vector<uint32_t>>& registry() {
    // Allocated once and never deleted, so a lookup made while the process exits still finds a
    // live map.
    static auto* s_registry = new std::unordered_map<std::string, std::vector<uint32_t>>();
    return *s_registry;
}

std::unordered_map<std::string, std::vector<uint32_t>>& functions() {
    static auto* s_functions = new std::unordered_map<std::string, std::vector<uint32_t>>();
    return *s_functions;
}

// The zero byte keeps name and source apart: without it name ab with source c and name a with
// source bc would share the key abc.
std::string function_key(const char* msl, const char* name) { return std::string(name) + '\0' + msl; }

}  // namespace

void mtl_spirv_record(const char* msl, const uint32_t* words, size_t count) {
    if (!msl || (!words && count)) return;
    std::lock_guard<std::mutex> lk(s_mu);
    registry()[msl].assign(words, words + count);
}

size_t mtl_spirv_lookup(const char* msl, uint32_t* out, size_t capacity) {
    if (!msl) return 0;
    std::lock_guard<std::mutex> lk(s_mu);
    auto it = registry().find(msl);
    if (it == registry().end()) return 0;
    const std::vector<uint32_t>& w = it->second;
    // Copies at most capacity words but reports them all: with 100 words recorded and a capacity
    // of 10, ten are copied and 100 is returned.
    if (out) std::copy_n(w.begin(), std::min(capacity, w.size()), out);
    return w.size();
}

size_t mtl_spirv_count(void) {
    std::lock_guard<std::mutex> lk(s_mu);
    return registry().size();
}

void mtl_spirv_record_function(const char* msl, const char* name, const uint32_t* words, size_t count) {
    if (!msl || !name || (!words && count)) return;
    std::lock_guard<std::mutex> lk(s_mu);
    functions()[function_key(msl, name)].assign(words, words + count);
}

size_t mtl_spirv_lookup_function(const char* msl, const char* name, uint32_t* out, size_t capacity) {
    if (!msl || !name) return 0;
    std::lock_guard<std::mutex> lk(s_mu);
    auto it = functions().find(function_key(msl, name));
    if (it == functions().end()) return 0;
    const std::vector<uint32_t>& w = it->second;
    if (out) std::copy_n(w.begin(), std::min(capacity, w.size()), out);
    return w.size();
}

namespace {

constexpr uint32_t k_spirv_magic = 0x07230203u;
constexpr uint32_t k_op_decorate = 71;
constexpr uint32_t k_no_contraction = 42;

// Float arithmetic whose result id is the instruction's third word.
bool float_arithmetic(uint32_t op) {
    switch (op) {
        case 127:  // OpFNegate
        case 129:  // OpFAdd
        case 131:  // OpFSub
        case 133:  // OpFMul
        case 136:  // OpFDiv
        case 140:  // OpFRem
        case 141:  // OpFMod
        case 142:  // OpVectorTimesScalar
        case 143:  // OpMatrixTimesScalar
        case 144:  // OpVectorTimesMatrix
        case 145:  // OpMatrixTimesVector
        case 146:  // OpMatrixTimesMatrix
        case 147:  // OpOuterProduct
        case 148:  // OpDot
            return true;
        default: return false;
    }
}

// Instructions that may stand before or among the annotations: the new
// decorations go in front of the first instruction that is none of them.
bool before_types(uint32_t op) {
    switch (op) {
        case 2: case 3: case 4: case 5: case 6: case 7:       // debug: source, names, strings
        case 10: case 11: case 14: case 15: case 16:          // extension, imports, model, entry, mode
        case 17: case 71: case 72: case 73: case 74: case 75:  // capability, decorations
        case 330: case 331: case 332: case 5632: case 5633:
            return true;
        default: return false;
    }
}

}  // namespace

// A bad header, an instruction of length zero or past the end, or no place to insert returns 0.
// The words are changed only after the whole stream was walked, so a failure leaves them as they
// were.
size_t mtl_spirv_no_contraction(std::vector<uint32_t>* words) {
    std::vector<uint32_t>& w = *words;
    if (w.size() < 5 || w[0] != k_spirv_magic) return 0;
    size_t insert_at = 0;
    std::vector<uint32_t> targets;
    std::vector<uint32_t> done;
    for (size_t i = 5; i < w.size();) {
        // The high half is the length in words, the low half the opcode: 0x00030047 is three words
        // of opcode 71.
        const uint32_t count = w[i] >> 16, op = w[i] & 0xFFFF;
        if (count == 0 || i + count > w.size()) return 0;
        if (!insert_at && !before_types(op)) insert_at = i;
        if (op == k_op_decorate && count >= 3 && w[i + 2] == k_no_contraction) done.push_back(w[i + 1]);
        if (float_arithmetic(op) && count >= 3) targets.push_back(w[i + 2]);
        i += count;
    }
    if (!insert_at) return 0;
    // Sorted because binary_search below needs it.
    std::sort(done.begin(), done.end());
    std::vector<uint32_t> add;
    for (uint32_t id : targets)
        if (!std::binary_search(done.begin(), done.end(), id)) add.insert(add.end(), {(3u << 16) | k_op_decorate, id, k_no_contraction});
    w.insert(w.begin() + (ptrdiff_t)insert_at, add.begin(), add.end());
    return add.size() / 3;
}
