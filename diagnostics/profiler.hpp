#pragma once
// Profiler: times calls of a class's operations and prints one line per finished call,
//   "\x1b[94m[id: <call id>] <Class>.<operation>:\x1b[0m \x1b[91m<seconds>s\x1b[0m"
// The call id is the object's `cls_id` (a data member or a getter) when it has a readable one,
// else a fresh UUID per call. A call that throws prints nothing and rethrows.
//
// C++ cannot swap a class's member functions, so a class that wants to be timed as a whole
// dispatches through an OperationTable: applying a Profiler to the table wraps, in place,
// every callable member except the special ones (names that begin and end with "__"). For
// timing a single operation there is the wrapper (`callback_decorator`) and a scope guard:
//
//     Profiler profiler;
//     profiler(Camera::operations());                       // every operation of the table
//     auto timed = profiler.callback_decorator("Camera", "grab", &Camera::grab);
//     timed(camera, 3);                                     // one wrapped operation
//     { auto t = profiler.scope(*this, "Detector", "__process_frame"); ... }   // a block
#include <any>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace tavik {

// Start of one call in progress.
struct MethodTimingRecord {
    std::optional<double> start_time;  // wall clock, seconds since the epoch, 3 places
};

namespace profiling {

// Text form of a call identifier: a text unchanged, a number in decimal; nullopt when the
// value is absent (an empty optional), which times the call under a fresh UUID.
inline std::optional<std::string> id_text(std::string_view v) { return std::string(v); }
inline std::optional<std::string> id_text(const char* v) { return std::string(v); }
inline std::optional<std::string> id_text(const std::string& v) { return v; }
inline std::optional<std::string> id_text(const Record& v) { return text::py_str(v); }
inline std::optional<std::string> id_text(bool v) { return v ? "True" : "False"; }
template <class T>
    requires std::is_arithmetic_v<T>
std::optional<std::string> id_text(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return text::float_repr(static_cast<double>(v));
    else
        return std::to_string(v);
}
template <class T>
std::optional<std::string> id_text(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return id_text(*v);
}

// The object's cls_id as text, when it has one that can be read.
template <class Self>
std::optional<std::string> cls_id_of(const Self& self) {
    try {
        if constexpr (requires { self.cls_id(); })
            return id_text(self.cls_id());
        else if constexpr (requires { self.cls_id; })
            return id_text(self.cls_id);
        else
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string random_uuid();  // version 4, canonical lower-case form

// The table of calls in progress, shared by a Profiler and every wrapper it made.
class Timings {
public:
    using WallClock = std::function<double()>;
    explicit Timings(WallClock clock) : clock_(std::move(clock)) {}

    // Stores the start of a call and returns its timing key. The random number is drawn
    // again while the key is taken, so overlapping calls never share an entry.
    std::string before(const std::string& cls_name, const std::string& method_name, const std::string& id);
    // Removes the entry and prints the call's line.
    void after(const std::string& key, const std::string& cls_name, const std::string& method_name,
               const std::string& id);
    // Removes the entry without a line (the call threw).
    void discard(const std::string& key);

    std::size_t in_progress() const;

private:
    double now_rounded() const;

    WallClock clock_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, MethodTimingRecord> methods_data_;
};

}  // namespace profiling

template <class Self>
class OperationTable;

class Profiler {
public:
    using WallClock = profiling::Timings::WallClock;

    Profiler();  // times against the system wall clock
    explicit Profiler(WallClock wall_clock);

    // Times one block: made at the start of an operation's body, it prints the operation's
    // line when it goes out of scope normally and nothing when an exception passes through.
    class Scope {
    public:
        Scope(std::shared_ptr<profiling::Timings> timings, std::string id, std::string cls_name,
              std::string method_name)
            : timings_(std::move(timings)),
              id_(std::move(id)),
              cls_name_(std::move(cls_name)),
              method_name_(std::move(method_name)),
              key_(timings_->before(cls_name_, method_name_, id_)),
              exceptions_(std::uncaught_exceptions()) {}
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() {
            if (std::uncaught_exceptions() > exceptions_) {
                timings_->discard(key_);
                return;
            }
            try {
                timings_->after(key_, cls_name_, method_name_, id_);
            } catch (const std::exception&) {
                // A console that cannot be written must not end the timed operation.
            }
        }

    private:
        std::shared_ptr<profiling::Timings> timings_;
        std::string id_, cls_name_, method_name_, key_;
        int exceptions_;
    };

    template <class Self>
    [[nodiscard]] Scope scope(const Self& self, std::string cls_name, std::string method_name) const {
        return Scope(timings_, call_id(self), std::move(cls_name), std::move(method_name));
    }

    // The wrapper of `method` (any callable taking the object first, member function pointers
    // included): takes the same arguments, returns the same result, and times each call.
    template <class F>
    auto callback_decorator(std::string cls_name, std::string method_name, F method) const {
        return [timings = timings_, cls_name = std::move(cls_name), method_name = std::move(method_name),
                method = std::move(method)](auto&& self, auto&&... args) -> decltype(auto) {
            Scope timed(timings, call_id(self), cls_name, method_name);
            return std::invoke(method, std::forward<decltype(self)>(self), std::forward<decltype(args)>(args)...);
        };
    }

    // Applies the Profiler to a class: wraps every selected member of its table in place and
    // returns the table.
    template <class Self>
    OperationTable<Self>& operator()(OperationTable<Self>& cls) const;

    // Calls in progress (for tests: zero whenever no timed call runs).
    std::size_t in_progress() const { return timings_->in_progress(); }

private:
    template <class Self>
    static std::string call_id(const Self& self) {
        if constexpr (std::is_pointer_v<Self>) {
            if (self) return call_id(*self);
        } else if (auto id = profiling::cls_id_of(self)) {
            return *id;
        }
        return profiling::random_uuid();
    }

    std::shared_ptr<profiling::Timings> timings_;
};

// True for the special members a Profiler leaves alone ("__init__", "__str__", ...); private
// members ("__frame") are timed like any other.
inline bool is_special_member(std::string_view name) {
    return name.size() >= 2 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__";
}

// A class's members by name, for callers that dispatch through it: operations (each taking
// the object first) and plain data members.
template <class Self>
class OperationTable {
public:
    explicit OperationTable(std::string class_name) : class_name_(std::move(class_name)) {}

    const std::string& class_name() const { return class_name_; }

    // Adds or replaces an operation. Inherited ones are added like own ones, so a derived
    // class's table lists both and times them under the derived class's name.
    template <class R, class... Args>
    void def(std::string name, std::function<R(Self&, Args...)> op) {
        using Fn = std::function<R(Self&, Args...)>;
        Member m;
        m.value = std::move(op);
        m.wrap = [](Member& self, const Profiler& p, const std::string& cls, const std::string& method) {
            self.value = Fn(p.callback_decorator(cls, method, std::any_cast<Fn>(self.value)));
        };
        members_[std::move(name)] = std::move(m);
    }
    // Any other callable whose first parameter is Self& (a lambda, a free function).
    template <class F>
        requires(!std::is_member_function_pointer_v<F>)
    void def(std::string name, F op) {
        def(std::move(name), std::function(std::move(op)));
    }
    template <class R, class C, class... Args>
    void def(std::string name, R (C::*op)(Args...)) {
        def(std::move(name), std::function<R(Self&, Args...)>(op));
    }
    template <class R, class C, class... Args>
    void def(std::string name, R (C::*op)(Args...) const) {
        def(std::move(name), std::function<R(Self&, Args...)>(op));
    }

    // Adds or replaces a plain data member, which is never wrapped.
    void attr(std::string name, std::any value) { members_[std::move(name)] = Member{std::move(value), {}}; }

    // Calls the operation `name` of signature Sig (R(Args...)) on `self`.
    template <class Sig, class... A>
    decltype(auto) call(std::string_view name, Self& self, A&&... args) const {
        return invoke_as(name, static_cast<Sig*>(nullptr), self, std::forward<A>(args)...);
    }

    const std::any& get(std::string_view name) const { return find(name).value; }

    // Member names in ascending code-point order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, m] : members_) out.push_back(name);
        return out;
    }

private:
    friend class Profiler;
    struct Member {
        std::any value;
        // Replaces the value by its timed wrapper; empty for data members.
        std::function<void(Member&, const Profiler&, const std::string&, const std::string&)> wrap;
    };

    const Member& find(std::string_view name) const {
        auto it = members_.find(name);
        if (it == members_.end())
            throw LookupError("'" + class_name_ + "' has no member '" + std::string(name) + "'");
        return it->second;
    }

    template <class R, class... Args, class... A>
    R invoke_as(std::string_view name, R (*)(Args...), Self& self, A&&... args) const {
        auto* fn = std::any_cast<std::function<R(Self&, Args...)>>(&find(name).value);
        if (!fn) throw ValueError("'" + class_name_ + "." + std::string(name) + "' is not an operation of that kind");
        return (*fn)(self, std::forward<A>(args)...);
    }

    std::string class_name_;
    std::map<std::string, Member, std::less<>> members_;
};

template <class Self>
OperationTable<Self>& Profiler::operator()(OperationTable<Self>& cls) const {
    for (auto& [name, member] : cls.members_) {
        if (!member.wrap || is_special_member(name)) continue;
        member.wrap(member, *this, cls.class_name(), name);
    }
    return cls;
}

}  // namespace tavik
