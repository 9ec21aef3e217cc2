// The word tokenizer of the alert pipeline: nltk's `word_tokenize` as it runs
// with its default settings, sentence splitting included, without the
// downloadable sentence model. Shared by the alert feature encoder and the
// triage runner.
#pragma once

#include <kvx/runtime.hpp>

namespace kvx::alerts {

// The word tokens of `text`: the text is cut into sentences after ".", "!" or
// "?" followed by white space (the white space dropped), and every sentence is
// tokenised by `word_tokenize(sentence, preserve_line=True)`, which splits off
// its final full stop. "Disk full. Restart now." gives
// ['Disk', 'full', '.', 'Restart', 'now', '.'].
object word_tokens(handle word_tokenize, handle text);

}  // namespace kvx::alerts
