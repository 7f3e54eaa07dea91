#include "platform/mtl_spirv.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::mutex s_mu;

std::unordered_map<std::string, std::vector<uint32_t>>& registry() {
    static auto* s_registry = new std::unordered_map<std::string, std::vector<uint32_t>>();
    return *s_registry;
}

std::unordered_map<std::string, std::vector<uint32_t>>& functions() {
    static auto* s_functions = new std::unordered_map<std::string, std::vector<uint32_t>>();
    return *s_functions;
}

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
