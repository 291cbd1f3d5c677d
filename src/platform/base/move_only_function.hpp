// A callable that may hold what cannot be copied (a pending reply, a claim, a reply's memory),
// which std::function cannot; std::move_only_function is C++23.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace platform {

template <class Signature>
class MoveOnlyFunction;

template <class R, class... Args>
class MoveOnlyFunction<R(Args...)> {
public:
    MoveOnlyFunction() = default;
    MoveOnlyFunction(std::nullptr_t) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MoveOnlyFunction> &&
                                                std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
    MoveOnlyFunction(F&& f) : held_(std::make_unique<Held<std::decay_t<F>>>(std::forward<F>(f))) {}

    MoveOnlyFunction(MoveOnlyFunction&&) noexcept = default;
    MoveOnlyFunction& operator=(MoveOnlyFunction&&) noexcept = default;

    explicit operator bool() const { return held_ != nullptr; }
    // Calls what it holds, which it must.
    R operator()(Args... args) const { return held_->call(std::forward<Args>(args)...); }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual R call(Args... args) = 0;
    };
    template <class F>
    struct Held final : Callable {
        explicit Held(F&& f) : f(std::move(f)) {}
        explicit Held(const F& f) : f(f) {}
        R call(Args... args) override { return f(std::forward<Args>(args)...); }
        F f;
    };

    std::unique_ptr<Callable> held_;
};

}  // namespace platform
