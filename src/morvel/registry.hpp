#pragma once

#include "python.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace morvel {

/// The object registry: component name to composed object. Names are only looked up, never
/// listed, so the table is hashed: a lookup costs the same for ten components or a hundred
/// thousand, and searching by a borrowed name builds no std::string.
class ObjectRegistry {
public:
    /// The object under `name`, or null. Copy it out before Python code runs again.
    const py::object *find(std::string_view name) const {
        auto found = entries_.find(name);
        return found == entries_.end() ? nullptr : &found->second.object;
    }

    /// Stores `object` under `name` and hands back the object it replaces (empty for a new
    /// name), so that the caller drops the old one only once the registry is consistent.
    py::object assign(std::string_view name, py::object object) {
        if (auto found = entries_.find(name); found != entries_.end()) {
            return std::exchange(found->second.object, std::move(object));
        }
        auto owned = std::make_unique<const std::string>(name);
        const std::string_view key(*owned); // the string's bytes stay where they are
        entries_.emplace(key, Entry{std::move(owned), std::move(object)});
        return py::object();
    }

    std::size_t size() const { return entries_.size(); }

    template <class Visit> void for_each(Visit &&visit) const {
        for (const auto &entry : entries_) {
            visit(entry.second.object);
        }
    }

private:
    struct Entry {
        std::unique_ptr<const std::string> name; // owns the bytes the key views
        py::object object;
    };
    std::unordered_map<std::string_view, Entry> entries_;
};

} // namespace morvel
