// The text of a caught failure, for a log line or a status row.
#pragma once

#include <exception>
#include <string>

namespace tovik {

// What the exception says of itself; "unknown error" for one that is no
// std::exception.
inline std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tovik
