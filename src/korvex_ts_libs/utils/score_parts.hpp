// What the sources of the score module share: the saved-pipeline file
// operations of Score (score_file.cpp) registered by score.cpp.
#pragma once

#include <kvx/runtime.hpp>

namespace score {

using namespace kvx;

bool save(const Globals &g, handle pipeline_obj, handle file_path, handle verbose);
object load(const Globals &g, handle file_path, handle verbose);

extern const char *const kSaveDoc;
extern const char *const kLoadDoc;

}  // namespace score
