// The package's reading of an application (the module `morvel._scan`): one pass over the
// components that gives, for each, what `morvel.model.Component` holds (its class key, the
// marked entries in the order composition walks them, whether it is of the usual kind and the
// keywords composing passes it), the enabled roots of a plan and the compose calls of a run.
// It reads keys, texts and markers by the Core's own rules (reading.hpp, text.hpp).
//
// The pass runs no Python code: it reads only exact built-in types (a `dict` of `str` keys, `str`
// values, a `list` of `str` names), whose hashing, comparison and iteration are the interpreter's
// own. A component holding anything else is handed back to the package's Python reading, and a
// components table whose keys are not all exact `str` is not read here at all (a key of another
// type can stand for any name). What the pass keeps, it keeps by strong references, and Python
// objects are made only after every walk over a Python container has ended.
#include "python.hpp"
#include "reading.hpp"
#include "text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvel {

namespace {

py::object steal_new(PyObject *obj) {
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(obj);
}

/// Distinct class keys told apart by their bytes alone, before a set's hashing takes over.
constexpr std::size_t few_keys = 16;

/// The entries by name: open addressing over the names' codes (the interpreter's hash of their
/// bytes), one slot array and no allocation per name. A slot holds an entry's index plus one.
class NameIndex {
public:
    void reserve(std::size_t count) {
        std::size_t size = 8;
        while (size < 2 * count) {
            size *= 2;
        }
        slots_.assign(size, 0);
        views_.reserve(count);
    }
    void clear() {
        slots_.clear();
        views_.clear();
        count_ = 0;
    }
    void insert(std::string_view view, std::uint64_t code, std::size_t entry) {
        if (slots_.empty() || 2 * (count_ + 1) > slots_.size()) {
            grow();
        }
        if (views_.size() <= entry) {
            views_.resize(entry + 1);
        }
        views_[entry] = view;
        std::size_t at = static_cast<std::size_t>(code) & (slots_.size() - 1);
        while (slots_[at] != 0) {
            at = (at + 1) & (slots_.size() - 1);
        }
        slots_[at] = entry + 1;
        ++count_;
    }
    std::ptrdiff_t find(std::string_view view, std::uint64_t code) const {
        if (slots_.empty()) {
            return -1;
        }
        std::size_t at = static_cast<std::size_t>(code) & (slots_.size() - 1);
        while (slots_[at] != 0) {
            const std::size_t entry = slots_[at] - 1;
            if (views_[entry] == view) {
                return static_cast<std::ptrdiff_t>(entry);
            }
            at = (at + 1) & (slots_.size() - 1);
        }
        return -1;
    }

private:
    void grow() {
        std::vector<std::size_t> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 16 : 2 * old.size(), 0);
        count_ = 0;
        for (const std::size_t slot : old) {
            if (slot != 0) {
                // Rehashed by the view's bytes: the same code the name had.
                const std::string_view view = views_[slot - 1];
                const std::uint64_t code = name_code(view);
                std::size_t at = static_cast<std::size_t>(code) & (slots_.size() - 1);
                while (slots_[at] != 0) {
                    at = (at + 1) & (slots_.size() - 1);
                }
                slots_[at] = slot;
                ++count_;
            }
        }
    }

    std::vector<std::size_t> slots_;
    std::vector<std::string_view> views_; // by entry; borrowed from the names, which the reading holds
    std::size_t count_ = 0;
};

/// A text of an exact `str`, or false (a `str` with a lone surrogate is no text).
bool exact_text(PyObject *obj, Text &out) { return PyUnicode_CheckExact(obj) && Text::load(obj, out); }

bool is_ascii(PyObject *str) { return PyUnicode_IS_ASCII(str) != 0; }

/// A value that is the marker. Only a `str` counts (bytes with the same bytes are an ordinary
/// argument); the pass meets no other `str` than an exact one.
bool marks(PyObject *value) {
    Text text;
    return PyUnicode_CheckExact(value) && Text::load(value, text) && text.view() == marker;
}

/// The "__name__" and "__enable__" of an action (a `dict`), borrowed (nullptr where it has
/// none); false when a key of it is no exact `str` text, which only the Python reading reads.
bool action_fields(PyObject *action, PyObject *&name, PyObject *&enable) {
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(action, &position, &key, &value)) {
        Text text;
        if (!exact_text(key, text)) {
            return false;
        }
        if (text.view() == "__name__") {
            name = value;
        } else if (text.view() == "__enable__") {
            enable = value;
        }
    }
    return true;
}

/// What the pass read of one component.
struct Entry {
    py::object name;
    py::object class_key; // the "__reference__" `str`, or None
    py::object keywords;  // the shared tuple of a plain component
    py::object pair;      // (name, name): the marked entry that receives this component, shared
    // Where its marked entries' names and its keywords lie in the reading's lists: 32 bits, as
    // an entry is kept for every component of the file (a reading past that is handed back).
    std::uint32_t marked_begin = 0;
    std::uint32_t marked_end = 0;
    std::uint32_t keywords_begin = 0;
    std::uint32_t keywords_end = 0;
    bool read = false; // false: handed back to the Python reading
    bool plain = false;
};

constexpr std::size_t most_listed = std::numeric_limits<std::uint32_t>::max();

class Reading {
public:
    /// Reads `components`; `regular()` is false when it cannot be read here at all.
    explicit Reading(const py::handle &components);

