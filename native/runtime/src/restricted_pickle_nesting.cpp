// How deep a plain-data pickle's values nest, and which of its objects may
// still take a stored state.
//
// The interpreter hashes a tuple by hashing its items, recursively and without
// a depth limit: a tuple nested 200,000 deep used as a dict key or a set member
// overflows the C stack from a 64-byte file. So every value the reader builds
// carries its depth (1 + the deepest of what it holds; texts and numbers are
// 0), worked out from what it is built of before anything hashes it, and a
// value deeper than MAX_DEPTH refuses the file. Containers filled after they
// were placed in another value (a list made, memoized, placed, then appended
// to) can nest deeper than their record says; they cannot be hashed, and the
// loaded value is measured whole once more before it is handed out.
//
// An object made by REDUCE or NEWOBJ that no one else held may take one stored
// state (BUILD), and only before it is placed in another value: an object
// changed after its depth was counted into another's would leave that count
// short, and a second state would undo the checks of the first.
#include "restricted_pickle.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kvx::plain_pickle {

namespace {

constexpr const char *READER = "korvex_ts_libs._native";

[[noreturn]] void refuse(const std::string &text) {
    raise(import("pickle").attr("UnpicklingError"), text);
}

[[noreturn]] void too_deep() {
    refuse("a plain-data pickle may nest its values at most " + std::to_string(MAX_DEPTH) +
           " deep; this one nests them deeper");
}

// What one load has made: the depth and weight of each value deeper than 1,
// and whether an object still awaits its state. Entries hold their objects, so
// an address is never reused for another object while it is recorded.
//
// A value's weight is what hashing it or walking it item by item may take: 1
// for a text, a number or None, 1 + the weights of its items for a container
// (a part held twice counts twice, as hashing visits it twice), 1 + the weights
// of its arguments and state for an object made by a call. A value may weigh no
// more than `cap`, and the work of the hashing the load itself does (keys, set
// members) and of the calls it makes (their arguments) comes out of `budget`:
// both are a multiple of the file, as the calls' allocations are.
struct Record {
    struct Entry {
        PyObject *obj;
        int depth;
        int64_t weight;
        bool awaits_state;
    };
    std::unordered_map<PyObject *, Entry> made;
    int64_t cap = 0, budget = 0;
    ~Record() {
        for (auto &kv : made) Py_DECREF(kv.second.obj);
    }
};

Record &record_of(handle unpickler) {
    object capsule = unpickler.attr("_kvx_record");
    void *p = PyCapsule_GetPointer(capsule.ptr(), "kvx.plain_pickle.Record");
    if (!p) rethrow();
    return *static_cast<Record *>(p);
}

[[noreturn]] void too_heavy() {
    refuse("a plain-data pickle may not build values that take more work to hash or walk than its file "
           "could describe");
}

// Texts, numbers and None hold nothing.
bool atom(PyObject *o) {
    return o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
           PyBytes_CheckExact(o) || PyBool_Check(o) || PyComplex_CheckExact(o);
}

// What a value not recorded weighs: a tuple of texts and numbers its length
// and 1; anything else 1.
int64_t plain_weight(PyObject *o) { return PyTuple_CheckExact(o) ? 1 + PyTuple_GET_SIZE(o) : 1; }

int depth(Record &r, PyObject *o) {
    if (atom(o)) return 0;
    auto it = r.made.find(o);
    return it == r.made.end() ? 1 : it->second.depth;
}

int64_t weight(Record &r, PyObject *o) {
    if (atom(o)) return 1;
    auto it = r.made.find(o);
    return it == r.made.end() ? plain_weight(o) : it->second.weight;
}

void note(Record &r, PyObject *o, Measure m, bool awaits_state) {
    if (atom(o)) return;
    if (m.weight > r.cap) too_heavy();
    auto it = r.made.find(o);
    if (it == r.made.end()) {
        if (m.depth < 2 && !awaits_state && m.weight == plain_weight(o)) return;
        Py_INCREF(o);
        r.made.emplace(o, Record::Entry{o, m.depth, m.weight, awaits_state});
        return;
    }
    it->second.depth = std::max(it->second.depth, m.depth);
    it->second.weight = std::max(it->second.weight, m.weight);
    it->second.awaits_state = awaits_state;
}

void charge(Record &r, int64_t work) {
    if (work > r.budget) too_heavy();
    r.budget -= work;
}

// What a value holding `items` measures (1 + the deepest, 1 + their weights),
// refused past the limits; each item is now placed, so none of them takes a
// state any more. With `hashed` 1 every item is hashed next, with 2 every
// other one from the first (a dict's keys): their weights are charged.
Measure holding(Record &r, PyObject *const *items, Py_ssize_t n, int hashed = 0) {
    int deepest = 0;
    int64_t total = 1, hashing = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = items[i];
        int d = 0;
        int64_t w = 1;
        if (!atom(o)) {
            auto it = r.made.find(o);
            if (it == r.made.end()) {
                d = 1;
                w = plain_weight(o);
            } else {
                it->second.awaits_state = false;
                d = it->second.depth;
                w = it->second.weight;
            }
        }
        deepest = std::max(deepest, d);
        total += w;
        if (total > r.cap) too_heavy();
        if (hashed && i % hashed == 0) hashing += w;
    }
    if (deepest + 1 > MAX_DEPTH) too_deep();
    if (hashing) charge(r, hashing);
    return Measure{deepest + 1, total};
}

