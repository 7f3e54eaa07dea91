// The title's data tables, built from the row files under title/data/.
#include "title/title_data.h"

namespace telvoro {
namespace {

// Each row file holds initialiser rows only; a leading sentinel keeps an
// empty file a valid array, and the counts leave it out.
const StoreGuardRow k_guards[] = {
    {0, 0, {}},
#include "title/data/store_guards.inc"
};
const PlaceholderDigestRow k_placeholders[] = {
    {~0u, 0},
#include "title/data/placeholder_digests.inc"
};
const VanillaDigestRow k_vanilla[] = {
    {"", ~0u, 0},
#include "title/data/vanilla_digests.inc"
};

const TitleData k_built = {k_guards + 1,       sizeof k_guards / sizeof k_guards[0] - 1,
                           k_placeholders + 1, sizeof k_placeholders / sizeof k_placeholders[0] - 1,
                           k_vanilla + 1,      sizeof k_vanilla / sizeof k_vanilla[0] - 1};

const TitleData* s_data = &k_built;

}  // namespace

const TitleData& title_data(void) { return *s_data; }

void title_data_use(const TitleData* data) { s_data = data ? data : &k_built; }

const StoreGuardRow* title_guard(uint32_t ea, uint32_t len) {
    const TitleData& d = title_data();
    for (size_t i = 0; i < d.guard_count; i++)
        if (d.guards[i].ea == ea && d.guards[i].len == len) return &d.guards[i];
    return nullptr;
}

}  // namespace telvoro
