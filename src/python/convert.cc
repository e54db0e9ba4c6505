/*
 * Turns Python objects into C++ values and core errors into Python exceptions. The public
 * converters check the type first and report a wrong one through type_error; integers all pass
 * through to_unsigned with their own maximum, and lists through to_list, which applies a per-item
 * converter. Messages carry the parameter name the caller passes in.
 */
#include "python/convert.h"

namespace flowsieve::python {
namespace {

// The name of obj's type, for messages.
std::string type_name(PyObject* obj) {
  std::string name = "object";
  PyObject* text = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  if (text && PyUnicode_Check(text)) {
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, nullptr)) name = utf8;
  }
  Py_XDECREF(text);
  // A failed lookup falls back to "object" and must not leave its own exception behind, since the
  // caller is about to raise TypeError.
  PyErr_Clear();
  return name;
}

// Raises TypeError "argument '{name}': {reason}", where reason is a format
// with one %s that receives the type name of obj.
bool type_error(const char* name, const char* reason, PyObject* obj) {
  // The reason is filled in first, then set into the outer message: an int given for path yields
  // "argument 'path': expected str, not 'int'".
  std::string type = type_name(obj);
  PyObject* text = PyUnicode_FromFormat(reason, type.c_str());
  if (!text) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text);
  Py_DECREF(text);
  return false;
}

// Accepts whatever implements __index__, so True converts to 1 while a float is refused. *out is
// written only on success.
bool to_unsigned(PyObject* obj, const char* name, uint64_t max, const char* kind, uint64_t* out) {
  if (!PyIndex_Check(obj)) {
    return type_error(name, "'%s' object cannot be interpreted as an integer", obj);
  }
  PyObject* index = PyNumber_Index(obj);
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The all-ones value is both the error return and a valid 64-bit maximum, so only a pending
  // exception tells them apart. Negative numbers fail here with OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (value > max) {
    PyErr_Format(PyExc_OverflowError, "%s=%llu is out of range for %s", name, value, kind);
    return false;
  }
  *out = value;
  return true;
}

// Walks a sequence argument (a str is refused), converting every item.
template <class T, class Convert>
bool to_list(PyObject* obj, const char* name, const char* refusal, std::vector<T>* out,
             Convert convert) {
  // A str is itself a sequence; without this check "tcp" would be taken as three items.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return type_error(name, refusal, obj);
  Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return false;
  out->clear();
  out->reserve(size_t(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (!item) return false;
    T value;
    bool ok = convert(item, &value);
    // Released before ok is tested, so both outcomes drop the item.
    Py_DECREF(item);
    if (!ok) return false;
    out->push_back(std::move(value));
  }
  return true;
}

}  // namespace

bool to_text(PyObject* obj, const char* name, std::string* out) {
  if (!PyUnicode_Check(obj)) return type_error(name, "expected str, not '%s'", obj);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!utf8) return false;  // lone surrogates: UnicodeEncodeError
  // The explicit size keeps any embedded NUL characters.
  out->assign(utf8, size_t(size));
  return true;
}

bool to_u16(PyObject* obj, const char* name, uint16_t* out) {
  uint64_t v = 0;
  if (!to_unsigned(obj, name, UINT16_MAX, "an unsigned 16-bit integer", &v)) return false;
  *out = uint16_t(v);
  return true;
}

bool to_u32(PyObject* obj, const char* name, uint32_t* out) {
  uint64_t v = 0;
  if (!to_unsigned(obj, name, UINT32_MAX, "an unsigned 32-bit integer", &v)) return false;
  *out = uint32_t(v);
  return true;
}

bool to_u64(PyObject* obj, const char* name, uint64_t* out) {
  return to_unsigned(obj, name, UINT64_MAX, "an unsigned 64-bit integer", out);
}

bool to_text_list(PyObject* obj, const char* name, std::vector<std::string>* out) {
  return to_list(obj, name, "expected a sequence of str, not '%s'", out,
                 [name](PyObject* item, std::string* v) {
                   if (!PyUnicode_Check(item)) {
                     return type_error(name, "items must be str, not '%s'", item);
                   }
                   return to_text(item, name, v);
                 });
}

bool to_u16_list(PyObject* obj, const char* name, std::vector<uint16_t>* out) {
  // Items are reported under the list's name: 70000 in port_filters gives "port_filters=70000 is
  // out of range".
  return to_list(obj, name, "expected a sequence of int, not '%s'", out,
                 [name](PyObject* item, uint16_t* v) { return to_u16(item, name, v); });
}

PyObject* raise_error(const Error& error) {
  // Stopped by a signal whose handler raised: that exception stands.
  if (error.kind == ErrorKind::kStopped && PyErr_Occurred()) return nullptr;
  PyObject* type = PyExc_RuntimeError;
  if (error.kind == ErrorKind::kValue) type = PyExc_ValueError;
  if (error.kind == ErrorKind::kIO) type = PyExc_OSError;
  // Invalid UTF-8 in a message is replaced, so decoding it does not hide the real error behind a
  // UnicodeDecodeError.
  PyObject* message =
      PyUnicode_DecodeUTF8(error.message.data(), Py_ssize_t(error.message.size()), "replace");
  if (!message) return nullptr;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

}  // namespace flowsieve::python