// What the callee of REDUCE or NEWOBJ, or a state's BUILD, may walk of
// `parts`: the items of a tuple given, and lists, dicts and sets as they hold
// their items now (each once: one may hold itself), all they hold; tuples,
// frozensets and made objects by their recorded weight. Charged, and the weight
// of what is made of them.
int64_t walked(Record &r, std::initializer_list<PyObject *> parts) {
    std::vector<PyObject *> todo;
    std::unordered_set<PyObject *> seen;
    for (PyObject *p : parts) {
        if (PyTuple_CheckExact(p)) {
            todo.insert(todo.end(), PySequence_Fast_ITEMS(p), PySequence_Fast_ITEMS(p) + PyTuple_GET_SIZE(p));
        } else {
            todo.push_back(p);
        }
    }
    int64_t total = 1;
    while (!todo.empty()) {
        PyObject *o = todo.back();
        todo.pop_back();
        const bool open = PyList_Check(o) || PyDict_Check(o) || (PyAnySet_Check(o) && !PyFrozenSet_Check(o));
        if (open) {
            if (!seen.insert(o).second) continue;
            total += 1;
            if (PyList_Check(o)) {
                todo.insert(todo.end(), PySequence_Fast_ITEMS(o), PySequence_Fast_ITEMS(o) + PyList_GET_SIZE(o));
            } else if (PyDict_Check(o)) {
                Py_ssize_t pos = 0;
                PyObject *k, *v;
                while (PyDict_Next(o, &pos, &k, &v)) {
                    todo.push_back(k);
                    todo.push_back(v);
                }
            } else {
                Py_ssize_t pos = 0;
                PyObject *k;
                Py_hash_t h;
                while (_PySet_NextEntry(o, &pos, &k, &h)) todo.push_back(k);
            }
        } else {
            total += weight(r, o);
        }
        if (total > r.budget || total > r.cap) too_heavy();
    }
    charge(r, total);
    return total;
}

Measure holding(Record &r, handle list, int hashed = 0) {
    return holding(r, PySequence_Fast_ITEMS(list.ptr()), length(list), hashed);
}

// The unpickler's stack: a list, always (pop_mark puts a list back).
object stack_of(handle self) {
    object stack = self.attr("stack");
    if (!PyList_CheckExact(stack.ptr())) refuse("a damaged plain-data pickle");
    return stack;
}

// The items since the last MARK, the stack before it restored.
object pop_mark(handle self) {
    object items = self.attr("pop_mark")();
    if (!PyList_Check(items.ptr())) refuse("a damaged plain-data pickle");
    return items;
}

object pop(handle stack) {
    const Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (n < 1) refuse("a damaged plain-data pickle: its stack runs out");
    object top = nb::borrow(PyList_GET_ITEM(stack.ptr(), n - 1));
    if (PyList_SetSlice(stack.ptr(), n - 1, n, nullptr) < 0) rethrow();
    return top;
}

void push(handle stack, handle value) {
    if (PyList_Append(stack.ptr(), value.ptr()) < 0) rethrow();
}

object tuple_of(PyObject *const *items, Py_ssize_t n) {
    object t = nb::steal(PyTuple_New(n));
    if (!t.is_valid()) rethrow();
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(items[i]);
        PyTuple_SET_ITEM(t.ptr(), i, items[i]);
    }
    return t;
}

// TUPLE, TUPLE1, TUPLE2, TUPLE3
void load_tuple(handle self) {
    Record &r = record_of(self);
    object items = pop_mark(self);
    const Measure m = holding(r, items);
    object t = tuple_of(PySequence_Fast_ITEMS(items.ptr()), length(items));
    note(r, t.ptr(), m, false);
    push(stack_of(self), t);
}

