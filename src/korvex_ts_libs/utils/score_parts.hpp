// What the sources of the score module share: the saved-pipeline file
// operations of Score (score_file.cpp) registered by score.cpp.
#pragma once

#include <kvx/runtime.hpp>

#include <cstdint>

namespace score {

using namespace kvx;

// Largest uncompressed content `load` reads (the class constant _LOAD_LIMIT,
// read at call time): far above any pipeline, far below what a damaged length
// field could make a reader allocate.
constexpr int64_t kLoadLimit = int64_t(4) << 30;

bool save(const Globals &g, handle pipeline_obj, handle file_path, handle verbose);
object load(const Globals &g, handle cls, handle file_path, handle verbose);

extern const char *const kSaveDoc;
extern const char *const kLoadDoc;

}  // namespace score
