// The extension module `flowsieve`: argument conversion and the module
// functions. All packet work happens in the core; this layer converts
// arguments, calls it and maps its failures to exceptions.
#include "python/convert.h"
#include "split/driver.h"

namespace flowsieve::python {
namespace {

PyObject* split(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"input_path", "output_dir", "strategy", "max_sessions",
                                   "buffer_bytes", "ip_filters", "port_filters", "output_type",
                                   nullptr};
  PyObject *input_path, *output_dir, *strategy = nullptr, *max_sessions = nullptr,
                                     *buffer_bytes = nullptr, *ip_filters = nullptr,
                                     *port_filters = nullptr, *output_type = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOOOO:split", const_cast<char**>(keywords),
                                   &input_path, &output_dir, &strategy, &max_sessions,
                                   &buffer_bytes, &ip_filters, &port_filters, &output_type)) {
    return nullptr;
  }
  SplitOptions options;
  if (!to_text(input_path, "input_path", &options.input_path) ||
      !to_text(output_dir, "output_dir", &options.output_dir) ||
      (strategy && !to_text(strategy, "strategy", &options.strategy)) ||
      (max_sessions && !to_u32(max_sessions, "max_sessions", &options.max_sessions)) ||
      (buffer_bytes && !to_u64(buffer_bytes, "buffer_bytes", &options.buffer_bytes)) ||
      (ip_filters && !to_text_list(ip_filters, "ip_filters", &options.ip_filters)) ||
      (port_filters && !to_u16_list(port_filters, "port_filters", &options.port_filters)) ||
      (output_type && !to_text(output_type, "output_type", &options.output_type))) {
    return nullptr;
  }
  Status done = guarded([&] { return split_capture(options); });
  if (!done) return raise_error(done.error());
  Py_RETURN_NONE;
}

PyMethodDef kFunctions[] = {
    {"split", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(split)),
     METH_VARARGS | METH_KEYWORDS,
     "split(input_path, output_dir, strategy=\"session\", max_sessions=10000, "
     "buffer_bytes=10000, ip_filters=..., port_filters=..., output_type=\"pcap\")\n--\n\n"
     "Split a pcap/pcapng file into per-flow pcap or L7 files."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "flowsieve", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace flowsieve::python

PyMODINIT_FUNC PyInit_flowsieve() {
  using namespace flowsieve::python;
  PyObject* module = PyModule_Create(&kModule);
  if (!module) return nullptr;
  if (PyModule_AddFunctions(module, kFunctions) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
