#pragma once

namespace zindle {

// A visitor made of lambdas, one per alternative: std::visit(Overload{[](A) {}, [](B) {}}, v).
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace zindle
