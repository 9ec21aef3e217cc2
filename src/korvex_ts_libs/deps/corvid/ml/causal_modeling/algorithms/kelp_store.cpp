// Kelp's per-node checkpoints and prediction deviations.
//
// A checkpoint directory holds one file per node, a torch serialisation of
// {"state_dict": ..., "hidden_state": ...}. A node label that is text made only
// of letters, digits, "_", "-" and "." (not leading) is its own file-name part
// ("model_sensor_3.pickle"); any other label is written as "~" + its type name
// + "~" + its percent-encoded text ("model_~int~3.pickle",
// "model_~str~a%2Fb.pickle"), and an over-long part by its SHA-256, so labels
// never reach outside the directory and two labels never share a file.
// Files are read back as weights only, onto the estimator's device.
#include "kelp_parts.hpp"

#include <string_view>

using namespace kvx;
using namespace nb::literals;

namespace kelp {

namespace {

bool plain_label(std::string_view s) {
    if (s.empty() || s.front() == '.') return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string checkpoint_name(handle name) {
    if (is_str(name)) {
        std::string text = to_str(name);
        if (plain_label(text)) return "model_" + text + ".pickle";
    }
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

object checkpoint_path(const Globals &g, handle dir, handle name) {
    return g["os"].attr("path").attr("join")(dir, nb::str(checkpoint_name(name).c_str()));
}

}  // namespace

void save_models(const Globals &g, handle self, handle trained_model_dir) {
    object os = g["os"];
    object path = os.attr("path");
    object torch = lazy(g, "torch");
    object states = self.attr("model_state_dict_dict"), hidden = self.attr("hidden_state_dict");

    // Everything to write, gathered before the disk is touched.
    std::vector<std::pair<object, object>> files;
    for (handle name : self.attr("nodename_list")) {
        nb::dict model_data;
        model_data["state_dict"] = item(states, name);
        model_data["hidden_state"] = item(hidden, name);
        files.emplace_back(nb::str(checkpoint_name(name).c_str()), model_data);
    }

    object target = path.attr("abspath")(trained_model_dir);
    bool exists = truthy(path.attr("exists")(target));
    if (exists && !truthy(path.attr("isdir")(target))) {
        object errno_ = import("errno");
        object code = errno_.attr("ENOTDIR");
        PyErr_SetObject(PyExc_NotADirectoryError,
                        nb::make_tuple(code, os.attr("strerror")(code), trained_model_dir).ptr());
        throw nb::python_error();
    }
    object parent = path.attr("dirname")(target);
    os.attr("makedirs")(parent, "exist_ok"_a = true);
    object tmp = import("tempfile").attr("mkdtemp")("prefix"_a = ".kelp-checkpoints-",
                                                    "dir"_a = parent);
    try {
        for (auto &[file, model_data] : files)
            torch.attr("save")(model_data, path.attr("join")(tmp, file));
        if (!exists) {
            os.attr("rename")(tmp, target);
            return;
        }
        for (auto &[file, model_data] : files)
            os.attr("replace")(path.attr("join")(tmp, file), path.attr("join")(target, file));
        os.attr("rmdir")(tmp);
    } catch (...) {
        import("shutil").attr("rmtree")(tmp, "ignore_errors"_a = true);
        throw;
    }
}

void load_models(const Globals &g, handle self, handle trained_model_dir) {
    object torch = lazy(g, "torch");
    object KelpNet = lazy(g, "KelpNet");
    object device = nb::none();
    nb::dict models, hidden;
    for (handle name : self.attr("nodename_list")) {
        object file = checkpoint_path(g, trained_model_dir, name);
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
        models[name] = net;
        hidden[name] = item(model_data, "hidden_state");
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
