// The archive's lookup index, built from the flow table: for each of the
// address, port and protocol sections, the flow ids of every key, keys in
// ascending order and ids ascending within a key (archive/format.h has the
// layout).
#pragma once

#include <string>
#include <vector>

#include "archive/format.h"

namespace flowsieve::archive {

// The whole index, beginning with its header. REQUIRES: flows in id order,
// ids 1, 2, 3, ... (as the builder numbers them).
std::string encode_index(const std::vector<FlowEntry>& flows);

}  // namespace flowsieve::archive
