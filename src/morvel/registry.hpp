#pragma once

#include "python.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel {

/// A hashed table from name to value: a lookup costs about the same for ten names or a hundred
/// thousand, and searching by a borrowed name builds no std::string. Open addressing over a
/// compact entry array keeps a lookup to a couple of cache lines; entries are never removed one
/// by one, only all together.
template <class Value> class NameTable {
public:
    /// The value under `name`, or null. Copy it out before Python code runs again.
    const Value *find(const Text &name) const { return find(name.view(), name.code()); }
    const Value *find(std::string_view name) const { return find(name, name_code(name)); }

    /// Stores `value` under `name` and hands back the value it replaces (empty for a new name),
    /// so that the caller drops an old object only once the table is consistent.
    Value assign(const Text &name, Value value) { return assign(name.view(), name.code(), std::move(value)); }
    Value assign(std::string_view name, Value value) { return assign(name, name_code(name), std::move(value)); }

    std::size_t size() const { return entries_.size(); }

    /// Calls `visit(name, value)` for every entry, in the order of insertion.
    template <class Visit> void for_each(Visit &&visit) const {
        for (const auto &entry : entries_) {
            visit(std::string_view(entry.name), entry.value);
        }
    }

private:
    static constexpr std::uint32_t empty = UINT32_MAX;

    // Eight bytes: the low half of the name's code, which also places it, and its entry.
    struct Slot {
        std::uint32_t code = 0;
        std::uint32_t entry = empty;
    };
    struct Entry {
        std::string name;
        Value value;
    };

    // `full` is `name_code(name)`, or the same number that a text has cached.
    const Value *find(std::string_view name, std::uint64_t full) const {
        const std::size_t slot = locate(name, static_cast<std::uint32_t>(full));
        return slots_.empty() || slots_[slot].entry == empty ? nullptr : &entries_[slots_[slot].entry].value;
    }

    Value assign(std::string_view name, std::uint64_t full, Value value) {
        const auto code = static_cast<std::uint32_t>(full);
        if ((entries_.size() + 1) * 4 > slots_.size() * 3) {
            grow();
        }
        Slot &slot = slots_[locate(name, code)];
        if (slot.entry != empty) {
            return std::exchange(entries_[slot.entry].value, std::move(value));
        }
        slot = Slot{code, static_cast<std::uint32_t>(entries_.size())};
        entries_.push_back(Entry{std::string(name), std::move(value)});
        return py::reinterpret_steal<Value>(py::handle()); // empty: nothing was replaced
    }

    // The slot holding `name`, or the empty slot where it would go. The table is never full.
    std::size_t locate(std::string_view name, std::uint32_t code) const {
        if (slots_.empty()) {
            return 0;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(code) & mask;; i = (i + 1) & mask) {
            const Slot &slot = slots_[i];
            if (slot.entry == empty || (slot.code == code && entries_[slot.entry].name == name)) {
                return i;
            }
        }
    }

    void grow() {
        std::vector<Slot> larger(slots_.empty() ? 16 : slots_.size() * 2);
        const std::size_t mask = larger.size() - 1;
        for (const Slot &slot : slots_) {
            if (slot.entry != empty) {
                std::size_t i = static_cast<std::size_t>(slot.code) & mask;
                while (larger[i].entry != empty) {
                    i = (i + 1) & mask;
                }
                larger[i] = slot;
            }
        }
        slots_ = std::move(larger);
    }

    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
};

/// The object registry: component name to composed object. Names are only looked up, never
/// listed, so it needs no order.
using ObjectRegistry = NameTable<py::object>;

/// The class registry: class key to class. `references` sorts the keys when it lists them.
using ClassRegistry = NameTable<py::type>;

} // namespace morvel