    bool regular() const { return regular_; }
    py::object component(const py::handle &name);
    py::list components();
    py::dict class_keys() const;
    py::list returned() const;
    py::object roots(const py::handle &plan) const;
    py::object calls(const py::handle &roots);
    /// The components the plan runs, in plan order, each once (a dict of them to None), when
    /// every action is the usual one, of which the check has nothing to tell: a `dict` of exactly
    /// a "__name__" that names a component in an ASCII `str` and an "__enable__" that is True or
    /// False. None when one is not, or there are none.
    py::object usual_actions(const py::handle &actions) const;
    /// (`usual_actions`, the number of enabled actions), or None: what the run's `roots` of the
    /// plan holding these actions would tell too, so that the check's reading serves the run.
    py::object usual_plan(const py::handle &actions) const;
    /// The distinct class keys (exact `str`, one of each text) of the components read here, and
    /// None when one of them has no class key that is text: the values of `class_keys()`.
    py::set class_key_set() const;
    /// The check's walk over plain components whose class rules are known to find nothing (see
    /// `silence_class` and `silence`): from `names[start]` on, each name not in `done` is
    /// composed here, with what it composes on demand, added to `done` and to `finished` in the
    /// order composing completes them. Stops at the first name the walk in Python must follow
    /// (a component of another kind, one whose class rules may find something, a marked entry
    /// that names no component, a cycle) and returns its index, having done nothing for it.
    /// `path` (a dict, or None) holds the components the walk in Python is composing: a marked
    /// entry that names one of them is a cycle.
    Py_ssize_t visit(const py::handle &names, Py_ssize_t start, const py::handle &done, const py::handle &finished,
                     const py::handle &runs, const py::handle &path);
    /// Plain components of this class key, run by the plan or not (`runs`), whose keywords hold
    /// every one of `needed`, find nothing.
    void silence_class(const py::handle &key, bool runs, const py::handle &needed);
    /// Plain components of this class key, these very keywords and plan role find nothing.
    void silence(const py::handle &key, const py::handle &keywords, bool runs);

private:
    void read(Entry &entry, const py::handle &config);
    void share_keywords(Entry &entry);
    py::object described(Entry &entry);
    py::list marked(Entry &entry);
    /// The entry of a name, or -1.
    std::ptrdiff_t find(PyObject *name) const;
    std::ptrdiff_t find(const Text &text) const;
    void resolve();
    bool silent(Entry &entry, bool runs);
    bool compose_silently(std::size_t root, PyObject *done, PyObject *finished, PyObject *runs, PyObject *path);
    int runs_of(const Entry &entry, PyObject *runs) const;

    bool regular_ = true;
    std::vector<Entry> entries_;
    // Every component's marked entries' names, and its keywords, end to end; a plain component's
    // keyword tuple is made when it is first asked for.
    std::vector<py::object> targets_;
    std::vector<py::object> keywords_;
    std::vector<std::ptrdiff_t> target_entries_; // the entry of each target, once resolved
    bool resolved_ = false;
    NameIndex index_;
    // A component's entries while it is read.
    struct Item {
        PyObject *key;
        PyObject *value;
        std::string_view view;
    };
    std::vector<Item> items_;
    // The keyword tuples made so far, by a hash of their items' identities.
    std::unordered_multimap<std::uint64_t, py::object> shapes_;
    // What the check's walk was told finds nothing, by the code of the class key.
    struct ClassRule {
        std::string key;
        std::array<bool, 2> set{false, false}; // by whether the plan runs the component
        std::array<std::vector<std::string>, 2> needed;
    };
    std::vector<ClassRule> class_rules_;
    // The rules by the code of their key, looked into only when there are many (a few are told
    // apart by their keys' bytes, without hashing each component's class key).
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> rule_codes_;
    std::ptrdiff_t class_rule(const Text &key) const; // its index, or -1
    struct Group {
        std::string key;
        py::object keywords; // held, so that its identity stays its own
        bool runs;
    };
    std::unordered_multimap<std::uint64_t, Group> groups_;
    // The walk's marks by entry (1 on the path, 2 completed by this walk), and those it set.
    std::vector<char> walk_;
    std::vector<std::size_t> touched_;
    std::vector<std::size_t> walked_;
    // What stopped the walk of each entry (see `compose_silently`), and how many times the walk
    // has been told something since it was made: a stop remembered before that is asked again.
    struct Failure {
        std::uint64_t told = 0;
        std::ptrdiff_t entry = -1;
    };
    std::vector<Failure> failed_;
    std::uint64_t told_ = 1;
    py::object runs_;      // the components the plan runs, of the walk remembered
    bool walking_ = false; // a name compared with in `visit` could run Python code that calls back
};

Reading::Reading(const py::handle &components) {
    if (!PyDict_CheckExact(components.ptr())) {
        regular_ = false;
        return;
    }
    auto table = py::reinterpret_borrow<py::dict>(components);
    entries_.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(table.ptr())));
    index_.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(table.ptr())));
    Py_ssize_t position = 0;
    PyObject *raw_key = nullptr;
    PyObject *raw_value = nullptr;
    while (PyDict_Next(table.ptr(), &position, &raw_key, &raw_value)) {
        if (!PyUnicode_CheckExact(raw_key)) {
            regular_ = false;
            entries_.clear();
            targets_.clear();
            keywords_.clear();
            index_.clear();
            return;
        }
        Entry &entry = entries_.emplace_back();
        entry.name = py::reinterpret_borrow<py::object>(raw_key);
        auto config = py::reinterpret_borrow<py::object>(raw_value);
        Text name;
        if (Text::load(entry.name, name)) {
            index_.insert(name.view(), name.code(), entries_.size() - 1);
        }
        const std::size_t targets = targets_.size();
        const std::size_t keywords = keywords_.size();
        read(entry, config);
        if (!entry.read) {
            targets_.resize(targets);
            keywords_.resize(keywords);
        }
    }
}

