// What the sources of the alert_similarity_index module share.
#pragma once

#include <kvx/runtime.hpp>

#include <chrono>
#include <initializer_list>
#include <string>

namespace asi {

using namespace kvx;

// "text" % (values...)
object fmt(const char *text, std::initializer_list<object> values);
// Print one line made of "text" % (values...).
void say(const char *text, std::initializer_list<object> values = {});
// AssertionError (always checked: the checks guard the index against bad input).
void require(bool cond);
// filter_alerts of the feature-extraction runner, bound on first use.
object filter_alerts(const Globals &g);
// The index's verbose flag.
bool verbose(handle self);

// Progress of the cache-builder program's long work, as lines on stderr
// ("alert_similarity_index: ..."): one line as each partition starts and one
// as it is embedded, with the rows so far and the time since the start. Only
// the program installs one (for the thread that runs it, while it builds), so
// an index built by a library caller writes nothing on stderr.
class BuildProgress {
public:
    explicit BuildProgress(const Globals &g);
    ~BuildProgress();
    BuildProgress(const BuildProgress &) = delete;
    BuildProgress &operator=(const BuildProgress &) = delete;

    // The one installed on this thread, or nullptr.
    static BuildProgress *active();
    void line(const std::string &text) const;
    // "elapsed 1.2 s"
    std::string elapsed() const;

private:
    const Globals &g_;
    BuildProgress *outer_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Database build
object init_database(const Globals &g, handle self, handle staggered_filters);
object filter_stack_embed_alerts(const Globals &g, handle self, handle staggered_filters,
                                 handle alerts);

// Cache file
void dump_emb_db(const Globals &g, handle self, handle outfn);
void load_emb_db(const Globals &g, handle self, handle cachefn);
object json_default(handle value);

// Window location and the searches
object find_window_from_scratch(const Globals &g, handle self, handle timearray,
                                handle end_time, handle win_len_secs, handle win_len_tol);
object search(const Globals &g, handle self, handle time_of_interest, handle window_len,
              handle which_alert_to_drop, handle topk, handle subsample_search,
              handle adapt_window_len, handle alert_hit_list);
object search_drop_each(const Globals &g, handle self, handle time_of_interest,
                        handle window_len, handle subsample_search, handle adapt_window_len,
                        handle alert_hit_list);

// The cache-builder program
int64_t run_main(const Globals &g, handle argv);

}  // namespace asi
