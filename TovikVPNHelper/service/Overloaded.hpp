// One visitor made of several lambdas, for std::visit over the service's
// variants (engine outputs, bridge events, event kinds, start data).
#pragma once

namespace tovik {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tovik
