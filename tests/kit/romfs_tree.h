// Game-image trees for the image writer (romfs_pack.h), for the tests of the
// firmware libraries' layer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/hle/fs/romfs_pack.h"

namespace romfs_tree {

inline romfs_node file(const std::string& name, const std::string& data) {
    romfs_node n;
    n.name = name;
    n.data = data;
    return n;
}

inline romfs_node dir(const std::string& name, std::vector<romfs_node> children) {
    romfs_node n;
    n.name = name;
    n.is_dir = true;
    n.children = std::move(children);
    return n;
}

}  // namespace romfs_tree
