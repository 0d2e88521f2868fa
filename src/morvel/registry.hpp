#pragma once

#include "python.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel {

/// A hashed table from name to value: a lookup costs about the same for ten names or a hundred
/// thousand, and searching by a borrowed name builds no std::string. Open addressing over a
/// compact entry array keeps a lookup to a couple of cache lines: a short name sits in its entry,
/// a longer one in a buffer shared by all, so an insertion makes no allocation of its own.
/// Entries are never removed one by one, only all together.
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

    /// Calls `visit(name, value)` for every entry, in the order of insertion. The names stay
    /// valid until the next insertion.
    template <class Visit> void for_each(Visit &&visit) const {
        for (const auto &entry : entries_) {
            visit(name_of(entry), entry.value);
        }
    }

private:
    static constexpr std::uint32_t empty = UINT32_MAX;

    // Eight bytes: the low half of the name's code, which also places it, and its entry.
    struct Slot {
        std::uint32_t code = 0;
        std::uint32_t entry = empty;
    };
    // Thirty-two bytes. A name of up to `inline_size` bytes is stored in `text`; a longer one is
    // in `names_`, at the offset that `text` then holds.
    static constexpr std::size_t inline_size = 20;
    struct Entry {
        Value value;
        std::uint32_t size;
        char text[inline_size];
    };
    static_assert(sizeof(Entry) == 32 && inline_size >= sizeof(std::size_t));

    std::string_view name_of(const Entry &entry) const {
        if (entry.size <= inline_size) {
            return {entry.text, entry.size};
        }
        std::size_t offset = 0;
        std::memcpy(&offset, entry.text, sizeof offset);
        return {names_.data() + offset, entry.size};
    }

    Entry make_entry(std::string_view name, Value value) {
        if (name.size() > UINT32_MAX) {
            throw std::length_error("name too long for the registry");
        }
        Entry entry{std::move(value), static_cast<std::uint32_t>(name.size()), {}};
        if (name.size() <= inline_size) {
            std::memcpy(entry.text, name.data(), name.size());
        } else {
            const std::size_t offset = names_.size();
            names_.append(name);
            std::memcpy(entry.text, &offset, sizeof offset);
        }
        return entry;
    }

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
        // The slot last, so that a failed allocation leaves it empty.
        const auto entry = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back(make_entry(name, std::move(value)));
        slot = Slot{code, entry};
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
            if (slot.entry == empty || (slot.code == code && name_of(entries_[slot.entry]) == name)) {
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
    std::string names_; // the names longer than `inline_size`, one after another
};

/// The object registry: component name to composed object. Names are only looked up, never
/// listed, so it needs no order.
using ObjectRegistry = NameTable<py::object>;

/// The class registry: class key to class. `references` sorts the keys when it lists them.
using ClassRegistry = NameTable<py::type>;

} // namespace morvel
