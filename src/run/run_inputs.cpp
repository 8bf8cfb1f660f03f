#include "run/run_inputs.h"

#include <algorithm>

namespace kelsor {
namespace {

bool before(const host::FileId& a, const host::FileId& b) {
  return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

}  // namespace

void RunInputs::add(const std::string& native_path) { paths_.push_back(native_path); }

void RunInputs::add(const host::FileId& id) { ids_.push_back(id); }

bool RunInputs::holds(const host::FileId& id) {
  // Only a run that finds something at an output's name pays for the looks:
  // one per input, once.
  if (!looked_up_) {
    looked_up_ = true;
    for (const std::string& path : paths_) {
      if (const auto found = host::identity_of(path)) ids_.push_back(*found);
    }
    std::sort(ids_.begin(), ids_.end(), before);
    paths_ = {};
  }
  return std::binary_search(ids_.begin(), ids_.end(), id, before);
}

}  // namespace kelsor
