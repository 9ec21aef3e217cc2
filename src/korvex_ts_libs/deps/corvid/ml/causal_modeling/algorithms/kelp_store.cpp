// Kelp's per-node checkpoints and prediction deviations.
//
// A checkpoint directory holds one file per node, a torch serialisation of
// {"state_dict": ..., "hidden_state": ...}, named "model_{}.pickle" with the
// node label's text form ("model_sensor_3.pickle", "model_0.pickle",
// "model_a b.pickle") whenever that name is one file name: the text holds no
// "/" and no NUL, and the name fits the file system's 255 bytes. Any other
// label, and labels of one node list that share their text (3 and "3"), are
// written as "~" + the percent-encoded type name + "~" + the percent-encoded
// text ("model_~str~a%2Fb.pickle", "model_~int~3.pickle"), an over-long part by
// its SHA-256, so a label never reaches outside the directory and two labels
// never share a file. Loading looks for the name saving gives and then for the
// other form, so stores holding either form load.
//
// Saving writes every file under a temporary name inside the directory, then
// renames them all into place: a failure leaves the directory as it was (and
// removes it when this call created it). Files are read back as weights only,
// onto the estimator's device.
#include "kelp_parts.hpp"

#include <vector>

using namespace kvx;
using namespace nb::literals;

namespace kelp {

namespace {

constexpr Py_ssize_t kNameMax = 255;  // bytes of one file name

// Whether `file`, made from the label's text, is one file name of the directory.
bool one_file_name(const Globals &g, handle text, handle file) {
    for (const char *c : {"/", "\0"})
        if (PySequence_Contains(text.ptr(), nb::str(c, 1).ptr()) != 0) return false;
    try {
        return length(g["os"].attr("fsencode")(file)) <= kNameMax;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeError)) throw;  // not encodable as a file name
        return false;
    }
}

object escaped_name(handle name) {
    object quote = import("urllib.parse").attr("quote");
    object kind = quote(builtin("type")(name).attr("__name__"), "safe"_a = "");
    object text = quote(builtin("str")(name), "safe"_a = "");
    object part = nb::str("~{}~{}").attr("format")(kind, text);
    if (length(part) > 200)
        part = nb::str("~sha256~{}").attr("format")(
            import("hashlib").attr("sha256")(part.attr("encode")()).attr("hexdigest")());
    return nb::str("model_{}.pickle").attr("format")(part);
}

struct Checkpoint {
    object name;
    object file;                 // the name saving gives
    std::vector<object> others;  // further names loading looks for, in order
};

// The file of every label of the node list, in list order. Two different labels
// (type and text) that would still share a file are refused before any file is
// touched.
std::vector<Checkpoint> checkpoints(const Globals &g, handle names) {
    nb::list labels = nb::list(names);
    nb::dict kinds_of_text;  // text -> {(type, text)}
    for (handle name : labels) {
        object text = nb::str("{}").attr("format")(name);
        object key = nb::make_tuple(builtin("type")(name), text);
        if (!truthy(kinds_of_text.attr("__contains__")(text))) kinds_of_text[text] = nb::set();
        item(kinds_of_text, text).attr("add")(key);
    }
    std::vector<Checkpoint> out;
    nb::dict claimed;  // file -> (label, key)
    for (handle name : labels) {
        object text = nb::str("{}").attr("format")(name);
        object key = nb::make_tuple(builtin("type")(name), text);
        object plain = nb::str("model_{}.pickle").attr("format")(text);
        object escaped = escaped_name(name);
        bool valid = one_file_name(g, text, plain);
        Checkpoint c{nb::borrow(name), escaped, {}};
        if (valid && length(item(kinds_of_text, text)) == 1) {
            c.file = plain;
            c.others.push_back(escaped);
        } else if (valid) {
            c.others.push_back(plain);
        }
        if (truthy(claimed.attr("__contains__")(c.file))) {
            object first = item(claimed, c.file);
            if (!eq(item(first, 1), key))
                raise_message(g, ValueError(), "KORVEXTSLIBS0476E",
                              {builtin("repr")(item(first, 0)), builtin("repr")(name), c.file});
        } else {
            claimed[c.file] = nb::make_tuple(name, key);
        }
        out.push_back(std::move(c));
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
    for (const Checkpoint &c : checkpoints(g, self.attr("nodename_list"))) {
        nb::dict model_data;
        model_data["state_dict"] = item(states, c.name);
        model_data["hidden_state"] = item(hidden, c.name);
        files.emplace_back(path.attr("join")(trained_model_dir, c.file), model_data);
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
        // Temporary names of one short form, whatever the length of a label.
        object pattern = path.attr("join")(trained_model_dir, "model.pickle");
        for (auto &[file, model_data] : files) {
            written.push_back(temporary_beside(pattern));
            torch.attr("save")(model_data, written.back());
        }
        std::vector<std::pair<handle, handle>> moves;
        for (size_t k = 0; k < files.size(); ++k) moves.emplace_back(written[k], files[k].first);
        put_in_place(moves);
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
    for (const Checkpoint &c : checkpoints(g, self.attr("nodename_list"))) {
        object file = path.attr("join")(trained_model_dir, c.file);
        for (size_t k = 0; k < c.others.size() && !truthy(path.attr("exists")(file)); ++k) {
            object other = path.attr("join")(trained_model_dir, c.others[k]);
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
