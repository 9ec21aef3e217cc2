// The engine binding korvex_ts_libs.deps.corvid._engine: the engine's algorithms, models,
// season selector, fill, online interpolators, anomaly detectors and analytics (matrix
// profiles, sequence matching, TF-IDF, k-Shape) as Python classes.
// The package's Python layer maps the class paths callers walk onto these classes.
//
// Engine exceptions map one to one: FormatError -> ModelFormatError, ArgumentError ->
// ValueError, TypeMismatch -> TypeError, IndexOutOfRange -> IndexError, InvariantError ->
// RuntimeError.
#include "corvid_engine_parts.hpp"

#include <kvx/core/errors.hpp>

namespace {

// corvid.exceptions.ModelFormatError (one reference kept for the life of the process).
PyObject *g_model_format_error = nullptr;

void translate(const std::exception_ptr &p, void *) {
    try {
        std::rethrow_exception(p);
    } catch (const kvx::FormatError &e) {
        PyErr_SetString(g_model_format_error, e.what());
    } catch (const kvx::TypeMismatch &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const kvx::ArgumentError &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const kvx::IndexOutOfRange &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const kvx::InvariantError &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

KVX_MODULE(_engine, "korvex_ts_libs.deps.corvid._engine") {
    g_model_format_error =
        kvx::object(kvx::import("korvex_ts_libs.deps.corvid.exceptions").attr("ModelFormatError")).release().ptr();
    nanobind::register_exception_translator(&translate);
    nanobind::module_ mod = nanobind::borrow<nanobind::module_>(m);
    corvid::bind_models(mod);
    corvid::bind_support(mod);
    corvid::bind_matrix_profiles(mod);
    corvid::bind_sequence_matching(mod);
    corvid::bind_term_weights(mod);
    corvid::bind_shape_clustering(mod);
}
