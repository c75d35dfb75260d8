#pragma once
// The framework's exceptions. Own failures throw InternalErrorException by value; use
// ORVO_THROW(message) (a String, wide or UTF-8 text) so that the qualified function name, the file and the line are
// filled in.

#include <exception>
#include <string>

#include "TeskBase/String.h"

namespace Orvo {

class ThrowableException : public std::exception {
 public:
  explicit ThrowableException(std::string what = {}) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 protected:
  std::string what_;
};

class IntException : public ThrowableException {
 public:
  explicit IntException(int code = 0, std::string what = {}) : ThrowableException(std::move(what)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class InternalErrorException : public IntException {
 public:
  InternalErrorException(const Tesk_1_1::String& message, std::string function, std::string file, int line);
  // what() gives the message (UTF-8); describe() adds where it was thrown.
  const Tesk_1_1::String& getMessage() const { return message_; }
  const std::string& function() const { return function_; }
  const std::string& file() const { return file_; }
  int line() const { return line_; }
  std::string describe() const;

 private:
  Tesk_1_1::String message_;
  std::string function_;
  std::string file_;
  int line_;
};

// "Ns::Class::function" from a compiler's pretty function signature.
std::string qualifiedFunctionName(const char* prettyFunction);

}  // namespace Orvo

#define ORVO_THROW(message)                                         \
  throw ::Orvo::InternalErrorException(::Tesk_1_1::String(message), \
                                       ::Orvo::qualifiedFunctionName(__PRETTY_FUNCTION__), __FILE__, __LINE__)