void Reading::read(Entry &entry, const py::handle &config) {
    PyObject *component = config.ptr();
    if (!PyDict_CheckExact(component)) {
        return; // "no table"
    }
    // First the keys: each an exact `str` that is text, no "__mirror__", no value that is a
    // subclass of `str`; "__reference__" and "__compose__" found.
    PyObject *reference = nullptr;
    PyObject *compose = nullptr;
    bool plain = true;
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    // The non-reserved entries, in order, for the walk below (borrowed: no Python code runs
    // until the component is read).
    std::vector<Item> &items = items_;
    items.clear();
    while (PyDict_Next(component, &position, &key, &value)) {
        Text text;
        if (!exact_text(key, text) || (PyUnicode_Check(value) && !PyUnicode_CheckExact(value))) {
            return; // "odd key", "odd value": the Python reading's
        }
        const std::string_view view = text.view();
        if (PyUnicode_CheckExact(value) && !is_ascii(value)) {
            plain = false; // "odd value"
        }
        if (!is_ascii(key) || view == logger_key) {
            plain = false; // "odd key", "logger"
        }
        if (!reserved(view)) {
            items.push_back({key, value, view});
            continue;
        }
        if (view == reference_key) {
            reference = value;
        } else if (view == compose_key) {
            compose = value;
        } else if (view == mirror_key) {
            return; // "mirror": renamed keywords, the Python reading's
        } else {
            plain = false; // "reserved key"
        }
    }
    // The class key: an exact `str` as it is (None when it is no text), bytes to the Python
    // reading (which decodes them), anything else none.
    entry.class_key = py::none();
    if (reference != nullptr) {
        Text text;
        if (PyUnicode_CheckExact(reference)) {
            if (Text::load(reference, text)) {
                entry.class_key = py::reinterpret_borrow<py::object>(reference);
            }
        } else if (PyBytes_Check(reference)) {
            return;
        }
    }
    if (reference == nullptr || !PyUnicode_CheckExact(reference) || !is_ascii(reference)) {
        plain = false; // "no class key", "odd class key"
    }
    // The names "__compose__" lists: an exact list of exact `str` texts.
    PyObject *listed = nullptr;
    Py_ssize_t listed_count = 0;
    if (compose != nullptr) {
        if (!PyList_CheckExact(compose)) {
            return; // "odd compose"
        }
        listed = compose;
        listed_count = PyList_GET_SIZE(listed);
        for (Py_ssize_t i = 0; i < listed_count; ++i) {
            PyObject *element = PyList_GET_ITEM(listed, i);
            Text text;
            if (!exact_text(element, text)) {
                return; // "odd compose"
            }
            if (!is_ascii(element) || text.view() == logger_key || reserved(text.view())) {
                plain = false; // "odd compose", "logger", "reserved key"
            }
        }
    }
    // Then the walk composition makes: the component's own entries in order (a listed one
    // becomes a marked entry where it stands), then the listed names it lacks, each once.
    auto is_listed = [&](std::string_view view) {
        for (Py_ssize_t i = 0; i < listed_count; ++i) {
            Text text;
            Text::load(PyList_GET_ITEM(listed, i), text);
            if (text.view() == view) {
                return true;
            }
        }
        return false;
    };
    if (targets_.size() + items.size() + static_cast<std::size_t>(listed_count) > most_listed ||
        keywords_.size() + items.size() + static_cast<std::size_t>(listed_count) > most_listed) {
        return; // past what an entry's bounds hold: the Python reading's
    }
    entry.marked_begin = static_cast<std::uint32_t>(targets_.size());
    entry.keywords_begin = static_cast<std::uint32_t>(keywords_.size());
    for (const Item &item : items) {
        keywords_.push_back(py::reinterpret_borrow<py::object>(item.key));
        if (marks(item.value) || (listed_count > 0 && is_listed(item.view))) {
            targets_.push_back(py::reinterpret_borrow<py::object>(item.key));
        }
    }
    for (Py_ssize_t i = 0; i < listed_count; ++i) {
        PyObject *element = PyList_GET_ITEM(listed, i);
        Text text;
        Text::load(element, text);
        if (reserved(text.view())) {
            continue; // added to the component, then passed over as reserved
        }
        bool seen = false;
        for (std::size_t k = entry.keywords_begin; k < keywords_.size() && !seen; ++k) {
            Text other;
            Text::load(keywords_[k], other);
            seen = other.view() == text.view();
        }
        if (seen) {
            continue;
        }
        keywords_.push_back(py::reinterpret_borrow<py::object>(element));
        targets_.push_back(py::reinterpret_borrow<py::object>(element));
    }
    entry.marked_end = static_cast<std::uint32_t>(targets_.size());
    entry.keywords_end = static_cast<std::uint32_t>(keywords_.size());
    entry.plain = plain;
    entry.read = true;
}

void Reading::share_keywords(Entry &entry) {
    // Components of the very same key objects (a JSON file's components share theirs) share one
    // tuple; the tuple holds those objects, so their identities stay theirs.
    const std::size_t begin = entry.keywords_begin;
    const std::size_t size = entry.keywords_end - begin;
    std::uint64_t code = 1469598103934665603ULL;
    for (std::size_t i = begin; i < entry.keywords_end; ++i) {
        code = (code ^ reinterpret_cast<std::uintptr_t>(keywords_[i].ptr())) * 1099511628211ULL;
    }
    auto range = shapes_.equal_range(code);
    for (auto it = range.first; it != range.second; ++it) {
        PyObject *tuple = it->second.ptr();
        if (static_cast<std::size_t>(PyTuple_GET_SIZE(tuple)) != size) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < size && same; ++i) {
            same = PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(i)) == keywords_[begin + i].ptr();
        }
        if (same) {
            entry.keywords = it->second;
            return;
        }
    }
    py::object tuple = steal_new(PyTuple_New(static_cast<Py_ssize_t>(size)));
    for (std::size_t i = 0; i < size; ++i) {
        PyObject *item = keywords_[begin + i].ptr();
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    shapes_.emplace(code, tuple);
    entry.keywords = tuple;
}

