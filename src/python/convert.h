// Conversion of Python arguments to core values, and of core failures to
// Python exceptions. Every converter returns false with an exception set.
#pragma once

#ifndef Py_LIMITED_API
#error "the extension is built against the stable ABI only"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace flowsieve::python {

bool to_text(PyObject* obj, const char* name, std::string* out);
bool to_u16(PyObject* obj, const char* name, uint16_t* out);
bool to_u32(PyObject* obj, const char* name, uint32_t* out);
bool to_u64(PyObject* obj, const char* name, uint64_t* out);
bool to_text_list(PyObject* obj, const char* name, std::vector<std::string>* out);
bool to_u16_list(PyObject* obj, const char* name, std::vector<uint16_t>* out);

// Raises the exception class of error.kind with error.message as its only
// argument; returns nullptr for use in a return statement.
PyObject* raise_error(const Error& error);

// Runs a core call so that no C++ exception reaches the interpreter.
template <class Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::exception& e) {
    return std::unexpected(Error{ErrorKind::kRuntime, e.what()});
  } catch (...) {
    return std::unexpected(Error{ErrorKind::kRuntime, "Internal error"});
  }
}

}  // namespace flowsieve::python
