#include "word_tokens.hpp"

namespace kvx::alerts {

object word_tokens(handle word_tokenize, handle text) {
    // The re module keeps the compiled pattern in its own cache.
    object sentences = import("re").attr("split")(R"((?<=[.!?])\s+)", text);
    nb::list out;
    for (handle sentence : sentences)
        for (handle token : word_tokenize(sentence, nb::arg("preserve_line") = true))
            out.append(token);
    return out;
}

}  // namespace kvx::alerts