std::ptrdiff_t Reading::find(const Text &text) const { return index_.find(text.view(), text.code()); }

std::ptrdiff_t Reading::find(PyObject *name) const {
    Text text;
    if (!exact_text(name, text)) {
        return -1;
    }
    return find(text);
}

void Reading::resolve() {
    if (resolved_) {
        return;
    }
    std::vector<std::ptrdiff_t> found;
    found.reserve(targets_.size());
    for (const py::object &target : targets_) {
        found.push_back(find(target.ptr()));
    }
    target_entries_.swap(found);
    resolved_ = true;
}

py::list Reading::marked(Entry &entry) {
    resolve();
    auto list = py::reinterpret_steal<py::list>(
        steal_new(PyList_New(static_cast<Py_ssize_t>(entry.marked_end - entry.marked_begin))).release());
    for (std::size_t i = entry.marked_begin; i < entry.marked_end; ++i) {
        const std::ptrdiff_t target = target_entries_[i];
        py::object pair;
        if (target >= 0 && entries_[static_cast<std::size_t>(target)].pair) {
            pair = entries_[static_cast<std::size_t>(target)].pair;
        } else {
            pair = steal_new(PyTuple_Pack(2, targets_[i].ptr(), targets_[i].ptr()));
            if (target >= 0) {
                entries_[static_cast<std::size_t>(target)].pair = pair;
            }
        }
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i - entry.marked_begin), pair.release().ptr());
    }
    return list;
}

/// (name, class key, marked, plain, keywords) of a component read here; (name,) of one handed back.
py::object Reading::described(Entry &entry) {
    if (!entry.read) {
        return steal_new(PyTuple_Pack(1, entry.name.ptr()));
    }
    py::list found = marked(entry);
    if (entry.plain && !entry.keywords) {
        share_keywords(entry);
    }
    PyObject *plain = entry.plain ? Py_True : Py_False;
    PyObject *keywords = entry.plain ? entry.keywords.ptr() : Py_None;
    return steal_new(PyTuple_Pack(5, entry.name.ptr(), entry.class_key.ptr(), found.ptr(), plain, keywords));
}

py::object Reading::component(const py::handle &name) {
    const std::ptrdiff_t found = find(name.ptr());
    if (found < 0) {
        return py::none();
    }
    return described(entries_[static_cast<std::size_t>(found)]);
}