void load_tuple_n(handle self, Py_ssize_t n) {
    Record &r = record_of(self);
    object stack = stack_of(self);
    const Py_ssize_t size = PyList_GET_SIZE(stack.ptr());
    if (size < n) refuse("a damaged plain-data pickle: its stack runs out");
    PyObject *const *items = PySequence_Fast_ITEMS(stack.ptr()) + (size - n);
    const Measure m = holding(r, items, n);
    object t = tuple_of(items, n);
    note(r, t.ptr(), m, false);
    if (PyList_SetSlice(stack.ptr(), size - n, size, nullptr) < 0) rethrow();
    push(stack, t);
}

// LIST, FROZENSET, DICT: a value of the items since MARK
void load_list(handle self) {
    Record &r = record_of(self);
    object items = pop_mark(self);
    note(r, items.ptr(), holding(r, items), false);
    push(stack_of(self), items);
}

void load_frozenset(handle self) {
    Record &r = record_of(self);
    object items = pop_mark(self);
    const Measure m = holding(r, items, 1);
    object s = builtin("frozenset")(items);
    note(r, s.ptr(), m, false);
    push(stack_of(self), s);
}

void set_pairs(handle target, handle items) {
    const Py_ssize_t n = length(items);
    if (n % 2) refuse("a damaged plain-data pickle: a key without a value");
    PyObject *const *kv = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t i = 0; i < n; i += 2)
        if (PyObject_SetItem(target.ptr(), kv[i], kv[i + 1]) < 0) rethrow();
}

void load_dict(handle self) {
    Record &r = record_of(self);
    object items = pop_mark(self);
    const Measure m = holding(r, items, 2);
    object made = nb::dict();
    set_pairs(made, items);
    note(r, made.ptr(), m, false);
    push(stack_of(self), made);
}

// APPEND, APPENDS, SETITEM, SETITEMS, ADDITEMS: a container on the stack
// takes more items, and is as deep as the deepest of them allows.
object target_of(handle self) {
    object stack = stack_of(self);
    const Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (n < 1) refuse("a damaged plain-data pickle: its stack runs out");
    return nb::borrow(PyList_GET_ITEM(stack.ptr(), n - 1));
}

// The container on top of the stack takes `items` (a list or tuple) through
// fill(container), refused first when they nest too deep or weigh too much;
// `hashed` as for holding.
template <typename Fill> void fill_target(handle self, handle items, int hashed, Fill &&fill) {
    Record &r = record_of(self);
    object target = target_of(self);
    const Measure m = holding(r, items, hashed);
    fill(target);
    PyObject *t = target.ptr();
    note(r, t, Measure{std::max(m.depth, depth(r, t)), weight(r, t) + m.weight - 1}, false);
}

void load_append(handle self) {
    object value = pop(stack_of(self));
    fill_target(self, nb::make_tuple(value), 0, [&](handle target) {
        if (PyList_CheckExact(target.ptr())) {
            push(target, value);
        } else {
            target.attr("append")(value);
        }
    });
}

void load_appends(handle self) {
    object items = pop_mark(self);
    fill_target(self, items, 0, [&](handle target) {
        if (has_attr(target, "extend")) {
            target.attr("extend")(items);
        } else {
            for (handle v : items) target.attr("append")(v);
        }
    });
}

void load_setitem(handle self) {
    object stack = stack_of(self);
    object value = pop(stack);
    object key = pop(stack);
    object items = nb::make_tuple(key, value);
    fill_target(self, items, 2, [&](handle target) { set_pairs(target, items); });
}

void load_setitems(handle self) {
    object items = pop_mark(self);
    fill_target(self, items, 2, [&](handle target) { set_pairs(target, items); });
}

void load_additems(handle self) {
    object items = pop_mark(self);
    fill_target(self, items, 1, [&](handle target) {
        if (PySet_Check(target.ptr())) {
            target.attr("update")(items);
        } else {
            for (handle v : items) target.attr("add")(v);
        }
    });
}

// The containers of a loaded value, for the final measure: lists, tuples,
// dicts (keys and values), sets and frozensets, and what derives from them.
bool container(PyObject *o) {
    return PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) || PyAnySet_Check(o);
}

// The next item of `o` from `pos` on (a dict gives its keys and values in
// turn), or nullptr when there is none. Nothing runs between two calls, so the
// container does not change while it is read.
PyObject *next_child(PyObject *o, Py_ssize_t &pos, bool &value_next, PyObject *&value) {
    if (PyList_Check(o) || PyTuple_Check(o))
        return pos < PySequence_Fast_GET_SIZE(o) ? PySequence_Fast_ITEMS(o)[pos++] : nullptr;
    if (PyDict_Check(o)) {
        if (value_next) {
            value_next = false;
            return value;
        }
        PyObject *k;
        if (!PyDict_Next(o, &pos, &k, &value)) return nullptr;
        value_next = true;
        return k;
    }
    PyObject *k;
    Py_hash_t h;
    return _PySet_NextEntry(o, &pos, &k, &h) ? k : nullptr;
}

}  // namespace

