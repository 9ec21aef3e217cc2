// What the sources of corpus_loaders share: the event record and the keyed
// container live in corpus_loaders.cpp, the corpus files and the loaders in
// corpus_loaders_files.cpp.
#pragma once

#include <kvx/runtime.hpp>

namespace corpus {

// Define the five loaders and write_corpus in the module; `dataset` is the
// Dataset class, `data` the Data class.
void define_loaders(kvx::handle module, const kvx::Globals &g, kvx::object dataset,
                    kvx::object data);

}  // namespace corpus
