/*
 * Turns each error case into its message, which the constructor hands to runtime_error, so what()
 * and error() tell the same failure.
 */
#include "platform/network/NetworkError.hpp"

namespace tovik {

namespace {

// Joins the lambdas into one overload set; std::visit then does not compile when a case has no
// lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string describe(const NetworkError::Case& error) {
  return std::visit(Overloaded{
                        [](const NetworkError::Preferences& p) {
                          return "the network configuration could not be changed (" + p.step + "): " + p.detail;
                        },
                        [](const NetworkError::Route& r) { return "the route could not be changed: " + r.detail; },
                        [](const NetworkError::Refused& r) { return r.reason; },
                    },
                    error);
}

// The base is built first, so describe() reads the case before it is moved away.
NetworkError::NetworkError(Case error) : std::runtime_error(describe(error)), error_(std::move(error)) {}

}  // namespace tovik
