// Kelp's per-node checkpoints and prediction deviations.
//
// A checkpoint directory holds one file per node, a torch serialisation of
// {"state_dict": ..., "hidden_state": ...}, named "model_{}.pickle" with the
// node label's text form ("model_sensor_3.pickle", "model_0.pickle") when that
// text is a safe file-name part: letters, digits, "_", "-" and "." (not
// leading), at most 200 characters. Any other label, and labels of one node
// list that share their text (3 and "3"), are written as "~" + the type name
// + "~" + the percent-encoded text ("model_~str~a%2Fb.pickle",
// "model_~int~3.pickle"), an over-long part by its SHA-256, so labels never
// reach outside the directory and two labels never share a file. Loading looks
// for the name saving gives and then for the other form.
//
// Saving writes every file under a temporary name inside the directory, then
// renames them all into place: a failure leaves the directory as it was (and
// removes it when this call created it). Files are read back as weights only,
// onto the estimator's device.
#include "kelp_parts.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace kvx;
using namespace nb::literals;

namespace kelp {

namespace {

bool plain_label(std::string_view s) {
    if (s.empty() || s.size() > 200 || s.front() == '.') return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The label's text as "model_{}.pickle" formats it.
std::string label_text(handle name) { return to_str(nb::str("{}").attr("format")(name)); }

std::string escaped_name(handle name) {
    std::string kind = to_str(builtin("type")(name).attr("__name__"));
    std::string quoted =
        to_str(import("urllib.parse").attr("quote")(builtin("str")(name), "safe"_a = ""));
    std::string part = "~" + kind + "~" + quoted;
    if (part.size() > 200)
        part = "~sha256~" + to_str(import("hashlib")
                                       .attr("sha256")(nb::str(part.c_str()).attr("encode")())
                                       .attr("hexdigest")());
    return "model_" + part + ".pickle";
}

struct Checkpoint {
    object name;
    std::string file;       // the name saving gives
    std::string fallback;   // the other form, looked for when loading; empty when none
};

// The file of every label of the node list, in list order.
std::vector<Checkpoint> checkpoints(handle names) {
    std::vector<Checkpoint> out;
    std::unordered_map<std::string, int> uses;
    for (handle name : names) {
        std::string text = label_text(name);
        out.push_back({nb::borrow(name), text, ""});
        if (plain_label(text)) ++uses[text];
    }
    for (Checkpoint &c : out) {
        std::string text = c.file;
        std::string escaped = escaped_name(c.name);
        if (!plain_label(text)) {
            c.file = escaped;
        } else if (uses[text] > 1) {
            c.file = escaped;
            c.fallback = "model_" + text + ".pickle";
        } else {
            c.file = "model_" + text + ".pickle";
            c.fallback = escaped;
        }
    }
    return out;
}

}  // namespace

void save_models(const Globals &g, handle self, handle trained_model_dir) {
    object os = g["os"];
    object path = os.attr("path");
    object torch = lazy(g, "torch");
    object states = self.attr("model_state_dict_dict"), hidden = self.attr("hidden_state_dict");

    // Everything to write, gathered before the disk is touched.
    std::vector<std::pair<object, object>> files;
    for (const Checkpoint &c : checkpoints(self.attr("nodename_list"))) {
        nb::dict model_data;
        model_data["state_dict"] = item(states, c.name);
        model_data["hidden_state"] = item(hidden, c.name);
        files.emplace_back(path.attr("join")(trained_model_dir, nb::str(c.file.c_str())),
                           model_data);
    }

    bool created = !truthy(path.attr("exists")(trained_model_dir));
    if (created) {
        os.attr("makedirs")(trained_model_dir);
    } else if (!truthy(path.attr("isdir")(trained_model_dir))) {
        object code = import("errno").attr("ENOTDIR");
        PyErr_SetObject(PyExc_NotADirectoryError,
                        nb::make_tuple(code, os.attr("strerror")(code), trained_model_dir).ptr());
        throw nb::python_error();
    }
    std::vector<object> written;
    try {
        for (auto &[file, model_data] : files) {
            written.push_back(temporary_beside(file));
            torch.attr("save")(model_data, written.back());
        }
        for (size_t k = 0; k < files.size(); ++k) os.attr("replace")(written[k], files[k].first);
    } catch (...) {
        for (handle tmp : written) remove_quietly(tmp);
        if (created) {
            try {
                os.attr("rmdir")(trained_model_dir);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
        throw;
    }
}

void load_models(const Globals &g, handle self, handle trained_model_dir) {
    object os = g["os"];
    object path = os.attr("path");
    object torch = lazy(g, "torch");
    object KelpNet = lazy(g, "KelpNet");
    object device = nb::none();
    nb::dict models, hidden;
    for (const Checkpoint &c : checkpoints(self.attr("nodename_list"))) {
        object file = path.attr("join")(trained_model_dir, nb::str(c.file.c_str()));
        if (!c.fallback.empty() && !truthy(path.attr("exists")(file))) {
            object other = path.attr("join")(trained_model_dir, nb::str(c.fallback.c_str()));
            if (truthy(path.attr("exists")(other))) file = other;
        }
        if (device.is_none()) device = self.attr("device");
        object net = KelpNet(self.attr("n_inp_channels"), self.attr("n_out_channels"),
                             self.attr("dim_iid_stats"), self.attr("dim_rec_stats"),
                             self.attr("dim_rec_stats_feedback"), self.attr("dim_final_stats"),
                             self.attr("A"), device);
        object model_data =
            torch.attr("load")(file, "map_location"_a = device, "weights_only"_a = true);
        net.attr("load_state_dict")(item(model_data, "state_dict"));
        net.attr("to")(device);
        net.attr("eval")();
        models[c.name] = net;
        hidden[c.name] = item(model_data, "hidden_state");
    }
    set_attr(self, "model_dict", models);
    set_attr(self, "hidden_state_dict", hidden);
}

object compute_prediction_deviations(const Globals &g, handle self, handle test_data,
                                     handle concurrent_lists, handle hidden_state) {
    object np = g["np"];
    object names = self.attr("nodename_list");
    nb::dict position;
    int64_t k = 0;
    for (handle name : names) position[name] = py_int(k++);
    int64_t F = to_int64(self.attr("n_out_channels"));
    bool from_model = eq(hidden_state, nb::str("model"));
    bool from_zero = !from_model && eq(hidden_state, nb::str("zero"));

    nb::list result;
    object torch = lazy(g, "torch");
    object x = torch.attr("as_tensor")(test_data, "dtype"_a = torch.attr("float64"));
    int64_t T = to_int64(item(x.attr("shape"), 0));
    if (T < 2) return result;
    object host = x.attr("cpu")().attr("numpy")();
    object previous = torch.attr("is_grad_enabled")();
    torch.attr("set_grad_enabled")(false);
    try {
        for (int64_t t = 0; t + 1 < T; ++t) {
            object step = concurrent_lists.is_none() ? names : item(concurrent_lists, t);
            nb::list deviations;
            for (handle name : step) {
                int64_t p = to_int64(item(position, name));
                object observed = item(item(host, t + 1), nb::slice(py_int(p * F),
                                                                    py_int(p * F + F), nb::none()));
                object net = item(self.attr("model_dict"), name);
                object stored = item(self.attr("hidden_state_dict"), name);
                if (from_model) set_attr(net, "u_t_prev", stored.attr("clone")());
                if (from_zero) set_attr(net, "u_t_prev", torch.attr("zeros_like")(stored));
                net.attr("eval")();
                object at = net.attr("lin_xr2phi").attr("weight").attr("device");
                object predicted = net.attr("forward")(item(x, t).attr("to")(at))
                                       .attr("detach")()
                                       .attr("cpu")()
                                       .attr("numpy")()
                                       .attr("flatten")();
                deviations.append(np.attr("linalg").attr("norm")(observed - predicted));
            }
            result.append(np.attr("mean")(deviations));
        }
    } catch (...) {
        torch.attr("set_grad_enabled")(previous);
        throw;
    }
    torch.attr("set_grad_enabled")(previous);
    return result;
}

}  // namespace kelp