py::list Reading::components() {
    resolve();
    auto list = py::reinterpret_steal<py::list>(steal_new(PyList_New(0)).release());
    // Indexes, not iterators: making a tuple may start a collection, whose finalisers may call
    // back into this reading (which only reads its entries, and never adds any).
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        py::object item = described(entries_[i]);
        if (PyList_Append(list.ptr(), item.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return list;
}

py::dict Reading::class_keys() const {
    py::dict found;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry &entry = entries_[i];
        if (entry.read && PyDict_SetItem(found.ptr(), entry.name.ptr(), entry.class_key.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return found;
}

py::list Reading::returned() const {
    py::list found;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].read && PyList_Append(found.ptr(), entries_[i].name.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return found;
}

py::object Reading::roots(const py::handle &plan) const {
    // (the components of the enabled actions in plan order, each once, those that name no
    // component left out; the number of enabled actions). The usual plan only: a dict of `str` keys whose "__action__"
    // is a list of dicts of `str` keys, each "__name__" an exact `str` text, each "__enable__" True or False. Anything
    // else is the Python reading's (None).
    if (!PyDict_CheckExact(plan.ptr())) {
        return py::none();
    }
    py::object actions;
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(plan.ptr(), &position, &key, &value)) {
        Text text;
        if (!exact_text(key, text)) {
            return py::none();
        }
        if (text.view() == "__action__") {
            actions = py::reinterpret_borrow<py::object>(value);
        }
    }
    if (!actions || !PyList_CheckExact(actions.ptr())) {
        return py::none();
    }
    // Strong references to the names found, made into a list only when the walk is over.
    std::vector<py::object> names;
    std::vector<char> taken(entries_.size(), 0);
    Py_ssize_t enabled = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(actions.ptr()); ++i) {
        PyObject *action = PyList_GET_ITEM(actions.ptr(), i);
        if (!PyDict_CheckExact(action)) {
            return py::none();
        }
        PyObject *name = nullptr;
        PyObject *enable = nullptr;
        if (!action_fields(action, name, enable)) {
            return py::none();
        }
        if (enable == Py_False) {
            continue;
        }
        Text text;
        if (enable != Py_True || name == nullptr || !exact_text(name, text)) {
            return py::none();
        }
        ++enabled;
        const std::ptrdiff_t found = find(text);
        if (found >= 0 && taken[static_cast<std::size_t>(found)] == 0) {
            taken[static_cast<std::size_t>(found)] = 1;
            names.push_back(entries_[static_cast<std::size_t>(found)].name);
        }
    }
    py::list found;
    for (const py::object &name : names) {
        if (PyList_Append(found.ptr(), name.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return py::make_tuple(found, enabled);
}

py::object Reading::calls(const py::handle &roots) {
    // (the components the calls compose, their roots, in call order; everything they compose, in
    // the order composing completes it): the walk composing on demand makes, on the entries
    // alone, the lists made at the end. A call that fails (a cycle, a missing component) ends
    // both with its root. Any component on the way that was handed back makes the whole answer
    // the Python reading's (None).
    if (!PyList_CheckExact(roots.ptr())) {
        return py::none();
    }
    resolve();
    std::vector<std::ptrdiff_t> wanted;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(roots.ptr()); ++i) {
        PyObject *root = PyList_GET_ITEM(roots.ptr(), i);
        Text text;
        if (!exact_text(root, text)) {
            return py::none();
        }
        wanted.push_back(find(text));
    }
    std::vector<char> composed(entries_.size(), 0);
    std::vector<char> on_path(entries_.size(), 0);
    std::vector<std::size_t> order; // entries, in the order composing completes them
    std::vector<std::size_t> roots_called;
    struct Step {
        std::size_t entry;
        std::size_t next;
    };
    std::vector<Step> stack;
    py::object failing; // the root of a last call that fails
    for (std::size_t r = 0; r < wanted.size(); ++r) {
        const std::ptrdiff_t root = wanted[r];
        if (root < 0) {
            // No such component: the call fails.
            failing = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(roots.ptr(), static_cast<Py_ssize_t>(r)));
            break;
        }
        const auto top = static_cast<std::size_t>(root);
        if (composed[top] != 0) {
            continue;
        }
        if (!entries_[top].read) {
            return py::none();
        }
        const std::size_t start = order.size();
        stack.push_back({top, entries_[top].marked_begin});
        on_path[top] = 1;
        bool fails = false;
        while (!stack.empty() && !fails) {
            Step &step = stack.back();
            const Entry &entry = entries_[step.entry];
            bool descended = false;
            while (step.next < entry.marked_end) {
                const std::ptrdiff_t target = target_entries_[step.next++];
                if (target >= 0 && composed[static_cast<std::size_t>(target)] != 0) {
                    continue;
                }
                if (target < 0 || on_path[static_cast<std::size_t>(target)] != 0) {
                    fails = true; // a missing component or a cycle
                    break;
                }
                const auto child = static_cast<std::size_t>(target);
                if (!entries_[child].read) {
                    return py::none();
                }
                on_path[child] = 1;
                stack.push_back({child, entries_[child].marked_begin});
                descended = true;
                break;
            }
            if (fails || descended) {
                continue;
            }
            on_path[step.entry] = 0;
            composed[step.entry] = 1;
            order.push_back(step.entry);
            stack.pop_back();
        }
        if (fails) {
            // What failed was composed in part: only its root is told, as a call of its own.
            for (const Step &step : stack) {
                on_path[step.entry] = 0;
            }
            stack.clear();
            for (std::size_t i = start; i < order.size(); ++i) {
                composed[order[i]] = 0;
            }
            order.resize(start);
            failing = entries_[top].name;
            break;
        }
        roots_called.push_back(top);
    }
    py::list called;
    py::list composed_order;
    for (const std::size_t root : roots_called) {
        if (PyList_Append(called.ptr(), entries_[root].name.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    for (const std::size_t entry : order) {
        if (PyList_Append(composed_order.ptr(), entries_[entry].name.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    if (failing) {
        if (PyList_Append(called.ptr(), failing.ptr()) < 0 || PyList_Append(composed_order.ptr(), failing.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return py::make_tuple(called, composed_order);
}

py::object Reading::usual_actions(const py::handle &actions) const {
    py::object found = usual_plan(actions);
    if (found.is_none()) {
        return found;
    }
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(found.ptr(), 0));
}

py::set Reading::class_key_set() const {
    // Most files hold a few class keys, each in every component of its kind: the distinct ones
    // are compared by their bytes, without hashing each component's own `str`.
    std::vector<std::pair<std::string_view, const Entry *>> distinct; // the first entry of each key
    py::set found;
    for (const Entry &entry : entries_) {
        Text key;
        if (!entry.read) {
            continue;
        }
        if (!Text::load(entry.class_key, key)) {
            // None, the class key of a component that has none that is text.
            if (PySet_Add(found.ptr(), entry.class_key.ptr()) < 0) {
                throw py::error_already_set();
            }
            continue;
        }
        bool seen = false;
        for (const auto &[view, first] : distinct) {
            if (first->class_key.ptr() == entry.class_key.ptr() || view == key.view()) {
                seen = true;
                break;
            }
        }
        if (seen) {
            continue;
        }
        if (distinct.size() < few_keys) {
            distinct.emplace_back(key.view(), &entry);
        }
        if (PySet_Add(found.ptr(), entry.class_key.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return found;
}

py::object Reading::usual_plan(const py::handle &actions) const {
    if (!PyList_CheckExact(actions.ptr()) || PyList_GET_SIZE(actions.ptr()) == 0) {
        return py::none();
    }
    // The names run, by strong references, made into a dict when the walk over the list is over.
    std::vector<py::object> names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(actions.ptr()); ++i) {
        PyObject *action = PyList_GET_ITEM(actions.ptr(), i);
        if (!PyDict_CheckExact(action) || PyDict_GET_SIZE(action) != 2) {
            return py::none();
        }
        PyObject *name = nullptr;
        PyObject *enable = nullptr;
        if (!action_fields(action, name, enable)) {
            return py::none();
        }
        Text text;
        if (name == nullptr || enable == nullptr || !PyUnicode_CheckExact(name) || !is_ascii(name) ||
            !PyBool_Check(enable) || !Text::load(name, text) || find(text) < 0) {
            return py::none();
        }
        if (enable == Py_True) {
            names.push_back(py::reinterpret_borrow<py::object>(name));
        }
    }
    py::dict found;
    for (const py::object &name : names) {
        if (PyDict_SetItem(found.ptr(), name.ptr(), Py_None) < 0) {
            throw py::error_already_set();
        }
    }
    return py::make_tuple(found, names.size());
}

std::uint64_t group_code(PyObject *keywords, bool runs) {
    return (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(keywords)) * 0x9E3779B97F4A7C15ULL) +
           (runs ? 1U : 0U);
}

constexpr std::size_t few_rules = 16;

std::ptrdiff_t Reading::class_rule(const Text &key) const {
    if (class_rules_.size() <= few_rules) {
        for (std::size_t index = 0; index < class_rules_.size(); ++index) {
            if (class_rules_[index].key == key.view()) {
                return static_cast<std::ptrdiff_t>(index);
            }
        }
        return -1;
    }
    auto found = rule_codes_.find(key.code());
    if (found != rule_codes_.end()) {
        for (const std::size_t index : found->second) {
            if (class_rules_[index].key == key.view()) {
                return static_cast<std::ptrdiff_t>(index);
            }
        }
    }
    return -1;
}

void Reading::silence_class(const py::handle &key, bool runs, const py::handle &needed) {
    if (walking_) {
        throw std::runtime_error("the reading is being walked");
    }
    Text text;
    if (!exact_text(key.ptr(), text) || !PyTuple_CheckExact(needed.ptr())) {
        throw py::type_error("silence_class() takes a str class key and a tuple of str");
    }
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(needed.ptr()); ++i) {
        Text name;
        if (!exact_text(PyTuple_GET_ITEM(needed.ptr(), i), name)) {
            throw py::type_error("silence_class() takes a str class key and a tuple of str");
        }
        names.push_back(name.str());
    }
    std::ptrdiff_t index = class_rule(text);
    if (index < 0) {
        index = static_cast<std::ptrdiff_t>(class_rules_.size());
        rule_codes_[text.code()].push_back(class_rules_.size());
        class_rules_.emplace_back().key = text.str();
    }
    ClassRule *rule = &class_rules_[static_cast<std::size_t>(index)];
    rule->set[runs ? 1 : 0] = true;
    rule->needed[runs ? 1 : 0] = std::move(names);
    ++told_;
}

void Reading::silence(const py::handle &key, const py::handle &keywords, bool runs) {
    if (walking_) {
        throw std::runtime_error("the reading is being walked");
    }
    Text text;
    if (!exact_text(key.ptr(), text) || !PyTuple_CheckExact(keywords.ptr())) {
        throw py::type_error("silence() takes a str class key and a tuple of keywords");
    }
    groups_.emplace(group_code(keywords.ptr(), runs),
                    Group{text.str(), py::reinterpret_borrow<py::object>(keywords), runs});
    ++told_;
}

int Reading::runs_of(const Entry &entry, PyObject *runs) const {
    const int found = PyDict_Contains(runs, entry.name.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found;
}

bool Reading::silent(Entry &entry, bool runs) {
    Text key;
    if (!entry.read || !entry.plain || !Text::load(entry.class_key, key)) {
        return false;
    }
    const std::ptrdiff_t index = class_rule(key);
    const ClassRule *rule = index >= 0 ? &class_rules_[static_cast<std::size_t>(index)] : nullptr;
    if (rule != nullptr && rule->set[runs ? 1 : 0]) {
        bool all = true;
        for (const std::string &name : rule->needed[runs ? 1 : 0]) {
            bool given = false;
            for (std::size_t k = entry.keywords_begin; k < entry.keywords_end && !given; ++k) {
                Text keyword;
                given = Text::load(keywords_[k], keyword) && keyword.view() == name;
            }
            if (!given) {
                all = false;
                break;
            }
        }
        if (all) {
            return true;
        }
    }
    if (groups_.empty()) {
        return false;
    }
    if (!entry.keywords) {
        share_keywords(entry);
    }
    auto range = groups_.equal_range(group_code(entry.keywords.ptr(), runs));
    for (auto it = range.first; it != range.second; ++it) {
        const Group &group = it->second;
        if (group.runs == runs && group.keywords.ptr() == entry.keywords.ptr() && group.key == key.view()) {
            return true;
        }
    }
    return false;
}

bool Reading::compose_silently(std::size_t root, PyObject *done, PyObject *finished, PyObject *runs, PyObject *path) {
    // The walk of `calls`, on the entries alone; `done` holds only exact `str` names (the check's
    // walk adds no others), so looking into it runs no Python code. Stopping is always sound (the
    // walk in Python follows what is left); only what is walked here must be exact.
    if (walk_.size() != entries_.size()) {
        walk_.assign(entries_.size(), 0);
        failed_.assign(entries_.size(), Failure{});
    }
    auto mark = [&](std::size_t entry, char state) {
        if (walk_[entry] == 0) {
            touched_.push_back(entry);
        }
        walk_[entry] = state;
    };
    auto unmark = [&]() {
        for (const std::size_t entry : touched_) {
            walk_[entry] = 0;
        }
        touched_.clear();
        walked_.clear();
    };
    auto is_done = [&](PyObject *name) {
        const int known = PySet_Contains(done, name);
        if (known < 0) {
            throw py::error_already_set();
        }
        return known != 0;
    };
    // The entry that stops the walk of this one (itself, or one it composes on demand), or -1.
    // What stopped a walk since the walk was last told something is remembered for every entry
    // on the way to it, so that the walk in Python, going down the same way, does not ask again.
    auto stopping = [&](std::size_t entry) -> std::ptrdiff_t {
        const Failure &failure = failed_[entry];
        if (failure.told == told_ && failure.entry >= 0 &&
            !is_done(entries_[static_cast<std::size_t>(failure.entry)].name.ptr())) {
            return failure.entry;
        }
        return silent(entries_[entry], runs_of(entries_[entry], runs) != 0) ? -1 : static_cast<std::ptrdiff_t>(entry);
    };
    struct Step {
        std::size_t entry;
        std::size_t next;
    };
    std::vector<Step> stack;
    std::ptrdiff_t stop = -1;
    try {
        stop = stopping(root);
        if (stop < 0) {
            mark(root, 1);
            stack.push_back({root, entries_[root].marked_begin});
        }
        while (stop < 0 && !stack.empty()) {
            const std::size_t at = stack.back().entry;
            const Entry &entry = entries_[at];
            bool descended = false;
            while (stack.back().next < entry.marked_end) {
                const std::size_t k = stack.back().next++;
                const std::ptrdiff_t target = target_entries_[k];
                if (target < 0 || walk_[static_cast<std::size_t>(target)] == 1) {
                    stop = static_cast<std::ptrdiff_t>(at); // a missing component or a cycle
                    break;
                }
                const auto child = static_cast<std::size_t>(target);
                if (walk_[child] == 2) {
                    continue;
                }
                const int passing = path != nullptr ? PyDict_Contains(path, entries_[child].name.ptr()) : 0;
                if (passing < 0) {
                    throw py::error_already_set();
                }
                if (passing != 0) {
                    stop = static_cast<std::ptrdiff_t>(at); // a cycle through what Python composes
                    break;
                }
                if (is_done(entries_[child].name.ptr())) { // the table's key: its hash is known
                    continue;
                }
                stop = stopping(child);
                if (stop >= 0) {
                    break;
                }
                mark(child, 1);
                stack.push_back({child, entries_[child].marked_begin});
                descended = true;
                break;
            }
            if (stop >= 0 || descended) {
                continue;
            }
            mark(at, 2);
            walked_.push_back(at);
            stack.pop_back();
        }
        if (stop >= 0) {
            failed_[static_cast<std::size_t>(stop)] = Failure{told_, stop};
            for (const Step &step : stack) {
                failed_[step.entry] = Failure{told_, stop};
            }
        } else {
            for (const std::size_t entry : walked_) {
                if (PySet_Add(done, entries_[entry].name.ptr()) < 0 ||
                    PyList_Append(finished, entries_[entry].name.ptr()) < 0) {
                    throw py::error_already_set();
                }
            }
        }
    } catch (...) {
        unmark();
        throw;
    }
    unmark();
    return stop < 0;
}

Py_ssize_t Reading::visit(const py::handle &names, Py_ssize_t start, const py::handle &done, const py::handle &finished,
                          const py::handle &runs, const py::handle &path) {
    if (!PyList_CheckExact(names.ptr()) || !PySet_CheckExact(done.ptr()) || !PyList_CheckExact(finished.ptr()) ||
        !PyDict_CheckExact(runs.ptr()) || (!path.is_none() && !PyDict_CheckExact(path.ptr())) || start < 0 ||
        walking_) {
        return start;
    }
    PyObject *passing = path.is_none() ? nullptr : path.ptr();
    if (runs.ptr() != runs_.ptr()) {
        // Another walk: what stopped the last one may not stop this one.
        runs_ = py::reinterpret_borrow<py::object>(runs);
        ++told_;
    }
    resolve();
    walking_ = true;
    struct Done {
        bool &flag;
        ~Done() { flag = false; }
    } walked{walking_};
    Py_ssize_t at = start;
    for (; at < PyList_GET_SIZE(names.ptr()); ++at) {
        // Held: nothing here runs Python code, but the names are another's list.
        auto name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names.ptr(), at));
        if (!PyUnicode_CheckExact(name.ptr())) {
            break;
        }
        const int known = PySet_Contains(done.ptr(), name.ptr());
        if (known < 0) {
            throw py::error_already_set();
        }
        if (known != 0) {
            continue;
        }
        const std::ptrdiff_t found = find(name.ptr());
        if (found < 0 ||
            !compose_silently(static_cast<std::size_t>(found), done.ptr(), finished.ptr(), runs.ptr(), passing)) {
            break;
        }
    }
    return at;
}

/// What the attributes of the objects of a plan's actions held before the plan ran, so that what
/// each action stored can be told afterwards, when it is asked for. Strong references only;
/// nothing of a Python container is held across a call into Python.
class States {
public:
    /// Takes the objects' attributes; false (nothing to tell by) when one of them is not callable,
    /// keeps its attributes in anything but a dict, or has an attribute name that is no `str`.
    bool take(const py::handle &objects);
    /// The attributes of the `index`-th object that are new or hold another object than before,
    /// in its dict's order; None when its attributes can no longer be read so.
    py::object stored(std::size_t index) const;

private:
    static py::object attributes(const py::object &target);

    std::vector<py::object> objects_;
    std::vector<std::size_t> begins_; // where each object's attributes begin in keys_ and values_
    std::vector<py::object> keys_;
    std::vector<py::object> values_;
};

py::object States::attributes(const py::object &target) {
    static PyObject *const dict_name = PyUnicode_InternFromString("__dict__");
    PyObject *found = PyObject_GetAttr(target.ptr(), dict_name); // may run Python code
    if (found == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    auto held = py::reinterpret_steal<py::object>(found);
    if (!PyDict_CheckExact(held.ptr())) {
        return py::object();
    }
    return held;
}

bool States::take(const py::handle &objects) {
    if (!PyList_CheckExact(objects.ptr())) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objects.ptr()); ++i) {
        objects_.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(objects.ptr(), i)));
    }
    for (const py::object &target : objects_) {
        if (PyCallable_Check(target.ptr()) == 0) {
            return false;
        }
        py::object held = attributes(target);
        if (!held) {
            return false;
        }
        begins_.push_back(keys_.size());
        Py_ssize_t position = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        while (PyDict_Next(held.ptr(), &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                return false;
            }
            keys_.push_back(py::reinterpret_borrow<py::object>(key));
            values_.push_back(py::reinterpret_borrow<py::object>(value));
        }
    }
    begins_.push_back(keys_.size());
    return true;
}

py::object States::stored(std::size_t index) const {
    if (index >= objects_.size()) {
        throw py::index_error("no such object");
    }
    py::object held = attributes(objects_[index]);
    if (!held) {
        return py::none();
    }
    // The entries first, by strong references, then compared: `str` keys compare without running
    // Python code.
    std::vector<std::pair<py::object, py::object>> now;
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(held.ptr(), &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return py::none();
        }
        now.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    }
    // Many attributes are found by their hash (a `str` hashes without running Python code).
    const std::size_t begin = begins_[index];
    const std::size_t end = begins_[index + 1];
    std::unordered_multimap<Py_hash_t, std::size_t> by_hash;
    if (end - begin > 16) {
        for (std::size_t i = begin; i < end; ++i) {
            by_hash.emplace(PyObject_Hash(keys_[i].ptr()), i);
        }
    }
    auto same_key = [&](std::size_t i, PyObject *name) {
        PyObject *before = keys_[i].ptr();
        return before == name || PyUnicode_Compare(before, name) == 0;
    };
    py::dict found;
    for (const auto &[name, current] : now) {
        bool same = false;
        if (by_hash.empty()) {
            for (std::size_t i = begin; i < end; ++i) {
                if (same_key(i, name.ptr())) {
                    same = values_[i].ptr() == current.ptr();
                    break;
                }
            }
        } else {
            auto range = by_hash.equal_range(PyObject_Hash(name.ptr()));
            for (auto it = range.first; it != range.second; ++it) {
                if (same_key(it->second, name.ptr())) {
                    same = values_[it->second].ptr() == current.ptr();
                    break;
                }
            }
        }
        if (!same && PyDict_SetItem(found.ptr(), name.ptr(), current.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return std::move(found);
}

} // namespace

} // namespace morvel

// The counts that tell a JSON file free of keys given twice (morvel/duplicates.py).
namespace morvel {
namespace {

/// The number of entries of all the tables of a document, and that number unless the count
/// reaches `enough` first (then a number from `enough` to it). Only exact `dict` and `list` are
/// looked into, by an explicit stack rather than recursion, so deep nesting never touches the C
/// stack. No Python code runs and no Python object is made until the count is done, so the
/// borrowed containers stay alive and unchanged all along.
Py_ssize_t entries_reaching(const py::handle &document, Py_ssize_t enough, Py_ssize_t most) {
    // `most` (when not negative) bounds the tables and lists looked into: a document holding
    // itself, or sharing its parts, would be walked without end, and is counted short instead
    // (the caller then reads the text again).
    Py_ssize_t count = 0;
    Py_ssize_t looked = 0;
    std::vector<PyObject *> pending;
    auto meet = [&pending](PyObject *value) {
        if (PyDict_CheckExact(value) || PyList_CheckExact(value)) {
            pending.push_back(value);
        }
    };
    meet(document.ptr());
    while (!pending.empty() && count < enough) {
        if (most >= 0 && looked++ >= most) {
            break;
        }
        PyObject *container = pending.back();
        pending.pop_back();
        if (PyDict_CheckExact(container)) {
            count += PyDict_GET_SIZE(container);
            Py_ssize_t position = 0;
            PyObject *key = nullptr;
            PyObject *value = nullptr;
            while (PyDict_Next(container, &position, &key, &value)) {
                meet(value);
            }
        } else {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) {
                meet(PyList_GET_ITEM(container, i));
            }
        }
    }
    return count;
}

/// How many bytes of `data` (a `bytes`) are `byte`: `bytes.count` of one byte. Counted in blocks
/// of 240 bytes (15 times 16) into one byte each, so that the compiler compares and adds 16 bytes
/// at a time.
Py_ssize_t byte_count(const py::bytes &data, unsigned char byte) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data.ptr()));
    const Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    constexpr Py_ssize_t block = 240;
    Py_ssize_t count = 0;
    Py_ssize_t i = 0;
    for (; i + block <= size; i += block) {
        unsigned char in_block = 0;
        for (Py_ssize_t j = 0; j < block; ++j) {
            in_block = static_cast<unsigned char>(in_block + (bytes[i + j] == byte ? 1 : 0));
        }
        count += in_block;
    }
    for (; i < size; ++i) {
        count += bytes[i] == byte ? 1 : 0;
    }
    return count;
}

} // namespace
} // namespace morvel

PYBIND11_MODULE(_scan, m) {
    using morvel::Reading;
    py::class_<Reading>(m, "Reading")
        .def("component", &Reading::component)
        .def("components", &Reading::components)
        .def("class_keys", &Reading::class_keys)
        .def("returned", &Reading::returned)
        .def("roots", &Reading::roots)
        .def("calls", &Reading::calls)
        .def("usual_actions", &Reading::usual_actions)
        .def("usual_plan", &Reading::usual_plan)
        .def("class_key_set", &Reading::class_key_set)
        .def("visit", &Reading::visit, py::arg("names"), py::arg("start"), py::arg("done"), py::arg("finished"),
             py::arg("runs"), py::arg("path") = py::none())
        .def("silence_class", &Reading::silence_class)
        .def("silence", &Reading::silence);
    py::class_<morvel::States>(m, "States").def("stored", &morvel::States::stored);
    m.def("states", [](const py::handle &objects) -> py::object {
        auto states = std::make_unique<morvel::States>();
        if (!states->take(objects)) {
            return py::none();
        }
        return py::cast(std::move(states));
    });
    m.def("read", [](const py::handle &components) -> py::object {
        auto reading = std::make_unique<Reading>(components);
        if (!reading->regular()) {
            return py::none();
        }
        return py::cast(std::move(reading));
    });
    // What `Reading::read` tells absent from a plain component (its plain test) and `usual_actions`
    // from the usual actions: the triggers of the check's rules that these tests cover, which
    // the package holds against the rules' own declarations (`morvel.rulebook`).
    m.attr("TRIGGERS") = py::make_tuple("no table", "no class key", "odd class key", "odd compose", "reserved key",
                                        "logger", "mirror", "odd key", "odd value");
    m.attr("ACTION_TRIGGERS") =
        py::make_tuple("no table", "other key", "no name", "odd name", "unknown name", "no flag", "odd flag");
    m.def("entries_reaching", &morvel::entries_reaching, py::arg("document"), py::arg("enough"), py::arg("most") = -1);
    m.def("byte_count", &morvel::byte_count);
}
