// How deep a plain-data pickle's values nest and what they weigh, and which
// of its objects may still take a stored state.
//
// The interpreter hashes a tuple by hashing its items, recursively and without
// a depth limit: a tuple nested 200,000 deep used as a dict key or a set member
// overflows the C stack from a 64-byte file, and a tuple holding the one below
// it twice, forty deep, takes 2^40 hashes from 60 bytes. So every value the
// reader builds carries its depth (1 + the deepest of what it holds; texts and
// numbers are 0) and its weight (what hashing or walking it item by item takes),
// worked out from what it is built of before anything hashes it.
//
// Those counts hold only while nothing changes once it is held by another
// value: each list, dict and set is filled before it is placed in another
// value (as the pickler writes them; a value that holds itself is refused),
// and an object made by REDUCE or NEWOBJ that no one else held takes one stored
// state (BUILD), before it is placed.
#include "restricted_pickle.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kvx::plain_pickle {

namespace {

constexpr const char *READER = "korvex_ts_libs._native";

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
        bool placed;  // a list, dict or set held by another value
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

// Lists, dicts and sets, which the file may still fill.
bool open_container(PyObject *o) { return PyList_Check(o) || PyDict_Check(o) || PySet_Check(o); }

// What a value not recorded weighs: a container of texts and numbers 1 and
// what it holds (a dict's keys and values); anything else 1.
int64_t plain_weight(PyObject *o) {
    if (PyTuple_Check(o) || PyList_Check(o) || PyAnySet_Check(o)) return 1 + PyObject_Length(o);
    if (PyDict_Check(o)) return 1 + 2 * PyDict_GET_SIZE(o);
    return 1;
}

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
        r.made.emplace(o, Record::Entry{o, m.depth, m.weight, awaits_state, false});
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
                if (open_container(o)) {
                    Py_INCREF(o);
                    r.made.emplace(o, Record::Entry{o, d, w, false, true});
                }
            } else {
                it->second.awaits_state = false;
                it->second.placed = it->second.placed || open_container(o);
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
// `parts`: the items of a tuple given, and lists, dicts and sets, all they hold
// (each met again costs its visit; one may hold itself); tuples, frozensets and
// made objects by their recorded weight. Charged, and the weight of what is
// made of them.
int64_t walked(Record &r, const std::vector<PyObject *> &parts) {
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
        total += 1;  // every visit, also of a list met again
        if (open_container(o)) {
            if (!seen.insert(o).second) {
                if (total > r.budget) too_heavy();
                continue;
            }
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
            total += weight(r, o) - 1;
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
// fill(container): it must be of `kind` (a list, a dict or a set, as the
// pickler fills them) and not yet placed in another value, and is refused
// first when the items nest too deep or weigh too much; `hashed` as for holding.
enum class Kind { List, Dict, Set };

bool of_kind(handle target, Kind kind) {
    PyObject *t = target.ptr();
    switch (kind) {
    case Kind::List: return PyList_CheckExact(t);
    case Kind::Set: return PySet_CheckExact(t);
    case Kind::Dict:
        return PyDict_CheckExact(t) || Py_TYPE(t) == (PyTypeObject *)import("collections").attr("OrderedDict").ptr() ||
               Py_TYPE(t) == (PyTypeObject *)import("collections").attr("defaultdict").ptr();
    }
    return false;
}

template <typename Fill> void fill_target(handle self, handle items, Kind kind, int hashed, Fill &&fill) {
    Record &r = record_of(self);
    object target = target_of(self);
    if (!of_kind(target, kind))
        refuse("a plain-data pickle adds items to lists, dicts and sets only; it adds them to " +
               to_str(builtin("type")(target).attr("__name__")));
    auto known = r.made.find(target.ptr());
    if (known != r.made.end() && known->second.placed)
        refuse("a plain-data pickle fills each list, dict and set before it places it in another value; "
               "this one fills one it has placed");
    PyObject *t = target.ptr();
    const int64_t before = weight(r, t);
    const Measure m = holding(r, items, hashed);
    fill(target);
    note(r, t, Measure{std::max(m.depth, depth(r, t)), before + m.weight - 1}, false);
}

void load_append(handle self) {
    object value = pop(stack_of(self));
    fill_target(self, nb::make_tuple(value), Kind::List, 0, [&](handle target) { push(target, value); });
}

void load_appends(handle self) {
    object items = pop_mark(self);
    fill_target(self, items, Kind::List, 0, [&](handle target) {
        const Py_ssize_t end = PyList_GET_SIZE(target.ptr());
        if (PyList_SetSlice(target.ptr(), end, end, items.ptr()) < 0) rethrow();
    });
}

void load_setitem(handle self) {
    object stack = stack_of(self);
    object value = pop(stack);
    object key = pop(stack);
    object items = nb::make_tuple(key, value);
    fill_target(self, items, Kind::Dict, 2, [&](handle target) { set_pairs(target, items); });
}

void load_setitems(handle self) {
    object items = pop_mark(self);
    fill_target(self, items, Kind::Dict, 2, [&](handle target) { set_pairs(target, items); });
}

void load_additems(handle self) {
    object items = pop_mark(self);
    fill_target(self, items, Kind::Set, 1, [&](handle target) {
        for (handle v : items)
            if (PySet_Add(target.ptr(), v.ptr()) < 0) rethrow();
    });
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
    return Measure{d, walked(r, items)};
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
