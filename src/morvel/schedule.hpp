#pragma once

#include "python.hpp"
#include "registry.hpp"

namespace morvel {

/// A way of running an action list over the composed objects.
class Schedule {
public:
    virtual void execute(ObjectRegistry &objects, py::list actions) = 0;

protected:
    Schedule() = default;
    ~Schedule() = default;
    Schedule(const Schedule &) = default;
    Schedule &operator=(const Schedule &) = default;
};

/// Calls the enabled actions one after another and stores what each returns on its object.
/// The run walks a copy of the list's entries taken when it starts, so a called object that
/// lengthens, shortens or rewrites the plan's list changes nothing about this run.
class LinearSchedule : Schedule {
public:
    void execute(ObjectRegistry &objects, py::list actions) override;
};

} // namespace morvel