object new_record(int64_t budget) {
    auto *r = new Record();
    r->cap = r->budget = budget;
    return nb::steal(PyCapsule_New(r, "kvx.plain_pickle.Record", [](PyObject *capsule) {
        delete static_cast<Record *>(PyCapsule_GetPointer(capsule, "kvx.plain_pickle.Record"));
    }));
}

Measure made_of(handle unpickler, std::initializer_list<handle> parts) {
    Record &r = record_of(unpickler);
    std::vector<PyObject *> items;
    for (handle p : parts) items.push_back(p.ptr());
    const int d = holding(r, items.data(), (Py_ssize_t)items.size()).depth;
    if (parts.size() == 1) return Measure{d, walked(r, {items[0]})};
    return Measure{d, walked(r, {items[0], items[1]})};
}

Measure made_of_items(handle unpickler, handle items) {
    Record &r = record_of(unpickler);
    const int d = holding(r, items).depth;
    return Measure{d, walked(r, {items.ptr()})};
}

void made(handle unpickler, handle obj, Measure m, bool awaits_state) {
    note(record_of(unpickler), obj.ptr(), m, awaits_state);
}

bool take_state(handle unpickler, handle obj) {
    Record &r = record_of(unpickler);
    auto it = r.made.find(obj.ptr());
    if (it == r.made.end() || !it->second.awaits_state) return false;
    it->second.awaits_state = false;
    return true;
}

void state_given(handle unpickler, handle obj, Measure m) {
    Record &r = record_of(unpickler);
    PyObject *o = obj.ptr();
    note(r, o, Measure{std::max(m.depth, depth(r, o)), weight(r, o) + m.weight}, false);
}

void check_nesting(handle value) {
    if (!container(value.ptr())) return;
    // Heights of containers that more than one value may hold, so that shared
    // parts are measured once; a container met again on its own path (a list
    // holding itself) adds nothing.
    std::unordered_map<PyObject *, int> height;
    std::unordered_set<PyObject *> on_path;
    struct Frame {
        PyObject *obj;
        Py_ssize_t pos = 0;
        bool value_next = false;
        PyObject *value = nullptr;
        int below = 0;
    };
    std::vector<Frame> path;
    auto enter = [&](PyObject *o) {
        if ((int)path.size() + 1 > MAX_DEPTH) too_deep();
        path.push_back(Frame{o});
        on_path.insert(o);
    };
    enter(value.ptr());
    while (!path.empty()) {
        Frame &top = path.back();
        if (PyObject *kid = next_child(top.obj, top.pos, top.value_next, top.value)) {
            if (!container(kid) || on_path.count(kid)) continue;
            auto known = height.find(kid);
            if (known != height.end()) {
                if ((int)path.size() + known->second > MAX_DEPTH) too_deep();
                top.below = std::max(top.below, known->second);
                continue;
            }
            enter(kid);
            continue;
        }
        const int h = top.below + 1;
        PyObject *done = top.obj;
        on_path.erase(done);
        if (Py_REFCNT(done) > 1) height[done] = h;
        path.pop_back();
        if (!path.empty()) path.back().below = std::max(path.back().below, h);
    }
}

void add_nesting_opcodes(nb::dict dispatch) {
    auto op = [&](int code, const char *name, void (*fn)(handle)) {
        dispatch[py_int(code)] = make_function(
            name, std::string("RestrictedUnpickler.") + name, READER, {arg("self")},
            body([fn](handle self) { fn(self); }, 1, std::string("RestrictedUnpickler.") + name));
    };
    op('t', "load_tuple", &load_tuple);
    op(0x85, "load_tuple1", [](handle self) { load_tuple_n(self, 1); });
    op(0x86, "load_tuple2", [](handle self) { load_tuple_n(self, 2); });
    op(0x87, "load_tuple3", [](handle self) { load_tuple_n(self, 3); });
    op('l', "load_list", &load_list);
    op(0x91, "load_frozenset", &load_frozenset);
    op('d', "load_dict", &load_dict);
    op('a', "load_append", &load_append);
    op('e', "load_appends", &load_appends);
    op('s', "load_setitem", &load_setitem);
    op('u', "load_setitems", &load_setitems);
    op(0x90, "load_additems", &load_additems);
}

}  // namespace kvx::plain_pickle
